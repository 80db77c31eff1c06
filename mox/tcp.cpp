// Plain TCP sockets for the local redirect listener.
#include "mox/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "mox/error.h"
#include "mox/mem.h"
#include "mox/text.h"
#include "mox/thread.h"
#include "mox/trace.h"

static_assert(sizeof(TcpSocket) <= 112, "a TcpSocket is the payload of a \"tcp\" heap block");

namespace {

// A TcpSocket must fit the 112-byte payload of a "tcp" heap block, because tcp_accept builds each
// accepted record inside such a block.
constexpr int kDefaultMaxPending = 3;

// The process-wide slot table. A slot counts as taken while socket.port is nonzero. It is read and
// changed without a lock, so bind, accept and terminate must come from one thread at a time.
ListenSlot g_slots[MOX_TCP_SLOTS];
MoxOnceFlag g_tcp_done{false};
// Only heap takes and give-backs are guarded by this mutex. Both tcp_accept and mox_tcp_close hold
// it around the heap call only.
MoxMutex* g_heap_mutex = nullptr;  // "TCP Heap": takes and give-backs of accepted records
// These are read by each later mox_tcp_bind. At start only IPv4 is chosen; mox_tcp_families
// changes them.
bool g_ipv4 = true;
bool g_ipv6 = false;
// This is set by the first bind that names a positive port, before that bind is tried. For
// example, mox_tcp_bind(5000) and then mox_tcp_bind(0) binds 5000 again.
int g_default_port = 0;

template <typename... Args>
void Trace(const char* format, Args... args) {
    // Formatting happens only while the Tcp switch is on, and every line goes to the TCP category.
    mox_trace_if(mox_trace_switches.Tcp, MOX_CAT_TCP, format, args...);
}

// Strips const so a record's address can be passed to a %p trace.
void* Ptr(const void* p) { return const_cast<void*>(p); }

// Runs once through mox_once in mox_tcp_bind. It value-initialises every slot, which sets each
// port to 0 and so marks all ten slots free. It then gives each slot its own events mutex and
// condition.
void TcpSetUp() {
    g_heap_mutex = mox_mutex_init("TCP Heap");
    for (ListenSlot& slot : g_slots) {
        slot = ListenSlot{};
        slot.events_mutex = mox_mutex_init("TCP Events");
        slot.events_cond = mox_cond_init("TCP Events");
    }
    // There is no socket library to start here; the line stays so that listener logs read the
    // same everywhere.
    Trace("successfully started WSA");
}

// A record's socket 0 means "closed", so a descriptor that came out as 0 (stdin was closed) is
// moved up before it is stored.
int NotZero(int fd) {
    // F_DUPFD_CLOEXEC with a minimum of 1 yields the lowest free descriptor of at least 1. The
    // original 0 is then closed.
    if (fd != 0) return fd;
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
    int error = errno;
    ::close(fd);
    // errno from the dup is restored after close, so a failed move (returned as -1) is reported
    // with the dup's error.
    errno = error;
    return moved;
}

// "a.b.c.d:port" or "[v6]:port", cut to the field.
bool AddressText(const sockaddr* address, char* out, std::size_t size) {
    char host[INET6_ADDRSTRLEN];
    // Room for the 46-byte host text plus the brackets, the colon and up to five port digits.
    char text[INET6_ADDRSTRLEN + 16];
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        if (::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host) == nullptr) return false;
        std::snprintf(text, sizeof text, "%s:%u", host, ntohs(v4->sin_port));
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host) == nullptr) return false;
        std::snprintf(text, sizeof text, "[%s]:%u", host, ntohs(v6->sin6_port));
    } else {
        return false;
    }
    // mox_text_copy cuts the text to size. A long IPv6 text with its port can therefore lose its
    // end in the 46-byte address_text.
    mox_text_copy(out, size, text);
    return true;
}

// Keeps a copy of the peer's address in the record and its text.
bool StorePeer(TcpSocket* record, const sockaddr_storage& peer) {
    // Only IPv4 (16 bytes) and IPv6 (28 bytes) are copied. Any other family returns false and
    // leaves the record's address as it was.
    std::size_t length;
    if (peer.ss_family == AF_INET)
        length = sizeof(sockaddr_in);
    else if (peer.ss_family == AF_INET6)
        length = sizeof(sockaddr_in6);
    else
        return false;
    // The 128-byte copy is allocated on first use and reused later. mox_mem_grab never returns
    // null, so the memcpy needs no check.
    if (record->address == nullptr) record->address = mox_mem_grab(MOX_TCP_ADDRESS_BUFFER);
    std::memcpy(record->address, &peer, length);
    record->address_length = static_cast<std::int32_t>(length);
    return AddressText(reinterpret_cast<const sockaddr*>(&peer), record->address_text,
                       sizeof record->address_text);
}

