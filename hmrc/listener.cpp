// The redirect listener: a thread that a one-second timer kicks, accepting on the loopback
// addresses only, answering every browser at once with a fixed page and keeping the first
// request it receives for the GUI thread.
//
// Three threads meet here. The kick flag is guarded by the "Listener" mutex. The elapsed
// counters and the received length are atomics: the timer thread advances the counters, the GUI
// thread restarts and pauses them, the listener thread reads them and publishes a request by
// setting connection elapsed to kRequestReceived after the buffer is written.
#include <netinet/in.h>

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

constexpr std::int32_t kConnectionLimit = 6000;  // a silent browser is dropped after a minute
constexpr int kMaxEmptyReceives = 5;

std::atomic<std::int32_t> g_connectionLimit{kConnectionLimit};

constexpr char kReplyBody[] = "\n\n\nThank You, Please Close the Browser";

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
        if (status == 0 && !mox_tcp_listening(port, AF_INET)) {
            // Only ::1 took the port: 127.0.0.1 belongs to another program, which a browser
            // trying IPv4 first would hand the code to. The next port is free of it.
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
        if (m_elapsed.load() <= 0 || m_connectionElapsed.load() >= kRequestReceived) continue;
        TcpSocket* connection = mox_tcp_accept(m_port);
        if (connection == nullptr) continue;
        if (connection->status != 0) {
            mox_tcp_close(connection);
            break;
        }
        Serve(connection);
        mox_tcp_close(connection);
    }
    mox_tcp_terminate();
    return 0;
}

void WebserverConnection::Serve(TcpSocket* connection) {
    // The page goes out first: the browser shows it whatever the request turns out to be.
    mox_tcp_send(m_reply, m_replyLength, connection);

    m_receivedLength = 0;
    std::memset(m_request, 0, sizeof m_request);
    m_connectionElapsed = 0;
    const std::int32_t limit = g_connectionLimit.load();
    for (;;) {
        // A restart of the authorisation (connection elapsed -1) ends it too.
        const std::int32_t elapsed = m_connectionElapsed.load();
        if (elapsed < 0 || elapsed > limit) return;

        mox_tcp_sockstate(connection);
        if (connection->readable) {
            const std::int32_t have = m_receivedLength.load();
            int received = 0;
            int status =
                mox_tcp_recv(m_request + have, connection, kRequestLimit - have, &received);
            if (status != 0) return;
            m_receivedLength = have + received;
        } else if (connection->error || connection->empty_receives > kMaxEmptyReceives) {
            return;
        }
        if (m_receivedLength.load() > 0) {
            // Published only while this authorisation's count runs: a connection left over from
            // an earlier one (a restart set -1) must not answer the new one.
            std::int32_t running = m_connectionElapsed.load();
            while (running >= 0 &&
                   !m_connectionElapsed.compare_exchange_weak(running, kRequestReceived)) {
            }
            return;
        }
        WaitForKick();
    }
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
