// The user's authorisation of this program in the browser (OAuth 2.0 authorisation-code grant
// with PKCE) and the small HTTP listener on the loopback addresses that receives HMRC's redirect.
//
// The listener is created once per process by the first authorisation: it binds port 1965, else
// 2965, else 3965, starts the "Listener Thread" and a one-second kick timer. Later
// authorisations only resume it. Between authorisations it is paused: the thread waits, the
// port stays bound, nothing is accepted.
//
// Interface::RequestClientAuthorisation (hmrc/interface.h) is the operation; what is declared
// here is its listener and the pieces of the flow that can be checked on their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

struct ThreadBlock;
struct MoxMutex;
struct MoxCond;
struct MoxTimer;
struct TcpSocket;

namespace orvane {

// The ports the listener tries, in order.
inline constexpr int kListenerPorts[] = {1965, 2965, 3965};

// The redirect listener. One process-wide instance (Listener()); its members are called from the
// GUI thread, its callbacks run on the timer thread and on its own thread.
class WebserverConnection {
public:
    // Connection elapsed once the browser's request has been received (the publication mark).
    static constexpr std::int32_t kRequestReceived = 30001;
    // Bytes of the browser's request that are received at most.
    static constexpr std::int32_t kRequestLimit = 4000;
    static constexpr std::int32_t kRequestSize = 4096;
    static constexpr std::int32_t kKickTicks = 100;  // the kick period, one second
    // Connections served at once: a few silent or hostile ones must not keep the browser out.
    static constexpr int kConnections = 8;

    WebserverConnection() = default;
    virtual ~WebserverConnection();
    WebserverConnection(const WebserverConnection&) = delete;
    WebserverConnection& operator=(const WebserverConnection&) = delete;

    // Starts the listener (bind, thread, timer) or resumes the one started earlier in this
    // process. True when it runs; on false the failure has been logged and reported.
    bool Start();
    // Stops accepting and stops the kick timer; thread, port and locks stay for the next Start.
    void Pause();
    // Pauses, then ends the listener thread, which closes the port: the next Start binds and
    // starts afresh. Waits (bounded) for the thread to end; false when it did not.
    bool Stop();

    // The bound port; 0 before the first successful bind.
    int Port() const { return m_port; }
    // True once the listener thread was created (until Stop ends it).
    bool HasThread() const { return m_thread != nullptr; }
    // The listener thread's state (MOX_THREAD_RUNNING while it runs; MOX_THREAD_ENDED if none).
    std::int32_t ThreadState() const;
    // Hundredths of a second since (re)start, -1 while paused.
    std::int32_t Elapsed() const { return m_elapsed.load(); }
    // Hundredths of a second since the last accept, -1 before it, kRequestReceived once a
    // request has been received.
    std::int32_t ConnectionElapsed() const { return m_connectionElapsed.load(); }
    // Bytes of the browser's request received so far.
    std::int32_t ReceivedLength() const { return m_receivedLength.load(); }
    // The received request text. Read it only after ConnectionElapsed() reached
    // kRequestReceived or after Pause().
    std::string Request() const;

    // The reply the redirect of this authorisation gets.
    std::string_view Reply() const { return std::string_view(m_reply, m_replyLength); }

    // The state of the authorisation in progress: only a "GET /?" request carrying it as its
    // "state" parameter is handed over; every other request is answered with a short 404 page
    // and the listener goes on. Empty: nothing is handed over. GUI thread.
    void ExpectState(std::string_view state);
    // Zeroes the received request (it holds the authorisation code). GUI thread, after the wait.
    void ForgetRequest();

    // How long a connection may take to deliver its request before it is dropped, in hundredths
    // (500, five seconds). A test changes it; returns the previous value.
    static std::int32_t SetConnectionLimitForTest(std::int32_t hundredths);