// Shuts both directions before closing. The shutdown result is ignored, so a listening socket,
// which has no connection, is still closed.
void CloseDescriptor(int fd) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

int SetOption(ListenSlot* slot, int level, int name, const char* label) {
    // The error is returned as an errno value and traced with the slot's family prefix.
    int on = 1;  // the kernel wants an int: a one-byte value is refused
    if (::setsockopt(slot->socket.socket, level, name, &on, sizeof on) != 0) {
        int error = errno;
        Trace("%s setsockopt (%s) failed, sts %d", slot->family_text, label, error);
        return error;
    }
    Trace("setsockopt (%s) ok", label);
    return 0;
}

// Unknown types give null, so TraceResults prints no type line for them.
const char* SocketTypeText(int type) {
    switch (type) {
        case SOCK_STREAM:
            return "\tSOCK Stream";
        case SOCK_DGRAM:
            return "\tSOCK Datagram";
        case SOCK_RAW:
            return "\tSOCK Raw";
        case SOCK_RDM:
            return "\tSOCK RDM";
        case SOCK_SEQPACKET:
            return "\tSOCK SeqPacket";
        default:
            return nullptr;
    }
}

void TraceResults(const addrinfo* results) {
    // Returns at once when tracing is off, which skips walking and formatting the whole result
    // list.
    if (!mox_trace_switches.Tcp) return;
    Trace("getaddrinfo results for %s ", "bind");
    for (const addrinfo* r = results; r != nullptr; r = r->ai_next) {
        if (r->ai_canonname != nullptr) Trace("\t ai_canonname %s ", r->ai_canonname);
        if (r->ai_flags != 0) Trace("\t ai_flags %d ", r->ai_flags);
        Trace("\t type  %s", r->ai_family == AF_INET    ? "INET4"
                             : r->ai_family == AF_INET6 ? "INET6"
                                                        : "dunno");
        if (const char* type = SocketTypeText(r->ai_socktype)) Trace("%s", type);
        if (r->ai_protocol == IPPROTO_TCP) Trace("\tTCP");
        if (r->ai_protocol == IPPROTO_UDP) Trace("\tUDP");
        char text[MOX_TCP_ADDRESS_TEXT];
        Trace("\t addr  %s", AddressText(r->ai_addr, text, sizeof text) ? text : "dunno");
    }
}

// Binds the slot's socket to its port on address (numeric), or on the family's wildcard address.
int BindSlot(ListenSlot* slot, const char* address) {
    addrinfo hints{};
    // AI_PASSIVE gives the family's wildcard address when address is null. AI_NUMERICHOST forbids
    // a name lookup for a given address, and AI_NUMERICSERV takes the port as digits.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV | (address != nullptr ? AI_NUMERICHOST : 0);
    hints.ai_family = slot->family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    char service[16];
    std::snprintf(service, sizeof service, "%d", slot->socket.port);
    addrinfo* results = nullptr;
    int rc = ::getaddrinfo(address, service, &hints, &results);
    if (rc != 0) {
        // getaddrinfo codes are not errno values. EAI_SYSTEM passes errno on, EAI_MEMORY becomes
        // ENOMEM, and any other code becomes EADDRNOTAVAIL, so callers always get errno-style
        // results.
        int error = rc == EAI_SYSTEM ? errno : rc == EAI_MEMORY ? ENOMEM : EADDRNOTAVAIL;
        Trace("%s getaddrinfo for bind setup failed sts=%d", slot->family_text, rc);
        return error;
    }
    TraceResults(results);
    int error = 0;
    // Only the first result is bound. The list is freed whether the bind worked or not.
    if (::bind(slot->socket.socket, results->ai_addr, results->ai_addrlen) != 0) {
        error = errno;
        Trace("%s bind failed, sts %d", slot->family_text, error);
    } else {
        Trace("bind ok");
    }
    ::freeaddrinfo(results);
    return error;
}

