// The redirect listener: a thread that a one-second timer kicks, accepting on the loopback
// addresses only. Any local process and any web page in the browser can reach it, so several
// connections are read side by side, each for a few seconds at most, and only the redirect that
// carries this authorisation's state is kept for the GUI thread; everything else gets a 404.
//
// Three threads meet here. The kick flag is guarded by the "Listener" mutex. The elapsed
// counters and the received length are atomics: the timer thread advances the counters, the GUI
// thread restarts and pauses them, the listener thread reads them and publishes a request by
// setting connection elapsed to kRequestReceived after the buffer is written.
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "hmrc/authorisation.h"
#include "hmrc/interface.h"
#include "mox/tcp.h"
#include "mox/thread.h"
#include "mox/timer.h"
#include "mox/trace.h"
#include "report/app_log.h"

namespace orvane {

namespace {

constexpr std::int32_t kConnectionLimit = 500;  // a browser sends its request at once
constexpr int kMaxEmptyReceives = 5;

std::atomic<std::int32_t> g_connectionLimit{kConnectionLimit};

constexpr char kReplyBody[] = "\n\n\nThank You, Please Close the Browser";
constexpr char kNotFound[] =
    "HTTP/1.0 404 Not Found\r\n"
    "Content-Type: text/html; charset=\"utf-8\"\r\n"
    "Content-Length: 9\r\n\r\n"
    "Not Found";

// Whether this machine has an IPv6 loopback address at all: without one, 127.0.0.1 alone is
// the whole of "localhost".
bool HasIpv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The request is complete once its header block has ended.
bool HeadersEnded(std::string_view data) {
    return data.find("\r\n\r\n") != std::string_view::npos ||
           data.find("\n\n") != std::string_view::npos;
}

}  // namespace

WebserverConnection::~WebserverConnection() = default;

WebserverConnection& Listener() {
    // Never destroyed: the listener thread may still wait on it while the process ends.
    static WebserverConnection* listener = new WebserverConnection;
    return *listener;
}

std::int32_t WebserverConnection::SetConnectionLimitForTest(std::int32_t hundredths) {
    return g_connectionLimit.exchange(hundredths);
}

std::int32_t WebserverConnection::ThreadState() const {
    return m_thread == nullptr ? MOX_THREAD_ENDED : mox_thread_state(m_thread);
}

std::string WebserverConnection::Request() const {
    std::int32_t length = m_receivedLength.load();
    if (length < 0) length = 0;
    if (length > kRequestLimit) length = kRequestLimit;
    return std::string(m_request, static_cast<std::size_t>(length));
}

bool WebserverConnection::Start() {
    if (m_thread != nullptr) {
        m_elapsed = 0;
        m_connectionElapsed = -1;
        MoxTimer* running = m_timer.exchange(mox_timer_start(kKickTicks, OnKick, true));
        mox_timer_stop(&running);  // a start without a pause keeps one kick timer, not two
        return true;
    }

    mox_thread_list_locking = false;
    mox_diags_init(200, 0, 0);
    mox_trace_switches.Tcp = true;
    mox_trace_handler(TraceHandOver);
    mox_tcp_families(true, true);

    // Loopback only: the redirect carries the authorisation code, and nothing but the browser on
    // this machine has any business connecting.
    int status = 0;
    int bound = 0;
    for (int port : kListenerPorts) {
        status = mox_tcp_bind(port, m_maxPending, MOX_TCP_LOOPBACK_IPV4, MOX_TCP_LOOPBACK_IPV6);
        if (status == 0 && (!mox_tcp_listening(port, AF_INET) ||
                            (!mox_tcp_listening(port, AF_INET6) && HasIpv6Loopback()))) {
            // One loopback address of the port belongs to another program (maybe another
            // user's), which a browser trying that address first for "localhost" would hand
            // the code to. The next port may be free of it.
            mox_tcp_terminate();
            status = EADDRINUSE;
        }
        if (status == 0) {
            bound = port;
            break;
        }
    }
    if (bound == 0) {
        std::snprintf(m_message, sizeof m_message,
                      "Error, failed to BIND port %d, %d, or %d, sts %d (try reboot?\?) ",
                      kListenerPorts[0], kListenerPorts[1], kListenerPorts[2], status);
        Interface::Report(m_message);
        return false;
    }
    m_port = bound;

    int used = std::snprintf(m_reply, sizeof m_reply,
                             "HTTP/1.0 200 OK \r\n"
                             "Content-Type: text/html; charset=\"utf-8\"\r\n"
                             "Content-Length: %d\r\n\r\n",
                             static_cast<int>(sizeof kReplyBody - 1));
    std::snprintf(m_reply + used, sizeof m_reply - used, "%s", kReplyBody);
    m_replyLength = static_cast<std::int32_t>(std::strlen(m_reply));

    // A failed thread start may be retried by the next authorisation: the locks are made once.
    if (m_kickMutex == nullptr) m_kickMutex = mox_mutex_init("Listener");
    if (m_kickCond == nullptr) m_kickCond = mox_cond_init("Listener");
    {
        MoxMutexLock hold(m_kickMutex, "WebserverConnection::Start");
        m_kick = false;
    }
    m_elapsed = 0;
    m_connectionElapsed = -1;
    m_receivedLength = 0;

    m_timer = mox_timer_start(kKickTicks, OnKick, true);

    ThreadBlock* thread = nullptr;
    status = mox_thread_create("Listener Thread", &thread, ListenerThread, 0, 0);
    if (status != 0) {
        Pause();
        // The next attempt binds afresh: a port left bound here would push it to the next one.
        mox_tcp_terminate();
        std::snprintf(m_message, sizeof m_message, "Error, failed to start listener thread, sts %d",
                      status);
        Interface::Report(m_message);
        return false;
    }
    m_thread = thread;
    return true;
}

void WebserverConnection::Pause() {
    m_elapsed = -1;
    MoxTimer* timer = m_timer.exchange(nullptr);
    mox_timer_stop(&timer);
}

bool WebserverConnection::Stop() {
    Pause();
    if (m_thread == nullptr) return true;
    m_thread->cancel.store(1);
    // A connection being served ends too. The timer no longer kicks: the thread is kicked here
    // until it has ended, which closes its listening sockets.
    m_connectionElapsed = -1;
    auto alive = [this] {
        const std::int32_t state = ThreadState();
        return state == MOX_THREAD_RUNNING || state == MOX_THREAD_CREATED;
    };
    for (int waited = 0; alive(); ++waited) {
        if (waited == 500) return false;  // five seconds; the thread stays known
        {
            MoxMutexLock hold(m_kickMutex, "WebserverConnection::Stop");
            m_kick = true;
            mox_cond_signal(m_kickCond);
        }
        mox_timer_test(1);
    }
    m_thread = nullptr;
    return true;
}

void WebserverConnection::Advance(std::atomic<std::int32_t>& counter, std::int32_t ticks) {
    // Compare-and-swap, so that a restart, a pause or a publication made by another thread
    // between the read and the write is never overwritten by an older value.
    std::int32_t value = counter.load();
    while (value >= 0 && !counter.compare_exchange_weak(value, value + ticks)) {
    }
}

void WebserverConnection::OnKick(MoxTimer* timer) {
    WebserverConnection& self = Listener();
    Advance(self.m_elapsed, kKickTicks);
    Advance(self.m_connectionElapsed, kKickTicks);
    {
        MoxMutexLock hold(self.m_kickMutex, "WebserverConnection::OnKick");
        self.m_kick = true;
        mox_cond_signal(self.m_kickCond);
    }
    mox_timer_reset(timer, kKickTicks);
}

void WebserverConnection::WaitForKick() {
    MoxMutexLock hold(m_kickMutex, "WebserverConnection::WaitForKick");
    m_kick = false;
    while (!m_kick) {
        if (mox_cond_wait(m_kickCond, m_kickMutex, "wait for listener kick") != 0) break;
    }
}

int WebserverConnection::ListenerThread(ThreadBlock* self, std::uint64_t) {
    return Listener().Loop(self);
}

int WebserverConnection::Loop(ThreadBlock* self) {
    while (!mox_thread_cancelled(self)) {
        WaitForKick();
        // A published request waits for the GUI thread: no later connection may overwrite it.
        if (m_elapsed.load() <= 0 || m_connectionElapsed.load() >= kRequestReceived) {
            DropAll();
            continue;
        }
        Serve();
    }
    DropAll();
    mox_tcp_terminate();
    return 0;
}

void WebserverConnection::Serve() {
    for (Pending& connection : m_pending) {
        if (connection.socket != nullptr) connection.age += kKickTicks;
    }
    // Everything pending is taken in; when every place is held, the oldest connection has had
    // the most time and makes room.
    for (;;) {
        Pending* free = nullptr;
        Pending* oldest = nullptr;
        for (Pending& connection : m_pending) {
            if (connection.socket == nullptr) {
                free = &connection;
                break;
            }
            if (oldest == nullptr || connection.age > oldest->age) oldest = &connection;
        }
        TcpSocket* socket = mox_tcp_accept(m_port);
        if (socket == nullptr) break;
        if (socket->status != 0) {
            mox_tcp_close(socket);
            continue;
        }
        if (free == nullptr) {
            // The oldest is answered on what it sent so far: a flood of connections must not
            // push the browser out before its request was looked at.
            Receive(*oldest);
            Finish(*oldest);
            free = oldest;
            if (m_connectionElapsed.load() >= kRequestReceived) {
                mox_tcp_close(socket);
                break;
            }
        }
        free->socket = socket;
        free->age = 0;
        free->length = 0;
        sodium_memzero(free->data, sizeof free->data);
        // Counts from the last accept; a published request keeps its mark.
        std::int32_t before = m_connectionElapsed.load();
        while (before < kRequestReceived && !m_connectionElapsed.compare_exchange_weak(before, 0)) {
        }
    }

    const std::int32_t limit = g_connectionLimit.load();
    for (Pending& connection : m_pending) {
        if (connection.socket == nullptr) continue;
        if (Receive(connection) || connection.age > limit) Finish(connection);
        if (m_connectionElapsed.load() >= kRequestReceived) break;
    }
    if (m_connectionElapsed.load() >= kRequestReceived) DropAll();
}

bool WebserverConnection::Receive(Pending& connection) {
    for (;;) {
        mox_tcp_sockstate(connection.socket);
        if (!connection.socket->readable) {
            return connection.socket->error ||
                   connection.socket->empty_receives > kMaxEmptyReceives;
        }
        int received = 0;
        int status = mox_tcp_recv(connection.data + connection.length, connection.socket,
                                  kRequestLimit - connection.length, &received);
        if (status != 0) return true;
        connection.length += received;
        if (connection.length >= kRequestLimit ||
            HeadersEnded(std::string_view(connection.data, connection.length))) {
            return true;
        }
        if (received == 0) return false;
    }
}

void WebserverConnection::Finish(Pending& connection) {
    const std::string_view request(connection.data, static_cast<std::size_t>(connection.length));
    if (IsRedirect(request)) {
        // The page goes out first: the browser shows it whatever the checks of the request
        // turn out to be.
        mox_tcp_send(m_reply, m_replyLength, connection.socket);
        std::memcpy(m_request, connection.data, sizeof m_request);
        m_receivedLength = connection.length;
        // Published only while this authorisation's count runs: a connection left over from
        // an earlier one (a restart set -1) must not answer the new one.
        std::int32_t running = m_connectionElapsed.load();
        while (running >= 0 && running < kRequestReceived &&
               !m_connectionElapsed.compare_exchange_weak(running, kRequestReceived)) {
        }
    } else {
        mox_tcp_send(kNotFound, static_cast<int>(sizeof kNotFound - 1), connection.socket);
    }
    mox_tcp_close(connection.socket);
    connection.socket = nullptr;
    connection.length = 0;
    sodium_memzero(connection.data, sizeof connection.data);
}

void WebserverConnection::DropAll() {
    for (Pending& connection : m_pending) {
        if (connection.socket == nullptr) continue;
        mox_tcp_send(kNotFound, static_cast<int>(sizeof kNotFound - 1), connection.socket);
        mox_tcp_close(connection.socket);
        connection.socket = nullptr;
        connection.length = 0;
        sodium_memzero(connection.data, sizeof connection.data);
    }
}

bool WebserverConnection::IsRedirect(std::string_view request) {
    char state[sizeof m_state];
    {
        MoxMutexLock hold(m_kickMutex, "WebserverConnection::IsRedirect");
        std::memcpy(state, m_state, sizeof state);
    }
    return StateParameterMatches(request, state);
}

void WebserverConnection::ExpectState(std::string_view state) {
    if (m_kickMutex == nullptr) return;  // never started: nothing is accepted anyway
    MoxMutexLock hold(m_kickMutex, "WebserverConnection::ExpectState");
    sodium_memzero(m_state, sizeof m_state);
    if (!state.empty() && state.size() < sizeof m_state)
        std::memcpy(m_state, state.data(), state.size());
}

void WebserverConnection::ForgetRequest() {
    m_receivedLength = 0;
    sodium_memzero(m_request, sizeof m_request);
}

void WebserverConnection::TraceHandOver(char* line, int length) {
    if (line == nullptr || length <= 0) return;
    line[length] = '\0';
    // The line comes as carriage return, text, line feed; the log keeps one line per trace.
    if (static_cast<unsigned char>(line[length - 1]) < 0x20) line[--length] = '\0';
    char* text = line;
    if (length > 0 && text[0] == '\r') {
        ++text;
        --length;
    }
    WriteRawLine(std::string_view(text, static_cast<std::size_t>(length)));
}

}  // namespace orvane