    // The kick: counts the elapsed times and wakes the listener thread. Timer thread.
    static void OnKick(MoxTimer* timer);
    // The listener thread: accepts, answers and receives until cancelled. Returns 0.
    static int ListenerThread(ThreadBlock* self, std::uint64_t word1);
    // Receives the runtime library's trace lines while the listener runs and writes each one to
    // the application log as a line of its own.
    static void TraceHandOver(char* line, int length);

private:
    // Waits under the kick mutex until the next kick.
    void WaitForKick();
    // Adds ticks to counter unless it is negative (the counter is off).
    static void Advance(std::atomic<std::int32_t>& counter, std::int32_t ticks);
    // One connection being read: its socket, its age in hundredths and what it sent so far.
    struct Pending {
        TcpSocket* socket = nullptr;
        std::int32_t age = 0;
        std::int32_t length = 0;
        char data[kRequestSize] = {};
    };
    // Accepts what is pending, reads what the open connections sent and answers each finished
    // one. Listener thread.
    void Serve();
    // Reads what connection sent; true when its request is complete or it can send no more.
    static bool Receive(Pending& connection);
    // Answers a finished connection, hands its request over when it is the redirect, closes it.
    void Finish(Pending& connection);
    // Answers every open connection with the 404 page and closes it (paused, or the request
    // was handed over).
    void DropAll();
    // True when request is a "GET /?" whose "state" parameter is the expected state.
    bool IsRedirect(std::string_view request);
    int Loop(ThreadBlock* self);

    int m_port = 0;
    char m_message[512] = {};
    std::int32_t m_replyLength = 0;
    char m_reply[260] = {};
    ThreadBlock* m_thread = nullptr;  // GUI thread only; the thread itself uses its own block
    std::int32_t m_maxPending = 0;    // the TCP layer makes 0 its default of 3
    MoxMutex* m_kickMutex = nullptr;
    MoxCond* m_kickCond = nullptr;
    bool m_kick = false;                      // guarded by m_kickMutex
    std::atomic<MoxTimer*> m_timer{nullptr};  // started and stopped by the GUI thread
    std::atomic<std::int32_t> m_elapsed{-1};
    std::atomic<std::int32_t> m_connectionElapsed{-1};
    std::atomic<std::int32_t> m_receivedLength{0};
    char m_request[kRequestSize] = {};  // written by the listener thread only, see Request()
    char m_state[64] = {};              // guarded by m_kickMutex
    Pending m_pending[kConnections];    // listener thread only
};

// The process's one listener (created on first use, never destroyed).
WebserverConnection& Listener();

// How long the authorisation waits for the browser, in hundredths (30000, five minutes). A test
// shortens it; returns the previous value.
std::int32_t SetAuthorisationWaitForTest(std::int32_t hundredths);

// An unguessable state value: 16 random bytes as 32 lower-case hexadecimal characters.
std::string NewAuthorisationState();

// A PKCE pair: the verifier is 32 random bytes in base64url without padding (43 characters),
// the challenge its S256 form. Wipe the verifier once the authorisation is over.
struct PkcePair {
    std::string verifier;
    std::string challenge;
};
PkcePair NewPkcePair();
// The S256 challenge of verifier: base64url (no padding) of its SHA-256.
std::string PkceChallenge(std::string_view verifier);

// The value of the query parameter "code" (exactly that name, after '?' or '&') in the request
// line of request: the characters up to the first '&' or byte outside printable ASCII. False
// when the request line has no such parameter.
bool FindCodeParameter(std::string_view request, std::string_view& code);
// request as it may be logged and shown: the values of its "code" and "state" parameters and of
// its Cookie, Authorization and Proxy-Authorization headers masked as MaskSecret masks them.
std::string MaskRequestSecrets(std::string_view request);
// text with every control character written out ("\r", "\n", "\t", "\xNN" for the rest and
// DEL), so that received text can neither start a log line of its own nor steer a terminal.
std::string EscapeControls(std::string_view text);
// True when the query of the request line (a "GET /?" request) has a parameter named "state"
// whose value is state, compared in constant time.
bool StateParameterMatches(std::string_view request, std::string_view state);
// True when the request line carries "state=<state> ": the state as the last query parameter,
// followed by the blank before the protocol.
bool StateVerified(std::string_view request, std::string_view state);

}  // namespace orvane