int ListenOn(ListenSlot* slot) {
    if (::listen(slot->socket.socket, slot->max_pending) != 0) {
        int error = errno;
        Trace("%s listen failed, sts %d", slot->family_text, error);
        return error;
    }
    Trace("listen ok");
    return 0;
}

void BindFailure(ListenSlot* slot, int error) {
    if (mox_trace_switches.Tcp) {
        mox_trace(-1, MOX_CAT_TCP, "Tcp Bind/Listen has failed ");
        mox_trace_syserr(MOX_CAT_TCP, error, "Tcp Bind/Listen has failed ");
    }
    // Closing and zeroing the socket and the port puts the slot back where FreeSlot will find it.
    if (slot->socket.socket != 0) CloseDescriptor(slot->socket.socket);
    slot->socket.socket = 0;
    slot->socket.port = 0;
}

// Returns the first slot whose port is 0, or null when all ten are taken.
ListenSlot* FreeSlot() {
    for (ListenSlot& slot : g_slots)
        if (slot.socket.port == 0) return &slot;
    return nullptr;
}

// Opens one family's listening slot. Returns 0 or the error (the slot is free again then).
int OpenSlot(ListenSlot* slot, int family, int port, int max_pending, const char* address) {
    slot->family = family;
    // The port is stored first, so the slot is already counted as taken. BindSlot reads the port
    // as its service.
    slot->socket.port = port;
    slot->max_pending = max_pending;
    // Each step runs only if the previous one returned 0. Any failure, including one from option
    // setting after the socket exists, goes through BindFailure, which closes the descriptor.
    int error = CreateSocketForBinding(slot);
    if (error == 0) error = BindSlot(slot, address);
    if (error == 0) error = ListenOn(slot);
    if (error != 0) BindFailure(slot, error);
    return error;
}

}  // namespace

void mox_tcp_families(bool ipv4, bool ipv6) {
    // Only later binds read these. Slots already listening are left as they are.
    g_ipv4 = ipv4;
    g_ipv6 = ipv6;
}

