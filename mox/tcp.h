// Plain TCP for the local redirect listener: listen on a port (IPv4, IPv6 or both), accept
// connections without blocking, poll a socket, send a whole buffer, receive what is there, close.
//
// Up to ten listening slots exist per process; accepted connections get a TcpSocket record from
// the library's "tcp" heap. Every step traces under the Tcp switch (category 46). Results are
// status codes: 0, 32 (no record or socket, end of stream), 1223 (invalid port, no free slot,
// unreadable peer address) or an errno value.
//
// Slots are changed without a lock: bind, accept and terminate are made from one thread at a
// time. Only the socket heap is locked ("TCP Heap").
#pragma once

#include <cstdint>

struct MoxMutex;
struct MoxCond;

inline constexpr int MOX_TCP_SLOTS = 10;
inline constexpr int MOX_TCP_ADDRESS_TEXT = 46;        // bytes of TcpSocket::address_text
inline constexpr int MOX_TCP_ADDRESS_BUFFER = 128;     // bytes of the peer address copy
inline constexpr int MOX_TCP_MAX_EMPTY_RECEIVES = 24;  // the 25th empty receive is end of stream
inline constexpr std::int16_t MOX_TCP_TYPE = 12311;    // "tcp" heap block type code

// Addresses for a listener that must not be reachable from the network.
inline constexpr const char* MOX_TCP_LOOPBACK_IPV4 = "127.0.0.1";
inline constexpr const char* MOX_TCP_LOOPBACK_IPV6 = "::1";

// The record of one socket: an accepted connection, or the listening socket of a slot.
struct TcpSocket {
    // 1 after a failed send or receive, a detected end of stream, or an exceptional condition
    // found by a poll.
    std::uint8_t error;
    // The last poll's results; for a listening socket, readable means a connection is pending.
    std::uint8_t writable;
    std::uint8_t readable;
    std::uint8_t heap_owned;      // 1 for records handed out by an accept
    std::int32_t status;          // 0, or the last error (32 end of stream, 1223, errno)
    std::int32_t empty_receives;  // consecutive receives that found the stream ended
    // The peer as "a.b.c.d:port" or "[v6]:port" (cut to fit), or "dunno".
    char address_text[MOX_TCP_ADDRESS_TEXT];
    std::int32_t port;            // 0 in accepted records; a listening slot's port
    void* address;                // copy of the peer's socket address (128 bytes), or null
    std::int32_t address_length;  // 16 (IPv4) or 28 (IPv6)
    int socket;                   // the descriptor; 0 when closed
    void* tls_session;            // always null; reserved
    void* heap_block;             // the "tcp" heap block holding an accepted record
    std::int32_t use_count;       // 1 after accept; memory released when it drops to 0
};

// One of the ten process-wide listening slots; free while socket.port is 0.
struct ListenSlot {
    char family_text[8];         // "IPv4" or "IPv6", also the prefix of the slot's traces
    std::int32_t family;         // AF_INET or AF_INET6
    std::int32_t max_pending;    // listen backlog
    TcpSocket socket;            // the listening socket, its poll flags and the slot's port
    TcpSocket* accepted;         // reserved, never set
    std::int16_t accept_status;  // 1 after a good accept, 1223 after a dubious one
    MoxMutex* events_mutex;      // "TCP Events", reserved
    MoxCond* events_cond;        // "TCP Events", reserved
};

// Chooses which families later binds open (at start: IPv4 only).
void mox_tcp_families(bool ipv4, bool ipv6);

// Binds and listens on port for each chosen family. A port of 0 or less means the port of the
// first bind that named one (1223 when there is none); a port a slot already listens on
// returns 0 at once; max_pending of 0 or less becomes 3. Without addresses each family listens
// on its wildcard address; when either address is given, a family listens only on its given
// address and a family without one is not bound (so the loopback-only listener passes
// MOX_TCP_LOOPBACK_IPV4 and MOX_TCP_LOOPBACK_IPV6). Addresses must be numeric. Returns 0 when at
// least one family listens; 1223 when no slot is free; otherwise the IPv4 error, or -1 when
// IPv4 was not attempted.
int mox_tcp_bind(int port, int max_pending, const char* ipv4_address = nullptr,
                 const char* ipv6_address = nullptr);

// A record for a new connection on port, or null at once when no slot has the port or no
// connection is pending. Never waits. The record's status is 0 for a usable connection and
// 1223 when the peer address could not be read. Close it with mox_tcp_close.
TcpSocket* mox_tcp_accept(int port);

// The accept on one slot: a record for a pending connection, or null when the accept failed
// (nothing pending) or slot is null.
TcpSocket* tcp_accept(ListenSlot* slot);

// Polls the socket without waiting and stores the results: readable (data or end of stream
// waiting, or a pending connection), writable, and error (an exceptional condition: urgent
// data, a socket error or a connection shut down both ways). Null: nothing.
void mox_tcp_sockstate(TcpSocket* socket);

// Sends all size bytes (interrupted and would-block sends are retried). Returns 0, 32 for a
// missing record or socket, or the send error (also kept in error/status). Never raises
// SIGPIPE.
int mox_tcp_send(const void* data, int size, TcpSocket* socket);

// One receive without waiting: 0 with *received = 0 when nothing was there yet, 0 with the byte
// count, 32 at the end of the stream (the 25th empty receive in a row, or sooner when a poll
// finds the connection finished), or the receive error. received may be null.
int mox_tcp_recv(void* buffer, TcpSocket* socket, int size, int* received);

// One receive in the socket's current mode (blocking unless switched); results as mox_tcp_recv.
int recv_raw_tcp(void* buffer, TcpSocket* socket, int size, int* received);

// Closes the socket and, for an accepted record whose use count drops to 0, releases it; a
// slot's record is zeroed, which frees the slot. Null: only the trace.
void mox_tcp_close(TcpSocket* socket);

// Closes every listening slot.
void mox_tcp_terminate();

// Creates the slot's stream socket with SO_REUSEADDR and SO_KEEPALIVE (IPv6 sockets are
// IPv6-only, so both families can share a port). Returns 0 or the error.
int CreateSocketForBinding(ListenSlot* slot);

// Test seam: the slot table (MOX_TCP_SLOTS entries).
ListenSlot* mox_tcp_slots();

// Whether a slot listens on port for family (AF_INET or AF_INET6): mox_tcp_bind succeeds when
// either family binds, and a caller may need to know which did.
bool mox_tcp_listening(int port, int family);
