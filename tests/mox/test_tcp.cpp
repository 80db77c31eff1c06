// The TCP layer against real client sockets on the loopback interface.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mox/tcp.h"
#include "mox/trace.h"

namespace {

using namespace std::chrono_literals;

// A port that is free on the loopback addresses of the families asked for, for the moment.
int FreePort(bool ipv6_too) {
    // Binding to port zero (sin_port stays zero from the value-initialised address) lets the
    // kernel pick an unused port, which getsockname reads back. The probe is closed before
    // returning, so the port is only likely to be free, not reserved.
    for (int attempt = 0; attempt < 50; ++attempt) {
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
            ::close(probe);
            // A failed bind or getsockname costs one of the 50 attempts and draws a new port.
            continue;
        }
        int port = ntohs(a.sin_port);
        ::close(probe);
        if (!ipv6_too) return port;
        // When both families are wanted, the same number must also bind on ::1. If it is taken
        // there, the loop draws a fresh IPv4 port on the next attempt rather than returning a port
        // usable for one family only.
        int probe6 = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_addr = in6addr_loopback;
        b.sin6_port = htons(static_cast<std::uint16_t>(port));
        bool free6 = ::bind(probe6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
        ::close(probe6);
        if (free6) return port;
    }
    // After 50 failed attempts the result is 0, which callers that need a real port check with
    // ASSERT_NE.
    return 0;
}

// True only when an IPv6 stream socket can be created and bound to ::1 on an ephemeral port. The
// dual-family cases skip themselves when it is false.
bool HaveIpv6Loopback() {
    int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (probe < 0) return false;
    sockaddr_in6 b{};
    b.sin6_family = AF_INET6;
    b.sin6_addr = in6addr_loopback;
    bool ok = ::bind(probe, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
    ::close(probe);
    return ok;
}

// A blocking client connected to the loopback address of a family; -1 on failure.
int Connect(int family, int port) {
    int fd = ::socket(family, SOCK_STREAM, 0);
    int rc;
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<std::uint16_t>(port));
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // A refused connection closes the socket and gives -1. The first test relies on this after
    // terminate to show that nothing listens on the port any more.
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    // The five-second receive timeout makes a blocking recv in ReceiveClient return -1 once the
    // timeout passes, so a reply that comes up short ends the loop there instead of hanging the
    // test.
    timeval limit{5, 0};  // bounded reads in every test
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

// Polls for a pending connection for up to five seconds, as the listener's timer would.
TcpSocket* AcceptWithin(int port) {
    // mox_tcp_accept returns null at once when nothing is pending, so this retries every 5 ms. It
    // gives nullptr only after five seconds without a connection.
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms)) {
        if (TcpSocket* accepted = mox_tcp_accept(port)) return accepted;
    }
    return nullptr;
}

// Waits (bounded) until a poll of the record shows it readable.
bool ReadableWithin(TcpSocket* socket) {
    // mox_tcp_sockstate refreshes the record's readable flag on each pass. The flag also turns on
    // when the peer closes, which lets the end-of-stream cases wait for the close to arrive.
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(2ms)) {
        mox_tcp_sockstate(socket);
        if (socket->readable) return true;
    }
    return false;
}