int CreateSocketForBinding(ListenSlot* slot) {
    // A null slot gives 1223, the same code as the other refused requests.
    if (slot == nullptr) return MOX_STS_CANCELLED;
    // The family text is set before anything can fail, so even the socket-creation trace carries
    // its "IPv4" or "IPv6" prefix.
    mox_text_copy(slot->family_text, slot->family == AF_INET ? "IPv4" : "IPv6");
    // Non-blocking, so that an accept after a poll never waits for a connection that the peer
    // abandoned in between.
    int fd = ::socket(slot->family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    // Keeps descriptor 0 free to mean "closed" in the record.
    if (fd >= 0) fd = NotZero(fd);
    if (fd < 0) {
        int error = errno;
        slot->socket.socket = 0;
        Trace("%s CreateSocketForBinding failed, sts %d", slot->family_text, error);
        return error;
    }
    slot->socket.socket = fd;
    Trace("CreateSocketForBinding ok");
    // Options are set in order, and the first failure stops the rest. On failure the descriptor
    // stays in the slot for BindFailure to close.
    int error = SetOption(slot, SOL_SOCKET, SO_REUSEADDR, "REUSEADDR");
    if (error == 0) error = SetOption(slot, SOL_SOCKET, SO_KEEPALIVE, "KEEPALIVE");
    // Linux lets an IPv6 wildcard socket take IPv4 connections too, and then the IPv4 slot on the
    // same port could not bind.
    if (error == 0 && slot->family == AF_INET6)
        error = SetOption(slot, IPPROTO_IPV6, IPV6_V6ONLY, "V6ONLY");
    return error;
}

int mox_tcp_bind(int port, int max_pending, const char* ipv4_address, const char* ipv6_address) {
    Trace("Bind TCP Port %d, mpc %d", port, max_pending);
    // Set-up runs before any slot is read, so the table is initialised even on a first call that
    // is refused.
    mox_once("tcp", &g_tcp_done, TcpSetUp);

    if (port > 65535) {
        Trace("... invalid port %d to be bound", port);
        return MOX_STS_CANCELLED;
    }
    // If the first call passes a port of 0 or less, no default exists yet and the call returns
    // 1223.
    if (g_default_port == 0 && port > 0) g_default_port = port;
    if (port <= 0) {
        if (g_default_port <= 0) {
            Trace("... invalid port %d to be bound", port);
            return MOX_STS_CANCELLED;
        }
        port = g_default_port;
    }
    // An already-bound port returns 0 without comparing families or addresses, so a second call
    // with different addresses changes nothing.
    for (const ListenSlot& slot : g_slots) {
        if (slot.socket.port == port) {
            Trace("... port %d already bound", port);
            return 0;
        }
    }
    if (max_pending <= 0) max_pending = kDefaultMaxPending;

    // With an address given, a family without one stays closed rather than falling back to its
    // wildcard address: a loopback-only listener must never end up reachable from the network.
    bool addressed = ipv4_address != nullptr || ipv6_address != nullptr;
    // This stays -1 when IPv4 is not tried. An example is a call with only ipv6_address while
    // g_ipv4 is set, whose IPv6 failure then returns -1.
    int ipv4_error = -1;
    bool listening = false;
    if (g_ipv4 && (!addressed || ipv4_address != nullptr)) {
        ListenSlot* slot = FreeSlot();
        if (slot == nullptr) {
            Trace("... too many bind requests");
            return MOX_STS_CANCELLED;
        }
        ipv4_error = OpenSlot(slot, AF_INET, port, max_pending, ipv4_address);
        listening = ipv4_error == 0;
    }
    if (g_ipv6 && (!addressed || ipv6_address != nullptr)) {
        ListenSlot* slot = FreeSlot();
        if (slot == nullptr) {
            Trace("... too many bind requests");
            return MOX_STS_CANCELLED;
        }
        // An IPv6 failure sets no error of its own. The result falls back to the IPv4 error or to
        // -1.
        if (OpenSlot(slot, AF_INET6, port, max_pending, ipv6_address) == 0) listening = true;
    }
    return listening ? 0 : ipv4_error;
}

TcpSocket* mox_tcp_accept(int port) {
    // Ports of 0 or less never match a slot, so they return null at once.
    if (port <= 0) return nullptr;
    // Whether one family or two listen on the port, the accept is made only on a slot that a poll
    // shows a connection pending on: the caller's loop must never block here.
    for (ListenSlot& slot : g_slots) {
        if (slot.socket.port != port || slot.socket.socket == 0) continue;
        // The poll never waits. If both families have a connection pending, the first slot in
        // table order is accepted, and the other stays pending for a later call.
        mox_tcp_sockstate(&slot.socket);
        if (slot.socket.readable) return tcp_accept(&slot);
    }
    return nullptr;
}

TcpSocket* tcp_accept(ListenSlot* slot) {
    if (slot == nullptr || slot->socket.socket == 0) return nullptr;
    Trace("%s initiate accept %d", slot->family_text, slot->socket.port);
    sockaddr_storage peer{};
    // sockaddr_storage is exactly the 128-byte buffer StorePeer copies into, so any accepted
    // address fits.
    static_assert(sizeof peer == MOX_TCP_ADDRESS_BUFFER);
    socklen_t length = sizeof peer;
    int fd;
    // Interrupted accepts are retried. Because the listener is non-blocking, an empty queue fails
    // with EAGAIN and returns null instead of waiting.
    do {
        fd = ::accept4(slot->socket.socket, reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    // accept4 is given only SOCK_CLOEXEC, so the connection starts in blocking mode. mox_tcp_recv
    // switches it to non-blocking for each receive.
    if (fd >= 0) fd = NotZero(fd);
    if (fd < 0) {
        Trace("%s accept failed, sts %d", slot->family_text, errno);
        return nullptr;
    }

    MoxBlock* block;
    void* payload = nullptr;
    {
        // The lock is released at the end of this block, before the record is filled. The heap
        // zeroes the payload, so fields not set below start at 0 or null.
        MoxMutexLock lock(g_heap_mutex, "tcp_accept");
        block = mox_heap_malloc(&mox_heap_tcp, &payload);
    }
    auto* record = static_cast<TcpSocket*>(payload);
    // Keeping the block lets mox_tcp_close give it back to the heap without recomputing it.
    record->heap_block = block;
    record->heap_owned = 1;
    record->use_count = 1;
    record->socket = fd;
    record->port = 0;
    // When the peer address cannot be read, the record is still returned with status 1223. The
    // caller must check status and close the record either way.
    if (StorePeer(record, peer)) {
        record->status = 0;
        slot->accept_status = 1;
        Trace("%s accept ok, socket %p, from %s", slot->family_text, Ptr(record),
              record->address_text);
    } else {
        mox_text_copy(record->address_text, "dunno");
        record->status = MOX_STS_CANCELLED;
        slot->accept_status = MOX_STS_CANCELLED;
        Trace("%s accept dubious, socket %p, from unknown", slot->family_text, Ptr(record));
    }
    return record;
}

void mox_tcp_sockstate(TcpSocket* socket) {
    if (socket == nullptr) return;
    // Each starts at 0, so a poll that finds nothing ready clears all three flags.
    int e = 0, r = 0, w = 0;
    if (socket->socket == 0) {
        e = EBADF;
    } else {
        // A zero timeout makes this an immediate check.
        pollfd p{socket->socket, POLLIN | POLLOUT | POLLPRI, 0};
        int rc;
        do {
            rc = ::poll(&p, 1, 0);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            e = errno;
        } else if (rc > 0) {
            if (p.revents & POLLNVAL) {
                e = EBADF;
            } else {
                // Urgent data, a socket error, or a connection shut down both ways: nothing more
                // will come from it in order.
                e = (p.revents & (POLLPRI | POLLERR | POLLHUP)) != 0;
                r = (p.revents & POLLIN) != 0;
                w = (p.revents & POLLOUT) != 0;
            }
        }
    }
    Trace("sockstate of %p, e=%d, r=%d, w=%d", Ptr(socket), e, r, w);
    // Each call replaces all three flags and resets status to 0.
    socket->status = 0;
    socket->writable = w != 0;
    socket->readable = r != 0;
    socket->error = e != 0;
}

int mox_tcp_send(const void* data, int size, TcpSocket* socket) {
    if (socket == nullptr) {
        Trace("mox_tcp_send - null gt-socket");
        return MOX_STS_END_OF_STREAM;
    }
    if (socket->socket == 0) {
        Trace("mox_tcp_send - null tcp-socket");
        return MOX_STS_END_OF_STREAM;
    }
    const char* bytes = static_cast<const char*>(data);
    int total = 0;
    while (total < size) {
        // Every pass traces the full size, not the bytes still left.
        Trace("writing %d bytes to TCP socket %p", size, Ptr(socket));
        // MSG_NOSIGNAL: a peer that went away is an error result, not a SIGPIPE.
        ssize_t sent = ::send(socket->socket, bytes + total, static_cast<std::size_t>(size - total),
                              MSG_NOSIGNAL);
        if (sent < 0) {
            int error = errno;
            if (error == EINTR) continue;
            // A full send buffer waits up to 100 ms for room before trying again.
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // Retried, but once there is room rather than in a spin.
                pollfd p{socket->socket, POLLOUT, 0};
                ::poll(&p, 1, 100);
                continue;
            }
            Trace("write failed, sts %d", error);
            socket->error = 1;
            socket->status = error;
            return error;
        }
        // A partial send moves the offset forward. For example, size 1000 with 600 sent makes the
        // next send 400 bytes starting at byte 600.
        total += static_cast<int>(sent);
        if (total < size) Trace("written %d, tot-so-far %d", static_cast<int>(sent), total);
    }
    Trace("written %d bytes ok", size);
    socket->error = 0;
    socket->status = 0;
    return 0;
}

int recv_raw_tcp(void* buffer, TcpSocket* socket, int size, int* received) {
    // Zeroed first, so every return path leaves a valid count.
    if (received != nullptr) *received = 0;
    if (socket == nullptr) {
        Trace("recv_raw_tcp - null gt-socket");
        return MOX_STS_END_OF_STREAM;
    }
    if (socket->socket == 0) {
        Trace("recv_raw_tcp - null tcp-socket");
        return MOX_STS_END_OF_STREAM;
    }
    Trace("reading TCP from socket %p", Ptr(socket));
    // No room asks for nothing: a zero-byte receive must not be counted as the peer's end.
    ssize_t count =
        size > 0 ? ::recv(socket->socket, buffer, static_cast<std::size_t>(size), 0) : 0;
    if (size <= 0) {
        // Nothing asked for, nothing received.
    } else if (count < 0) {
        int error = errno;
        socket->empty_receives = 0;
        // Both cases return 0 with *received still 0, meaning nothing was there yet.
        if (error == EINTR) {
            Trace("WSAEINTR recv error, ignored");
        } else if (error == EAGAIN || error == EWOULDBLOCK) {
            Trace("WSAEWOULDBLOCK recv error, ignored");
        } else {
            Trace("recv error, sts %d", error);
            socket->error = 1;
            socket->status = error;
            return error;
        }
    } else if (count > 0) {
        Trace("recv ok, len %d", static_cast<int>(count));
        if (received != nullptr) *received = static_cast<int>(count);
        socket->empty_receives = 0;
    } else {
        // A zero-byte receive means the peer ended its side. A poll that finds an error or hang-up
        // ends the stream at once. Otherwise the empties are counted: the 24th in a row still
        // returns 0, and the 25th returns 32.
        Trace("recv hmmm, len %d, consec %d", 0, socket->empty_receives);
        mox_tcp_sockstate(socket);
        if (socket->error) {
            socket->status = MOX_STS_END_OF_STREAM;
            return MOX_STS_END_OF_STREAM;
        }
        if (++socket->empty_receives > MOX_TCP_MAX_EMPTY_RECEIVES) {
            Trace("recv EOF, max consec exceeded");
            socket->error = 1;
            socket->status = MOX_STS_END_OF_STREAM;
            return MOX_STS_END_OF_STREAM;
        }
    }
    // Every successful path clears the error flag and status, including the "nothing yet" cases.
    socket->error = 0;
    socket->status = 0;
    return 0;
}

int mox_tcp_recv(void* buffer, TcpSocket* socket, int size, int* received) {
    if (socket == nullptr) {
        if (received != nullptr) *received = 0;
        return MOX_STS_END_OF_STREAM;
    }
    // A closed socket needs no mode change; recv_raw_tcp reports end of stream itself.
    if (socket->socket == 0) return recv_raw_tcp(buffer, socket, size, received);
    int fd = socket->socket;
    // The descriptor is made non-blocking for this one receive, and its original flags are
    // restored afterwards. If F_GETFL fails, the receive runs in the socket's current mode.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int result = recv_raw_tcp(buffer, socket, size, received);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags);
    return result;
}

void mox_tcp_close(TcpSocket* socket) {
    Trace("Closing Socket %p", Ptr(socket));
    if (socket == nullptr) return;
    int fd = socket->socket;
    // The descriptor is zeroed before anything else, so other holders of a shared record see it
    // closed even while use_count stays above 0.
    socket->socket = 0;
    if (fd != 0) {
        // Any slot holding the same descriptor is cleared too, so a later accept will not poll a
        // closed number.
        for (ListenSlot& slot : g_slots)
            if (slot.socket.socket == fd) slot.socket.socket = 0;
        ::send(fd, "", 0, MSG_NOSIGNAL);
        // A zeroed linger has l_onoff off, so close returns at once with the default background
        // delivery.
        linger off{};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
        CloseDescriptor(fd);
    }
    // The descriptor is closed on the first call. The address copy and the heap block are released
    // only when the last user's call brings use_count to 0.
    if (socket->heap_owned) {
        if (--socket->use_count > 0) {
            Trace("..skt still in use by other threads");
            return;
        }
        Trace("..releasing socket memory");
        mox_mem_release(socket->address);
        socket->address = nullptr;
        auto* block = static_cast<MoxBlock*>(socket->heap_block);
        MoxMutexLock lock(g_heap_mutex, "mox_tcp_close");
        mox_heap_free(block);
    } else {
        // A slot's own record is zeroed after its address copy is released. The zeroed port frees
        // the slot for FreeSlot.
        mox_mem_release(socket->address);
        *socket = TcpSocket{};
    }
    Trace("..socket closed");
}

void mox_tcp_terminate() {
    Trace("terminate");
    // Slot records are not heap-owned, so each close here zeroes the record and leaves the slot
    // free.
    for (ListenSlot& slot : g_slots)
        if (slot.socket.port != 0) mox_tcp_close(&slot.socket);
}

// The table has MOX_TCP_SLOTS entries, and callers may read or change them directly.
ListenSlot* mox_tcp_slots() { return g_slots; }

bool mox_tcp_listening(int port, int family) {
    if (port <= 0) return false;
    for (const ListenSlot& slot : g_slots) {
        // An open descriptor is required as well as a matching port and family. A slot whose
        // socket was closed elsewhere does not count.
        if (slot.socket.port == port && slot.socket.socket != 0 && slot.family == family) {
            return true;
        }
    }
    return false;
}