// Receives until size bytes have come (bounded); the text received.
std::string ReceiveServer(TcpSocket* socket, std::size_t size) {
    std::string text;
    char buffer[512];
    for (auto end = std::chrono::steady_clock::now() + 5s;
         text.size() < size && std::chrono::steady_clock::now() < end;) {
        int got = -1;
        // A nonzero status from mox_tcp_recv ends the loop at once. A result of 0 bytes means
        // nothing was there yet, so the loop sleeps 1 ms before asking again; after five seconds
        // it returns whatever text has come, possibly short.
        if (mox_tcp_recv(buffer, socket, sizeof buffer, &got) != 0) break;
        if (got == 0) std::this_thread::sleep_for(1ms);
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// Reads until size bytes have come, the peer ends the stream (recv gives 0) or recv fails or times
// out (-1). Asking for one byte after the server has closed therefore returns the empty string.
std::string ReceiveClient(int fd, std::size_t size) {
    std::string text;
    char buffer[65536];
    while (text.size() < size) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

int SlotsOnPort(int port) {
    int count = 0;
    // Counts every listen slot whose record carries this port, across all MOX_TCP_SLOTS entries. A
    // dual-family bind shows up as 2.
    for (int i = 0; i < MOX_TCP_SLOTS; ++i) count += mox_tcp_slots()[i].socket.port == port;
    return count;
}

// ---------------------------------------------------------------------------------------------

TEST(Tcp, BindAcceptSendAndReceiveOnLoopback) {
    int port = FreePort(false);
    ASSERT_NE(port, 0);
    ASSERT_EQ(mox_tcp_bind(port, 0, MOX_TCP_LOOPBACK_IPV4), 0);  // IPv4 only is the default
    // The reference into the slot table stays valid, so the checks after the accept read the
    // slot's updated state.
    const ListenSlot& slot = mox_tcp_slots()[0];
    EXPECT_EQ(slot.socket.port, port);
    EXPECT_STREQ(slot.family_text, "IPv4");
    // A pending limit of 0 given to bind leaves 3 in the slot, while the dual-family case passes
    // 5.
    EXPECT_EQ(slot.max_pending, 3);
    EXPECT_EQ(SlotsOnPort(port), 1);

    EXPECT_EQ(mox_tcp_accept(port), nullptr);  // nothing pending: null at once

    int client = Connect(AF_INET, port);
    ASSERT_GE(client, 0);
    TcpSocket* server = AcceptWithin(port);
    ASSERT_NE(server, nullptr);
    // An accepted record belongs to the heap with a single use and carries port 0, since only
    // listening records hold the port. Its address_length of 16 is sizeof(sockaddr_in), and its
    // address text starts with the loopback address followed by the client's ephemeral port.
    EXPECT_EQ(server->status, 0);
    EXPECT_EQ(server->heap_owned, 1);
    EXPECT_EQ(server->use_count, 1);
    EXPECT_EQ(server->port, 0);
    EXPECT_EQ(server->address_length, 16);
    EXPECT_EQ(std::string(server->address_text).rfind("127.0.0.1:", 0), 0u) << server->address_text;
    // The slot's accept_status reads 1 after a successful accept.
    EXPECT_EQ(slot.accept_status, 1);

    int got = -1;
    char buffer[256];
    EXPECT_EQ(mox_tcp_recv(buffer, server, sizeof buffer, &got), 0);  // nothing there yet
    EXPECT_EQ(got, 0);
    // An empty receive while the peer is still connected does not count toward the end-of-stream
    // limit.
    EXPECT_EQ(server->empty_receives, 0);

    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    EXPECT_EQ(mox_tcp_send(answer.data(), static_cast<int>(answer.size()), server), 0);
    EXPECT_EQ(ReceiveClient(client, answer.size()), answer);

    const std::string request = "GET /?code=abcd&state=x HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ASSERT_EQ(::send(client, request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    // Waiting for readability first means the receive loop finds the request's bytes instead of
    // spinning on empty receives.
    EXPECT_TRUE(ReadableWithin(server));
    EXPECT_EQ(ReceiveServer(server, request.size()), request);

    // Closing the accepted record closes its socket, so the client's recv returns 0 and
    // ReceiveClient gives "".
    mox_tcp_close(server);
    EXPECT_EQ(ReceiveClient(client, 1), "");  // the client sees the end of the stream
    ::close(client);
    // Terminate releases every listen slot and closes the listening socket, so no slot keeps the
    // port and a new connection is refused.
    mox_tcp_terminate();
    EXPECT_EQ(SlotsOnPort(port), 0);
    EXPECT_LT(Connect(AF_INET, port), 0);
}

TEST(Tcp, EndOfStreamAfterTwentyFiveEmptyReceives) {
    int port = FreePort(false);
    ASSERT_EQ(mox_tcp_bind(port, 1, MOX_TCP_LOOPBACK_IPV4), 0);
    int client = Connect(AF_INET, port);
    TcpSocket* server = AcceptWithin(port);
    ASSERT_NE(server, nullptr);
    ::close(client);
    ASSERT_TRUE(ReadableWithin(server));  // the peer's end has arrived

    char buffer[16];
    // Once the peer has closed, each zero-byte receive still returns status 0 but raises
    // empty_receives by one, up to 24.
    for (int i = 1; i <= 24; ++i) {
        int got = -1;
        ASSERT_EQ(mox_tcp_recv(buffer, server, sizeof buffer, &got), 0) << i;
        EXPECT_EQ(got, 0);
        EXPECT_EQ(server->empty_receives, i);
    }
    int got = -1;
    // The 25th empty receive in a row is taken as the end of the stream. It returns 32 and leaves
    // error 1 and status 32 in the record.
    EXPECT_EQ(mox_tcp_recv(buffer, server, sizeof buffer, &got), 32);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(server->error, 1);
    EXPECT_EQ(server->status, 32);
    mox_tcp_close(server);
    mox_tcp_terminate();
}

TEST(Tcp, ReceivedDataResetsTheEmptyCount) {
    int port = FreePort(false);
    ASSERT_EQ(mox_tcp_bind(port, 1, MOX_TCP_LOOPBACK_IPV4), 0);
    int client = Connect(AF_INET, port);
    TcpSocket* server = AcceptWithin(port);
    ASSERT_NE(server, nullptr);
    // Starting from 20 shows that the count tracks consecutive empty receives only: one received
    // byte brings it back to 0.
    server->empty_receives = 20;  // as if the peer had been silent for a while
    ASSERT_EQ(::send(client, "x", 1, 0), 1);
    ASSERT_TRUE(ReadableWithin(server));
    char buffer[4];
    int got = 0;
    EXPECT_EQ(mox_tcp_recv(buffer, server, sizeof buffer, &got), 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(server->empty_receives, 0);
    ::close(client);
    mox_tcp_close(server);
    mox_tcp_terminate();
}

TEST(Tcp, FinishedConnectionEndsTheStreamAtOnce) {
    int port = FreePort(false);
    ASSERT_EQ(mox_tcp_bind(port, 1, MOX_TCP_LOOPBACK_IPV4), 0);
    int client = Connect(AF_INET, port);
    TcpSocket* server = AcceptWithin(port);
    ASSERT_NE(server, nullptr);
    ::close(client);
    ASSERT_TRUE(ReadableWithin(server));
    ::shutdown(server->socket, SHUT_WR);  // now shut down both ways

    // The state poll alone marks the record as failed, and the receive then returns 32 without
    // counting any empty receive.
    mox_tcp_sockstate(server);
    EXPECT_EQ(server->error, 1);
    char buffer[16];
    int got = -1;
    EXPECT_EQ(mox_tcp_recv(buffer, server, sizeof buffer, &got), 32);
    EXPECT_EQ(server->empty_receives, 0);
    EXPECT_EQ(server->status, 32);
    mox_tcp_close(server);
    mox_tcp_terminate();
}

TEST(Tcp, BothFamiliesOnOnePort) {
    if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    int port = FreePort(true);
    ASSERT_NE(port, 0);
    // Both families must be switched on for a bind with two addresses to fill two slots: IPv4 in
    // slot 0, IPv6 in slot 1.
    mox_tcp_families(true, true);
    ASSERT_EQ(mox_tcp_bind(port, 5, MOX_TCP_LOOPBACK_IPV4, MOX_TCP_LOOPBACK_IPV6), 0);
    EXPECT_EQ(SlotsOnPort(port), 2);
    EXPECT_STREQ(mox_tcp_slots()[0].family_text, "IPv4");
    EXPECT_STREQ(mox_tcp_slots()[1].family_text, "IPv6");
    EXPECT_TRUE(mox_tcp_listening(port, AF_INET));
    EXPECT_TRUE(mox_tcp_listening(port, AF_INET6));
    // The accept on this port looks at both slots and finds nothing pending on either.
    EXPECT_EQ(mox_tcp_accept(port), nullptr);

    struct Case {
        int family;
        const char* prefix;
        int length;
    } cases[] = {{AF_INET6, "[::1]:", 28}, {AF_INET, "127.0.0.1:", 16}};
    for (const Case& c : cases) {
        int client = Connect(c.family, port);
        ASSERT_GE(client, 0);
        TcpSocket* server = AcceptWithin(port);
        ASSERT_NE(server, nullptr);
        EXPECT_EQ(std::string(server->address_text).rfind(c.prefix, 0), 0u) << server->address_text;
        EXPECT_EQ(server->address_length, c.length);
        EXPECT_EQ(mox_tcp_send("hi", 2, server), 0);
        EXPECT_EQ(ReceiveClient(client, 2), "hi");
        ::close(client);
        mox_tcp_close(server);
    }
    mox_tcp_terminate();
    EXPECT_EQ(SlotsOnPort(port), 0);
}

TEST(Tcp, AnAddressGivenForOneFamilyNeverOpensTheOtherOnItsWildcard) {
    int port = FreePort(false);
    mox_tcp_families(true, true);
    // With both families on but only an IPv4 address given, one slot opens and no IPv6 listener
    // appears on the port.
    ASSERT_EQ(mox_tcp_bind(port, 0, MOX_TCP_LOOPBACK_IPV4), 0);
    EXPECT_EQ(SlotsOnPort(port), 1);
    EXPECT_STREQ(mox_tcp_slots()[0].family_text, "IPv4");
    EXPECT_TRUE(mox_tcp_listening(port, AF_INET));
    EXPECT_FALSE(mox_tcp_listening(port, AF_INET6));
    mox_tcp_terminate();
    EXPECT_FALSE(mox_tcp_listening(port, AF_INET));
}

TEST(Tcp, PortRules) {
    // A zero port with none remembered, a negative port and one above 65535 are all refused with
    // 1223.
    EXPECT_EQ(mox_tcp_bind(0, 0, MOX_TCP_LOOPBACK_IPV4), 1223);  // nothing remembered yet
    EXPECT_EQ(mox_tcp_bind(-4, 0, MOX_TCP_LOOPBACK_IPV4), 1223);
    EXPECT_EQ(mox_tcp_bind(70000, 0, MOX_TCP_LOOPBACK_IPV4), 1223);
    int port = FreePort(false);
    ASSERT_EQ(mox_tcp_bind(port, 0, MOX_TCP_LOOPBACK_IPV4), 0);
    // Binding a port that already has a slot, or passing 0 to mean the port remembered from the
    // last bind, returns 0 without taking another slot.
    EXPECT_EQ(mox_tcp_bind(port, 0, MOX_TCP_LOOPBACK_IPV4), 0);  // already bound: no new slot
    EXPECT_EQ(mox_tcp_bind(0, 0, MOX_TCP_LOOPBACK_IPV4), 0);     // the remembered port
    EXPECT_EQ(SlotsOnPort(port), 1);
    // port + 1 would be 65536 when port is 65535, so 1 is used instead. Either way no slot holds
    // it, and accept returns null, as it does for port 0.
    EXPECT_EQ(mox_tcp_accept(port + 1 == 65536 ? 1 : port + 1), nullptr);  // no slot
    EXPECT_EQ(mox_tcp_accept(0), nullptr);
    mox_tcp_terminate();
}

TEST(Tcp, SixthDualBindFindsNoFreeSlot) {
    if (!HaveIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    mox_tcp_families(true, true);
    std::vector<int> ports;
    // Each dual bind takes two slots, so after five of them the sixth finds no free slot and
    // returns 1223.
    for (int i = 0; i < 5; ++i) {
        int port = FreePort(true);
        ASSERT_EQ(mox_tcp_bind(port, 0, MOX_TCP_LOOPBACK_IPV4, MOX_TCP_LOOPBACK_IPV6), 0) << i;
        ports.push_back(port);
    }
    int port = FreePort(true);
    EXPECT_EQ(mox_tcp_bind(port, 0, MOX_TCP_LOOPBACK_IPV4, MOX_TCP_LOOPBACK_IPV6), 1223);
    EXPECT_EQ(SlotsOnPort(port), 0);
    mox_tcp_terminate();
    for (int p : ports) EXPECT_EQ(SlotsOnPort(p), 0);
    // Terminate freed every slot.
    EXPECT_EQ(mox_tcp_bind(port, 0, MOX_TCP_LOOPBACK_IPV4, MOX_TCP_LOOPBACK_IPV6), 0);
    mox_tcp_terminate();
}

TEST(Tcp, PortInUseFailsAndFreesTheSlot) {
    int port = FreePort(false);
    int other = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(other, 1), 0);

    // The bind error number comes back unchanged. The slot it had taken is released with its
    // socket field at 0, so it is free for the next bind once the other listener closes.
    EXPECT_EQ(mox_tcp_bind(port, 0, MOX_TCP_LOOPBACK_IPV4), EADDRINUSE);
    EXPECT_EQ(SlotsOnPort(port), 0);
    EXPECT_EQ(mox_tcp_slots()[0].socket.socket, 0);
    ::close(other);
    EXPECT_EQ(mox_tcp_bind(port, 0, MOX_TCP_LOOPBACK_IPV4), 0);  // the slot is usable again
    mox_tcp_terminate();
}

TEST(Tcp, BadBindAddressIsAnError) {
    int port = FreePort(false);
    // Text that parses as no address, or an IPv6 address given for the IPv4 slot, fails and leaves
    // no slot on the port.
    EXPECT_NE(mox_tcp_bind(port, 0, "not-an-address"), 0);
    EXPECT_NE(mox_tcp_bind(port, 0, "::1"), 0);  // an IPv6 address for the IPv4 slot
    EXPECT_EQ(SlotsOnPort(port), 0);
}

TEST(Tcp, MissingRecordsAndEmptySends) {
    char buffer[8];
    int got = -1;
    // With no record, send and both receives return 32 and the byte count is set to 0. Accept of a
    // null record gives null, and the state poll and close simply return.
    EXPECT_EQ(mox_tcp_send("x", 1, nullptr), 32);
    EXPECT_EQ(mox_tcp_recv(buffer, nullptr, sizeof buffer, &got), 32);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(recv_raw_tcp(buffer, nullptr, sizeof buffer, &got), 32);
    EXPECT_EQ(tcp_accept(nullptr), nullptr);
    mox_tcp_sockstate(nullptr);
    mox_tcp_close(nullptr);

    // A value-initialised record counts as closed, so sends and receives on it return 32. This
    // holds even for a zero-length send, because the record is checked before the length.
    TcpSocket closed{};
    EXPECT_EQ(mox_tcp_send("x", 1, &closed), 32);
    EXPECT_EQ(mox_tcp_recv(buffer, &closed, sizeof buffer, &got), 32);
    EXPECT_EQ(mox_tcp_send("x", 0, &closed), 32);  // the record is checked first

    int port = FreePort(false);
    ASSERT_EQ(mox_tcp_bind(port, 0, MOX_TCP_LOOPBACK_IPV4), 0);
    int client = Connect(AF_INET, port);
    TcpSocket* server = AcceptWithin(port);
    ASSERT_NE(server, nullptr);
    // On a live record, a null buffer with length 0 or a negative length sends nothing and returns
    // 0.
    EXPECT_EQ(mox_tcp_send(nullptr, 0, server), 0);
    EXPECT_EQ(mox_tcp_send("x", -3, server), 0);
    EXPECT_EQ(mox_tcp_recv(buffer, server, 0, &got), 0);  // no room: nothing, and no count
    EXPECT_EQ(got, 0);
    EXPECT_EQ(server->empty_receives, 0);
    ::close(client);
    mox_tcp_close(server);
    mox_tcp_terminate();
}

TEST(Tcp, SendToAVanishedPeerIsAnErrorNotASignal) {
    int port = FreePort(false);
    ASSERT_EQ(mox_tcp_bind(port, 0, MOX_TCP_LOOPBACK_IPV4), 0);
    int client = Connect(AF_INET, port);
    TcpSocket* server = AcceptWithin(port);
    ASSERT_NE(server, nullptr);
    // SO_LINGER on with a zero timeout makes close send a reset instead of the normal end of
    // stream.
    linger abort_now{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abort_now, sizeof abort_now);
    ::close(client);  // a reset
    ASSERT_TRUE(ReadableWithin(server));

    std::string block(65536, 'z');
    int result = 0;
    // The first 64 KiB sends may still land in the kernel's buffer before the reset is noticed.
    // Sending up to 100 blocks gives the error time to surface as ECONNRESET or EPIPE, which is
    // then kept in status with error set to 1.
    for (int i = 0; i < 100 && result == 0; ++i)
        result = mox_tcp_send(block.data(), static_cast<int>(block.size()), server);
    EXPECT_TRUE(result == ECONNRESET || result == EPIPE) << result;
    EXPECT_EQ(server->error, 1);
    EXPECT_EQ(server->status, result);
    mox_tcp_close(server);
    mox_tcp_terminate();
}

// The listener's shape: one thread binds, another accepts, reads and answers, and closes.
TEST(Tcp, ListenerThreadSendsAWholeLargeBuffer) {
    int port = FreePort(false);
    ASSERT_EQ(mox_tcp_bind(port, 0, MOX_TCP_LOOPBACK_IPV4), 0);
    std::string big(4 * 1024 * 1024, '\0');
    // The bytes vary with position, so a lost, repeated or reordered chunk changes the comparison,
    // which a buffer of equal bytes would not show.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 7);

    int listener_result = -1;
    std::string request_seen;
    std::thread listener([&] {
        TcpSocket* server = AcceptWithin(port);
        if (server == nullptr) return;
        request_seen = ReceiveServer(server, 5);
        // The client's recv timeout is five seconds, so received matches big only if this single
        // call delivers all 4 MiB.
        listener_result = mox_tcp_send(big.data(), static_cast<int>(big.size()), server);
        mox_tcp_close(server);
        mox_tcp_terminate();
    });
    // The bind has already put the socket into the listening state, so connecting before the
    // listener thread reaches accept leaves the connection pending until it does.
    int client = Connect(AF_INET, port);
    ASSERT_GE(client, 0);
    ASSERT_EQ(::send(client, "hello", 5, 0), 5);
    std::string received = ReceiveClient(client, big.size());
    listener.join();
    ::close(client);
    EXPECT_EQ(request_seen, "hello");
    EXPECT_EQ(listener_result, 0);
    EXPECT_EQ(received.size(), big.size());
    // A plain bool keeps a failure from printing both 4 MiB strings, which EXPECT_EQ would do.
    EXPECT_TRUE(received == big);
}

// ---------------------------------------------------------------------------------------------
// The trace lines, which the application copies into its log while its listener runs.

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

// Trace handler: keeps each line at its given length, appended under the mutex so lines from
// another thread cannot interleave with the append.
void Collect(char* line, int length) {
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines.emplace_back(line, static_cast<std::size_t>(length));
}

TEST(Tcp, TraceTextsOfAListenerSession) {
    mox_trace_handler(Collect);
    mox_trace_switches.Tcp = true;
    int port = FreePort(false);
    ASSERT_EQ(mox_tcp_bind(port, 0, MOX_TCP_LOOPBACK_IPV4), 0);
    int client = Connect(AF_INET, port);
    TcpSocket* server = AcceptWithin(port);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(::send(client, "GET /", 5, 0), 5);
    ASSERT_EQ(ReceiveServer(server, 5), "GET /");
    ASSERT_EQ(mox_tcp_send("OK", 2, server), 0);
    ::close(client);
    mox_tcp_close(server);
    mox_tcp_terminate();
    mox_tcp_close(nullptr);
    // Traces are switched off and the handler removed before checking, so no later line can join
    // the list.
    mox_trace_switches.Tcp = false;
    mox_trace_handler(nullptr);

    std::string p = std::to_string(port);
    const std::vector<std::string> expected = {
        "Bind TCP Port " + p + ", mpc 0",
        "CreateSocketForBinding ok",
        "setsockopt (REUSEADDR) ok",
        "setsockopt (KEEPALIVE) ok",
        "getaddrinfo results for bind ",
        "\t type  INET4",
        "\tSOCK Stream",
        "\tTCP",
        "\t addr  127.0.0.1:" + p,
        "bind ok",
        "listen ok",
        "IPv4 initiate accept " + p,
        "IPv4 accept ok, socket ",
        "reading TCP from socket ",
        "recv ok, len 5",
        "writing 2 bytes to TCP socket ",
        "written 2 bytes ok",
        "Closing Socket ",
        "..releasing socket memory",
        "..socket closed",
        "terminate",
        "Closing Socket ",
        "..socket closed",
        "Closing Socket (nil)",
    };
    // Each expected text appears, in this order, in a line labelled "Tcp".
    std::size_t next = 0;
    // Each expected text is matched as a substring of a line carrying the "Tcp" label, in order,
    // with other lines allowed between them. Texts ending in "socket " leave the socket number
    // open. The listening socket's close at terminate shows no memory release, unlike the
    // heap-owned accepted record, and the null close traces "(nil)".
    for (const std::string& line : g_lines) {
        if (next == expected.size()) break;
        if (line.find("Tcp     ") != std::string::npos &&
            line.find(expected[next]) != std::string::npos)
            ++next;
    }
    // On failure the message names the first expected text that was not found.
    EXPECT_EQ(next, expected.size())
        << "missing: " << (next < expected.size() ? expected[next] : "");
}

}  // namespace
