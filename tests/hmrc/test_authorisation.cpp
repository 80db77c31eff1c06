// The user's authorisation end to end: a stand-in browser follows the offline sandbox's
// authorisation page to the local listener, the code is exchanged, the tokens are stored. Also
// the listener's own behaviour (ports, silent browsers, time-outs, loopback only) and the checks
// of the redirect (state, code, masking, PKCE).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "hmrc/authorisation.h"
#include "mox/date.h"
#include "mox/tcp.h"
#include "mox/thread.h"
#include "mox/trace.h"
#include "settings/protect.h"

namespace orvane_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kThankYou[] = "\n\n\nThank You, Please Close the Browser";
constexpr char kNotFoundPage[] =
    "HTTP/1.0 404 Not Found\r\nContent-Type: text/html; charset=\"utf-8\"\r\n"
    "Content-Length: 9\r\n\r\nNot Found";

// Sets one of the listener's test limits for the length of a scope.
class LimitForTest {
public:
    LimitForTest(std::int32_t (*set)(std::int32_t), std::int32_t hundredths)
        : m_set(set), m_before(set(hundredths)) {}
    ~LimitForTest() { m_set(m_before); }
    LimitForTest(const LimitForTest&) = delete;
    LimitForTest& operator=(const LimitForTest&) = delete;

private:
    std::int32_t (*m_set)(std::int32_t);
    std::int32_t m_before;
};

// A listening TCP socket that keeps a port busy for the length of a test.
class PortHolder {
public:
    // Dual-stack wildcard, so that neither loopback address of the port is free; or, with
    // loopback "127.0.0.1" or "::1", that address alone, as another local program might hold it.
    explicit PortHolder(int port, const std::string& loopback = "") {
        const bool ipv4Loopback = loopback == "127.0.0.1";
        const bool ipv6Loopback = loopback == "::1";
        m_fd = ::socket(ipv4Loopback ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return;
        int off = 0;
        int on = 1;
        // Connections of earlier tests may linger on the port (TIME_WAIT).
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (ipv6Loopback) {
            ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_loopback;
            address.sin6_port = htons(static_cast<std::uint16_t>(port));
            m_held = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        } else if (ipv4Loopback) {
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            m_held = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        } else {
            ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_addr = in6addr_any;
            address.sin6_port = htons(static_cast<std::uint16_t>(port));
            m_held = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
        m_held = m_held && ::listen(m_fd, 4) == 0;
    }
    ~PortHolder() {
        if (m_fd >= 0) ::close(m_fd);
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    bool Held() const { return m_held; }
    // True when some connection reached this holder instead of the listener.
    bool Reached() const {
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int m_fd = -1;
    bool m_held = false;
};

// The listener's ports are shared by every test process on this machine: a process whose test
// uses them holds this lock, so that tests run side by side (ctest -j) do not take each other's
// ports. The listener keeps its ports until its process has ended, however long the ending
// takes under load, so the lock is kept as long: taken once, released only by the process's
// end. The wait for free ports behind it covers the moments in which the ending process's
// sockets close.
class ListenerPortsLock {
public:
    static constexpr const char* kPath = "/tmp/orvane-listener-ports.lock";

    explicit ListenerPortsLock(const char* path = kPath) {
        if (std::string_view(path) == kPath) {
            static const bool held = Take(path);
            m_held = held;
        } else {
            m_held = Take(path);
        }
    }
    ListenerPortsLock(const ListenerPortsLock&) = delete;
    ListenerPortsLock& operator=(const ListenerPortsLock&) = delete;
    bool Held() const { return m_held; }

private:
    // Locks path for the rest of the process (its descriptor is never closed).
    static bool Take(const char* path) {
        int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return false;
        bool held = false;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < until) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                held = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (held && !PortsFree() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!held) ::close(fd);
        return held;
    }

    static bool PortsFree() {
        for (int port : orvane::kListenerPorts) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int on = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(port));
            bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                        ::listen(fd, 1) == 0;
            ::close(fd);
            if (!free) return false;
        }
        return true;
    }

    bool m_held = false;
};

// A connected TCP client socket that sends nothing.
class SilentPeer {
public:
    SilentPeer(int family, const std::string& address, int port) {
        m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0) return;
        sockaddr_storage storage{};
        socklen_t length = 0;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&storage);
            a->sin_family = AF_INET;
            a->sin_port = htons(static_cast<std::uint16_t>(port));
            inet_pton(AF_INET, address.c_str(), &a->sin_addr);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(static_cast<std::uint16_t>(port));
            inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
            length = sizeof *a;
        }
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&storage), length) == 0;
        m_error = m_connected ? 0 : errno;
    }
    ~SilentPeer() {
        if (m_fd >= 0) ::close(m_fd);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    bool Connected() const { return m_connected; }
    int Error() const { return m_error; }
    bool Send(const std::string& text) {
        return ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(text.size());
    }
    // Everything received until the peer closes, waiting at most seconds; nullopt when the
    // connection was still open then.
    std::optional<std::string> ReadToEnd(int seconds) {
        std::string all;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[512];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) return all;
            all.append(buffer, static_cast<std::size_t>(n));
        }
        return std::nullopt;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
    int m_error = 0;
};

std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// What the stand-in browser did.
struct Visit {
    std::string location;  // where the sandbox's page sent it, after any rewrite
    bool reached = false;  // a complete HTTP reply came from the listener
    long status = 0;       // its status
    std::string body;      // its body
    std::string error;     // why not
    std::optional<std::string> silentPeerSaw;  // what a silent connection got before its close
};

// The user's browser, as $BROWSER would run it: OpenUrl returns at once, a thread of its own
// takes the sandbox's authorisation page (granting or refusing), then requests the redirect
// target on the local listener with libcurl.
class BrowserUi : public RecordingUi {
public:
    explicit BrowserUi(Sandbox& sandbox) : m_sandbox(sandbox) {}
    ~BrowserUi() override { Join(); }

    void OpenUrl(const std::string& url) override {
        RecordingUi::OpenUrl(url);
        Join();
        m_thread = std::thread([this, url] { Browse(url); });
    }
    // Waits for the browser to finish (bounded by its own time-outs).
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }

    bool grant = true;
    bool follow = true;  // false: the user never completes the login
    std::function<std::string(const std::string&)> rewrite;  // applied to the redirect target
    bool silentFirst = false;  // a silent connection to the listener precedes the request
    std::function<void()> beforeRedirect;  // other local programs, just before the redirect
    std::vector<std::string> headers;      // more header lines of the redirect request
    Visit visit;                           // read after Join()

private:
    void Browse(const std::string& url) {
        visit = Visit{};
        visit.location = m_sandbox.Authorise(url, grant);
        if (rewrite) visit.location = rewrite(visit.location);
        if (!follow || visit.location.empty()) return;

        std::unique_ptr<SilentPeer> silent;
        if (silentFirst) {
            silent = std::make_unique<SilentPeer>(AF_INET, "127.0.0.1", orvane::Listener().Port());
            // Queued ahead of the real request, which then waits behind it.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (beforeRedirect) beforeRedirect();

        CURL* curl = curl_easy_init();
        if (curl == nullptr) {
            visit.error = "curl_easy_init";
            return;
        }
        char error[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(curl, CURLOPT_URL, visit.location.c_str());
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &visit.body);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 40000L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_slist* extra = nullptr;
        for (const std::string& header : headers) extra = curl_slist_append(extra, header.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, extra);
        CURLcode code = curl_easy_perform(curl);
        curl_slist_free_all(extra);
        visit.reached = code == CURLE_OK;
        if (code != CURLE_OK) visit.error = error;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &visit.status);
        curl_easy_cleanup(curl);
        if (silent) visit.silentPeerSaw = silent->ReadToEnd(10);
    }

    Sandbox& m_sandbox;
    std::thread m_thread;
};

class Authorisation : public SandboxFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(portsLock.Held()) << "another test kept the listener's ports too long";
        SandboxFixture::SetUp();
        if (HasFatalFailure()) return;
        // The protection key of the stored tokens stays in the test's folder.
        setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
        orvane::ForgetProtectionKey();
        browser = std::make_unique<BrowserUi>(*sandbox);
    }
    void TearDown() override {
        if (browser) browser->Join();
        browser.reset();
        SandboxFixture::TearDown();
    }

    // Runs the authorisation for scope and waits for the browser to finish.
    bool Authorise(const char* scope = "read:vat write:vat") {
        bool result = client->RequestClientAuthorisation(scope);
        browser->Join();
        return result;
    }

    // Everything the user was shown, as one text.
    std::string Shown() const {
        std::string all;
        for (const std::string& text : browser->Shown()) all += text + "\n";
        return all;
    }

    // The query value of name in the URL the browser was opened on.
    std::string UrlParameter(const std::string& name) const {
        if (browser->urls.empty()) return {};
        std::smatch match;
        std::regex pattern("[?&]" + name + "=([^&]*)");
        return std::regex_search(browser->urls.back(), match, pattern) ? match[1].str() : "";
    }

    ListenerPortsLock portsLock;
    std::unique_ptr<BrowserUi> browser;
};

// ---- The whole flow -------------------------------------------------------------------------

TEST_F(Authorisation, BrowserToListenerToTokensStoredProtected) {
    mox_text_copy(settings.AccessCode, "old-code");
    ASSERT_TRUE(Authorise());
    const int port = orvane::Listener().Port();
    ASSERT_NE(port, 0);

    // The page the browser was sent to.
    ASSERT_EQ(browser->urls.size(), 1u);
    const std::string state = UrlParameter("state");
    const std::string challenge = UrlParameter("code_challenge");
    EXPECT_THAT(state, ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(browser->urls[0],
              "https://" + sandbox->Host() + "/oauth/authorize?response_type=code&client_id=" +
                  sandbox->ClientId() + "&scope=read%3Avat%20write%3Avat&state=" + state +
                  "&redirect_uri=http://localhost:" + std::to_string(port) +
                  "&code_challenge=" + challenge + "&code_challenge_method=S256");
    EXPECT_THAT(challenge, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));

    // The browser got the thank-you page from the listener.
    EXPECT_TRUE(browser->visit.reached) << browser->visit.error;
    EXPECT_EQ(browser->visit.status, 200);
    EXPECT_EQ(browser->visit.body, kThankYou);

    // The code of the redirect was exchanged with the verifier behind the challenge.
    std::smatch match;
    ASSERT_TRUE(std::regex_search(browser->visit.location, match, std::regex("[?&]code=([^&]+)")));
    const std::string code = match[1].str();
    // Spent by the exchange: no copy of the code stays in memory, nor of the token reply.
    EXPECT_STREQ(settings.AccessCode, "");
    EXPECT_EQ(settings.AccessCodeDate, Today());
    EXPECT_EQ(std::string(client->ResponseBuffer()).find(settings.RefreshToken), std::string::npos);
    EXPECT_EQ(orvane::Listener().Request().find(code), std::string::npos);
    auto exchanges = RequestsTo("/oauth/token");
    ASSERT_EQ(exchanges.size(), 1u);
    const std::string& body = exchanges[0].body;
    EXPECT_THAT(body,
                HasSubstr("&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A" +
                          std::to_string(port) + "&code=" + code));
    ASSERT_TRUE(std::regex_search(body, match, std::regex("&code_verifier=([^&]+)")));
    EXPECT_EQ(orvane::PkceChallenge(match[1].str()), challenge);

    // Tokens in the record and, protected, in the settings file.
    EXPECT_GT(std::strlen(settings.AccessToken), 4u);
    EXPECT_GT(std::strlen(settings.RefreshToken), 4u);
    EXPECT_STREQ(settings.AccessScope, "read:vat write:vat");
    EXPECT_FALSE(settings.Changed) << "saved";
    std::ifstream file(settings.SettingsPath);
    std::string stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_THAT(stored, Not(HasSubstr(settings.AccessToken)));
    EXPECT_THAT(stored, Not(HasSubstr(settings.RefreshToken)));
    EXPECT_THAT(stored, Not(HasSubstr(code)));
    EXPECT_THAT(stored,
                HasSubstr(std::string("AccessToken=") + std::string(orvane::kProtectedMarker)));
    orvane::Settings reloaded;
    orvane::SetDefaults(reloaded);
    mox_text_copy(reloaded.SettingsPath, settings.SettingsPath);
    ASSERT_TRUE(orvane::LoadSettings(reloaded));
    EXPECT_STREQ(reloaded.AccessToken, settings.AccessToken);
    EXPECT_STREQ(reloaded.RefreshToken, settings.RefreshToken);

    // What the user saw and what the log holds: the code only masked.
    EXPECT_EQ(browser->LastStatus(), "Authorisation Completed ok");
    const std::string masked = orvane::MaskSecret(code);
    // The state and the challenge, which let another program pass a code of its own off as the
    // user's, show no more than the code does.
    const std::string maskedState = state.substr(0, 4) + std::string(28, '*');
    const std::string maskedChallenge = challenge.substr(0, 4) + std::string(39, '*');
    EXPECT_THAT(Shown(), HasSubstr("GET /?code=" + masked + "&state=" + maskedState + " HTTP/1.1"));
    EXPECT_THAT(Shown(), Not(HasSubstr(code)));
    const std::string log = LogText();
    EXPECT_THAT(log, HasSubstr("Request Client Authorisation\n"));
    EXPECT_THAT(log,
                HasSubstr("Create   /oauth/authorize request https://" + sandbox->Host() +
                          "/oauth/authorize?response_type=code&client_id=" + sandbox->ClientId() +
                          "&scope=read%3Avat%20write%3Avat&state=" + maskedState +
                          "&redirect_uri=http://localhost:" + std::to_string(port) +
                          "&code_challenge=" + maskedChallenge + "&code_challenge_method=S256\n"));
    EXPECT_THAT(log, HasSubstr("GET /?code=" + masked + "&state=" + maskedState + " HTTP/1.1"));
    EXPECT_THAT(log, Not(HasSubstr(code)));
    EXPECT_THAT(log, Not(HasSubstr(state)));
    EXPECT_THAT(log, Not(HasSubstr(challenge)));
    EXPECT_THAT(Shown(), Not(HasSubstr(state)));
    EXPECT_THAT(log, Not(HasSubstr(match[1].str()))) << "the verifier is never logged";

    // The listener's trace reached the log while it ran, a line per trace.
    EXPECT_THAT(log, HasSubstr("Tcp     Bind TCP Port 1965, mpc 0\n"));
    EXPECT_THAT(log.substr(0, log.find("GET /?code=")), Not(HasSubstr("\r")));
    EXPECT_THAT(log, HasSubstr("Tcp     recv ok, len "));
    // ... and the routing ended with the wait.
    EXPECT_FALSE(mox_trace_switches.Tcp);
    char probe[] = "x";
    EXPECT_FALSE(mox_output_text(probe, 1)) << "no trace handler left installed";

    // Paused: nothing accepted, the thread waits for the next authorisation.
    EXPECT_EQ(orvane::Listener().Elapsed(), -1);
    EXPECT_EQ(orvane::Listener().ThreadState(), MOX_THREAD_RUNNING);
}

TEST_F(Authorisation, BusyPortGivesTheNextInUrlAndTokenRequest) {
    PortHolder busy(1965);
    ASSERT_TRUE(busy.Held());
    ASSERT_TRUE(Authorise());
    EXPECT_EQ(orvane::Listener().Port(), 2965);
    EXPECT_EQ(UrlParameter("redirect_uri"), "http://localhost:2965");
    EXPECT_EQ(browser->visit.location.rfind("http://localhost:2965", 0), 0u);
    auto exchanges = RequestsTo("/oauth/token");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_THAT(exchanges[0].body, HasSubstr("&redirect_uri=http%3A%2F%2Flocalhost%3A2965&"));
    EXPECT_FALSE(busy.Reached());
}

TEST_F(Authorisation, PortWhoseIpv6LoopbackIsTakenIsPassedOver) {
    // Another program (another user's, maybe) on [::1]:1965 would get the redirect from a
    // browser that tries ::1 first for "localhost".
    PortHolder other(1965, "::1");
    if (!other.Held()) GTEST_SKIP() << "this machine has no IPv6 loopback address";
    ASSERT_TRUE(Authorise()) << browser->visit.error;
    EXPECT_EQ(orvane::Listener().Port(), 2965);
    EXPECT_EQ(UrlParameter("redirect_uri"), "http://localhost:2965");
    EXPECT_TRUE(mox_tcp_listening(2965, AF_INET));
    EXPECT_TRUE(mox_tcp_listening(2965, AF_INET6));
    EXPECT_FALSE(mox_tcp_listening(1965, AF_INET)) << "the half-bound port was let go";
    EXPECT_FALSE(other.Reached());
}

TEST_F(Authorisation, PortWhoseIpv4LoopbackIsTakenIsPassedOver) {
    // Only ::1 would be ours: a browser trying 127.0.0.1 first would reach the other program.
    PortHolder other(1965, "127.0.0.1");
    ASSERT_TRUE(other.Held());
    ASSERT_TRUE(Authorise());
    EXPECT_EQ(orvane::Listener().Port(), 2965);
    EXPECT_TRUE(mox_tcp_listening(2965, AF_INET));
    EXPECT_FALSE(mox_tcp_listening(1965, AF_INET6)) << "the half-bound port was let go";
    EXPECT_FALSE(other.Reached());
}

TEST_F(Authorisation, AllThreePortsBusyFailsBeforeTheBrowserOpens) {
    PortHolder first(1965), second(2965), third(3965);
    ASSERT_TRUE(first.Held() && second.Held() && third.Held());
    EXPECT_FALSE(Authorise());
    EXPECT_TRUE(browser->urls.empty());
    const std::string bindError =
        "Error, failed to BIND port 1965, 2965, or 3965, sts 98 (try reboot?\?) ";
    EXPECT_THAT(Shown(), HasSubstr(bindError + "\n"));
    EXPECT_EQ(browser->LastStatus(), "Error, Failed to Create Listener");
    EXPECT_THAT(LogText(), HasSubstr(bindError + "\n"));
    EXPECT_THAT(LogText(), HasSubstr(" Error, Failed to Create Listener\n"));
    EXPECT_FALSE(mox_trace_switches.Tcp);
}

// ---- Redirects that are refused -----------------------------------------------------------

// The redirect target with its query rewritten; code and state are the sandbox's values.
std::string Requery(const std::string& location, const std::string& pattern) {
    std::smatch match;
    std::regex parts("^([^?]*)\\?code=([^&]*)&state=([^&]*)$");
    if (!std::regex_match(location, match, parts)) return location;
    std::string query = pattern;
    query = std::regex_replace(query, std::regex("CODE"), match[2].str());
    query = std::regex_replace(query, std::regex("STATE"), match[3].str());
    return match[1].str() + "?" + query;
}

TEST_F(Authorisation, RedirectWithoutTheStateLastIsAnAttack) {
    // Carrying this authorisation's state, the redirect is handed over and then checked.
    const char* queries[] = {
        "state=STATE&code=CODE",      // state before code: not followed by the blank
        "code=CODE&state=STATE&x=1",  // a parameter after the state
    };
    for (const char* query : queries) {
        SCOPED_TRACE(query);
        mox_text_copy(settings.AccessCode, "kept-code");
        browser->rewrite = [query](const std::string& location) {
            return Requery(location, query);
        };
        sandbox->ClearRequests();
        EXPECT_FALSE(Authorise());
        EXPECT_EQ(browser->LastStatus(), "ERROR, Hacker Attack, Response Verification Failed");
        EXPECT_STREQ(settings.AccessCode, "kept-code");
        EXPECT_TRUE(RequestsTo("/oauth/token").empty());
        // The browser is thanked all the same.
        EXPECT_EQ(browser->visit.body, kThankYou) << browser->visit.error;
    }
    EXPECT_THAT(LogText(), HasSubstr("ERROR, Hacker Attack, Response Verification Failed\n"));
}

TEST_F(Authorisation, RedirectWithoutThisStateIsNotFoundAndTheWaitGoesOn) {
    LimitForTest wait(orvane::SetAuthorisationWaitForTest, 1000);
    const char* queries[] = {
        "code=CODE&state=0STATE",  // another state
        "code=CODE&state=STATE0",  // the state with more after it
        "code=CODE",               // no state at all
    };
    for (const char* query : queries) {
        SCOPED_TRACE(query);
        mox_text_copy(settings.AccessCode, "kept-code");
        browser->rewrite = [query](const std::string& location) {
            return Requery(location, query);
        };
        sandbox->ClearRequests();
        EXPECT_FALSE(Authorise());
        EXPECT_EQ(browser->visit.status, 404) << browser->visit.error;
        EXPECT_EQ(browser->visit.body, "Not Found");
        EXPECT_EQ(browser->LastStatus(), "Listener Thread Terminated, No Response");
        EXPECT_STREQ(settings.AccessCode, "kept-code");
        EXPECT_TRUE(RequestsTo("/oauth/token").empty());
    }
}

TEST_F(Authorisation, RefusalHasNoCode) {
    mox_text_copy(settings.AccessCode, "kept-code");
    ASSERT_TRUE(sandbox->SetAuthorizeMode("page"));
    browser->grant = false;  // the user presses "Do not grant authority"
    EXPECT_FALSE(Authorise());
    // HMRC's refusal carries "error_code=", which is not the code.
    EXPECT_THAT(browser->visit.location, HasSubstr("error_code="));
    EXPECT_EQ(browser->LastStatus(), "ERROR, Temporary Access Code not found in Response");
    EXPECT_STREQ(settings.AccessCode, "kept-code");
    EXPECT_TRUE(RequestsTo("/oauth/token").empty());
    EXPECT_EQ(browser->visit.body, kThankYou);
}

// ---- The listener's life in one process -----------------------------------------------------

TEST_F(Authorisation, SecondAuthorisationReusesThreadAndPort) {
    ASSERT_TRUE(Authorise());
    const int port = orvane::Listener().Port();
    const std::string firstState = UrlParameter("state");
    const std::string firstLog = LogText();

    ASSERT_TRUE(Authorise("hello"));
    EXPECT_EQ(orvane::Listener().Port(), port);
    EXPECT_THAT(UrlParameter("scope"), "hello");
    EXPECT_NE(UrlParameter("state"), firstState) << "every authorisation has its own state";
    EXPECT_EQ(browser->visit.body, kThankYou);
    EXPECT_STREQ(settings.AccessScope, "hello");
    EXPECT_EQ(RequestsTo("/oauth/token").size(), 2u);

    // One slot per family on the port, bound once; a single listener thread.
    int slots = 0;
    for (int i = 0; i < MOX_TCP_SLOTS; ++i)
        if (mox_tcp_slots()[i].socket.port == port) ++slots;
    EXPECT_EQ(slots, 2);
    const std::string log = LogText();
    EXPECT_EQ(log.find("Bind TCP Port", firstLog.size()), std::string::npos)
        << "no second bind, and no trace routing the second time";
    EXPECT_EQ(orvane::Listener().ThreadState(), MOX_THREAD_RUNNING);
}

TEST_F(Authorisation, SilentBrowserIsDroppedWithoutHoldingUpTheRedirect) {
    LimitForTest limit(orvane::WebserverConnection::SetConnectionLimitForTest, 200);
    browser->silentFirst = true;
    ASSERT_TRUE(Authorise()) << browser->visit.error;
    // Nothing was read from it, so it gets no thank-you page.
    ASSERT_TRUE(browser->visit.silentPeerSaw.has_value()) << "the silent connection was closed";
    EXPECT_EQ(*browser->visit.silentPeerSaw, kNotFoundPage);
    EXPECT_EQ(browser->visit.body, kThankYou);
    EXPECT_EQ(browser->LastStatus(), "Authorisation Completed ok");
}

// Other local programs, or pages in the browser, reach the listener before the redirect does:
// a request of theirs must neither end the authorisation nor keep the redirect out.
TEST_F(Authorisation, StrayAndSilentConnectionsDoNotKeepTheRedirectOut) {
    const std::vector<std::string> strays = {
        "GET /?code=forged-code&state=0 HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "GET /?code=forged-code HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n",
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 junk\r\n\r\n",
    };
    std::vector<std::unique_ptr<SilentPeer>> silent, stray;
    std::vector<std::optional<std::string>> strayReplies;
    browser->beforeRedirect = [&] {
        const int port = orvane::Listener().Port();
        for (int i = 0; i < 6; ++i)
            silent.push_back(std::make_unique<SilentPeer>(AF_INET, "127.0.0.1", port));
        for (const std::string& text : strays) {
            stray.push_back(std::make_unique<SilentPeer>(AF_INET, "127.0.0.1", port));
            stray.back()->Send(text);
        }
        // Each is answered before the redirect comes, which then finds the silent ones still
        // waiting for their time to run out.
        for (const auto& peer : stray) strayReplies.push_back(peer->ReadToEnd(20));
    };
    ASSERT_TRUE(Authorise()) << browser->visit.error;
    EXPECT_EQ(browser->visit.body, kThankYou);
    EXPECT_EQ(browser->LastStatus(), "Authorisation Completed ok");
    EXPECT_GT(std::strlen(settings.RefreshToken), 4u);
    ASSERT_EQ(strayReplies.size(), strays.size());
    for (const auto& reply : strayReplies) EXPECT_EQ(reply.value_or("still open"), kNotFoundPage);
    for (const auto& peer : silent) {
        ASSERT_TRUE(peer->Connected());
        EXPECT_EQ(peer->ReadToEnd(20).value_or("still open"), kNotFoundPage);
    }
    auto exchanges = RequestsTo("/oauth/token");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_THAT(exchanges[0].body, Not(HasSubstr("forged-code")));
}

// Header lines of the redirect are the peer's text: they must not become lines of the log.
TEST_F(Authorisation, ReceivedTextCannotWriteLinesOfItsOwn) {
    browser->headers = {"12:00:00 VAT Submission Completed ok", "X-Bell: a\x07z",
                        "Cookie: sid=s3cretvalue"};
    ASSERT_TRUE(Authorise()) << browser->visit.error;
    const std::string log = LogText();
    EXPECT_THAT(log, Not(HasSubstr("\n12:00:00 VAT Submission Completed ok")));
    EXPECT_THAT(log, HasSubstr("\\r\\n12:00:00 VAT Submission Completed ok\\r\\n"));
    EXPECT_THAT(log, HasSubstr("X-Bell: a\\x07z\\r\\n"));
    EXPECT_THAT(log, HasSubstr("Cookie: sid=***********\\r\\n"));
    EXPECT_THAT(log, Not(HasSubstr("s3cretvalue")));
    bool shown = false;
    for (const std::string& text : browser->Shown()) {
        if (text.rfind("GET /?", 0) != 0) continue;
        shown = true;
        EXPECT_EQ(text.find_first_of("\r\n\x07"), std::string::npos) << text;
        EXPECT_THAT(text, HasSubstr("\\r\\n12:00:00 VAT Submission Completed ok\\r\\n"));
    }
    EXPECT_TRUE(shown);
}

TEST_F(Authorisation, NoBrowserTimesOutWithNoResponse) {
    orvane::SetAuthorisationWaitForTest(300);
    browser->follow = false;  // the user never gets past the login
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(Authorise());
    auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count();
    EXPECT_GE(seconds, 2);
    EXPECT_LT(seconds, 20);
    EXPECT_EQ(browser->LastStatus(), "Listener Thread Terminated, No Response");
    EXPECT_THAT(LogText(), HasSubstr("Listener Thread Terminated, No Response\n"));
    EXPECT_EQ(orvane::Listener().Elapsed(), -1);
    EXPECT_TRUE(RequestsTo("/oauth/token").empty());
}

// The user gives the wait for the browser up: it ends as at its time-out, the port is let go,
// and the next authorisation binds afresh and succeeds.
TEST_F(Authorisation, CancelledWaitFreesThePortAndALaterOneSucceeds) {
    browser->follow = false;  // the browser never comes back
    browser->cancelAfterMs = 700;
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(Authorise());
    EXPECT_LT(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
            .count(),
        20)
        << "not held for the five minutes";
    const int port =
        std::stoi(UrlParameter("redirect_uri").substr(std::strlen("http://localhost:")));
    EXPECT_EQ(browser->LastStatus(), "Authorisation Cancelled by the user");
    EXPECT_THAT(LogText(), HasSubstr("Authorisation Cancelled by the user\n"));
    EXPECT_TRUE(RequestsTo("/oauth/token").empty());
    ASSERT_FALSE(browser->waits.empty());
    for (const RecordingUi::Wait& wait : browser->waits) {
        EXPECT_EQ(wait.what, "Waiting for HMRC in your browser: sign in and grant authority");
    }
    EXPECT_EQ(browser->waitEvents.back(), 'E');
    EXPECT_EQ(browser->waitEvents.find('E'), browser->waitEvents.size() - 1);

    // Nothing listens there any more: another program may take the port, and give it back.
    EXPECT_FALSE(orvane::Listener().HasThread());
    {
        PortHolder holder(port);
        EXPECT_TRUE(holder.Held()) << "port " << port << " still bound";
    }

    browser->follow = true;
    browser->cancelAfterMs = -1;
    ASSERT_TRUE(Authorise()) << browser->visit.error;
    EXPECT_EQ(browser->visit.body, kThankYou);
    EXPECT_EQ(browser->LastStatus(), "Authorisation Completed ok");
    EXPECT_EQ(RequestsTo("/oauth/token").size(), 1u);
}

TEST_F(Authorisation, TimeOutAfterASuccessDoesNotReuseTheEarlierRequest) {
    ASSERT_TRUE(Authorise());
    orvane::SetAuthorisationWaitForTest(300);
    browser->follow = false;
    EXPECT_FALSE(Authorise());
    EXPECT_EQ(browser->LastStatus(), "Listener Thread Terminated, No Response");
    EXPECT_EQ(RequestsTo("/oauth/token").size(), 1u);
}

TEST_F(Authorisation, PausedListenerAcceptsNothing) {
    ASSERT_TRUE(Authorise());
    SilentPeer late(AF_INET, "127.0.0.1", orvane::Listener().Port());
    ASSERT_TRUE(late.Connected());  // the kernel queues it; the listener must not serve it
    EXPECT_FALSE(late.ReadToEnd(3).has_value());
}

// The listener must not be reachable from the network, only from this machine.
TEST_F(Authorisation, ListenerIsNotReachableOnOtherAddresses) {
    ASSERT_TRUE(orvane::Listener().Start());
    const int port = orvane::Listener().Port();
    std::vector<std::pair<int, std::string>> addresses;
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        int family = it->ifa_addr->sa_family;
        if (family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
            if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        } else if (family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(it->ifa_addr);
            if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr))
                continue;
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        } else {
            continue;
        }
        addresses.emplace_back(family, text);
    }
    freeifaddrs(list);

    int checked = 0;
    for (const auto& [family, address] : addresses) {
        SCOPED_TRACE(address);
        // Only an address this machine can reach itself on proves anything.
        int controlFd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage any{};
        any.ss_family = static_cast<sa_family_t>(family);
        socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        ASSERT_EQ(::bind(controlFd, reinterpret_cast<sockaddr*>(&any), length), 0);
        ASSERT_EQ(::listen(controlFd, 1), 0);
        ASSERT_EQ(::getsockname(controlFd, reinterpret_cast<sockaddr*>(&any), &length), 0);
        int controlPort = family == AF_INET
                              ? ntohs(reinterpret_cast<sockaddr_in*>(&any)->sin_port)
                              : ntohs(reinterpret_cast<sockaddr_in6*>(&any)->sin6_port);
        bool reachable = SilentPeer(family, address, controlPort).Connected();
        ::close(controlFd);
        if (!reachable) continue;

        SilentPeer probe(family, address, port);
        EXPECT_FALSE(probe.Connected());
        EXPECT_EQ(probe.Error(), ECONNREFUSED);
        ++checked;
    }
    orvane::Listener().Pause();
    if (checked == 0) GTEST_SKIP() << "this machine has no other address it can reach itself on";
}

// ---- The ports lock of these tests ---------------------------------------------------------

// A test process keeps the lock until it has ended, for its listener keeps the ports as long:
// a lock let go at the end of the test let the next test in while the ports were still taken.
TEST(ListenerPortsLockTest, StaysWithTheProcessUntilItEnds) {
    char folder[] = "/tmp/orvane-ports-lock-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/ports.lock";
    int tested[2], ended[2];
    ASSERT_EQ(pipe(tested), 0);
    ASSERT_EQ(pipe(ended), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A test process: its test takes the lock and ends; the process then takes its time.
        bool held = false;
        {
            ListenerPortsLock lock(path.c_str());
            held = lock.Held();
        }
        char go = held ? 'y' : 'n';
        if (write(tested[1], &go, 1) != 1) _exit(2);
        if (read(ended[0], &go, 1) < 0) _exit(2);
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(read(tested[0], &answer, 1), 1);
    ASSERT_EQ(answer, 'y');
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock left with the test";
    EXPECT_EQ(errno, EWOULDBLOCK);

    char go = 'x';
    ASSERT_EQ(write(ended[1], &go, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the ended process let go";
    for (int f : {fd, tested[0], tested[1], ended[0], ended[1]}) ::close(f);
    std::filesystem::remove_all(folder);
}

// ---- The pieces of the check ---------------------------------------------------------------

TEST(AuthorisationChecks, StateMustBeTheLastParameterOfTheRequestLine) {
    const std::string state = "0123456789abcdef0123456789abcdef";
    struct Case {
        const char* request;
        bool verified;
    } cases[] = {
        {"GET /?code=abc&state=0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: x\r\n", true},
        {"GET /?state=0123456789abcdef0123456789abcdef&code=abc HTTP/1.1\r\n", false},
        {"GET /?code=abc&state=0123456789abcdef0123456789abcdef0 HTTP/1.1\r\n", false},
        {"GET /?code=abc HTTP/1.1\r\nX: state=0123456789abcdef0123456789abcdef \r\n", false},
        {"GET /?code=abc&state=0123456789abcdef0123456789abcde HTTP/1.1\r\n", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(orvane::StateVerified(c.request, state), c.verified) << c.request;
    EXPECT_FALSE(orvane::StateVerified("GET /?code=a&state= HTTP/1.1", ""));
}

TEST(AuthorisationChecks, OnlyAGetWithTheStateParameterIsTheRedirect) {
    const std::string state = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string request;
        bool redirect;
    };
    const Case cases[] = {
        {"GET /?code=abc&state=" + state + " HTTP/1.1\r\n\r\n", true},
        {"GET /?state=" + state + "&code=abc HTTP/1.1\r\n\r\n", true},  // checked later
        {"GET /?error=access_denied&state=" + state + " HTTP/1.1\r\n", true},
        {"GET /?code=abc&state=" + state, true},  // the line as far as it came
        {"GET /?code=abc&state=" + state.substr(1) + " HTTP/1.1\r\n", false},
        {"GET /?code=abc&state=" + state + "0 HTTP/1.1\r\n", false},
        {"GET /?code=abc&xstate=" + state + " HTTP/1.1\r\n", false},
        {"GET /?code=abc HTTP/1.1\r\nX: state=" + state + "\r\n", false},
        {"GET /x?state=" + state + " HTTP/1.1\r\n", false},
        {"POST /?state=" + state + " HTTP/1.1\r\n", false},
        {"get /?state=" + state + " HTTP/1.1\r\n", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(orvane::StateParameterMatches(c.request, state), c.redirect);
    }
    EXPECT_FALSE(orvane::StateParameterMatches("GET /?state= HTTP/1.1\r\n", ""));
}

TEST(AuthorisationChecks, ControlCharactersAreWrittenOut) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n"},
        {"a\tb\x1b[2Jc\x7f", "a\\tb\\x1B[2Jc\\x7F"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"caf\xc3\xa9 \\r", "caf\xc3\xa9 \\r"},  // UTF-8 and a written-out backslash stay
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(orvane::EscapeControls(c.text), c.escaped);
}

TEST(AuthorisationChecks, CodeIsTheParameterNamedCode) {
    struct Case {
        const char* request;
        const char* code;  // nullptr: none
        const char* masked;
    } cases[] = {
        {"GET /?code=abcdef123&state=s HTTP/1.1\r\n", "abcdef123",
         "GET /?code=abcd*****&state=s HTTP/1.1\r\n"},
        {"GET /?state=s&code=xy HTTP/1.1\r\n", "xy HTTP/1.1", "GET /?state=s&code=xy H*******\r\n"},
        {"GET /?error=access_denied&error_code=USER_DENIED&state=s HTTP/1.1\r\n", nullptr,
         "GET /?error=access_denied&error_code=USER_DENIED&state=s HTTP/1.1\r\n"},
        {"GET /?x=1 HTTP/1.1\r\nReferer: https://h/?code=leaked\r\n", nullptr,
         "GET /?x=1 HTTP/1.1\r\nReferer: https://h/?code=leaked\r\n"},
        {"GET /?code=&state=s HTTP/1.1", "", "GET /?code=&state=s HTTP/1.1"},
        // Other local applications' logins ride along as cookies: masked, lengths kept.
        {"GET /?code=c1&state=s HTTP/1.1\r\nHost: localhost\r\ncookie: sid=topsecret\r\n"
         "Authorization: Basic dXNlcjpwdw==\r\nCookieJar: kept\r\n\r\n",
         "c1",
         "GET /?code=c1&state=s HTTP/1.1\r\nHost: localhost\r\ncookie: sid=*********\r\n"
         "Authorization: Basi**************\r\nCookieJar: kept\r\n\r\n"},
        {"GET / HTTP/1.1\nCookie:x=123456", nullptr, "GET / HTTP/1.1\nCookie:x=12****"},
        // The state is masked as the code is, wherever it stands in the query.
        {"GET /?code=c2&state=0123456789abcdef HTTP/1.1\r\n", "c2",
         "GET /?code=c2&state=0123************ HTTP/1.1\r\n"},
        {"GET /?state=0123456789&code=xy HTTP/1.1\r\nX: state=abcdefgh\r\n", "xy HTTP/1.1",
         "GET /?state=0123******&code=xy H*******\r\nX: state=abcdefgh\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        std::string_view code;
        ASSERT_EQ(orvane::FindCodeParameter(c.request, code), c.code != nullptr);
        if (c.code != nullptr) {
            EXPECT_EQ(code, c.code);
        }
        EXPECT_EQ(orvane::MaskRequestSecrets(c.request), c.masked);
    }
}

TEST(AuthorisationChecks, StateIsFreshRandomHex) {
    std::string a = orvane::NewAuthorisationState();
    std::string b = orvane::NewAuthorisationState();
    EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_NE(a, b);
}

TEST(AuthorisationChecks, PkceIsS256OfABase64UrlVerifier) {
    // The example of RFC 7636, appendix B.
    EXPECT_EQ(orvane::PkceChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    orvane::PkcePair one = orvane::NewPkcePair();
    orvane::PkcePair two = orvane::NewPkcePair();
    EXPECT_THAT(one.verifier, ::testing::MatchesRegex("[A-Za-z0-9_-]{43}"));
    EXPECT_EQ(one.challenge, orvane::PkceChallenge(one.verifier));
    EXPECT_NE(one.verifier, two.verifier);
}

TEST(AuthorisationChecks, TraceLinesBecomeLogLinesOfTheirOwn) {
    char dirTemplate[] = "/tmp/orvane-trace-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    ASSERT_EQ(chdir(dirTemplate), 0);
    orvane::LogLine("before");
    char line[] = "\r12:00:01.25 3,Tcp     accept ok\n";
    orvane::WebserverConnection::TraceHandOver(line, static_cast<int>(sizeof line - 1));
    orvane::LogLine("after");
    std::ifstream in(std::string(dirTemplate) + "/" + orvane::ApplicationLogFileName());
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(all, HasSubstr("before\n12:00:01.25 3,Tcp     accept ok\n"));
    EXPECT_THAT(all, ::testing::EndsWith(" after\n"));
    std::error_code ignored;
    if (chdir("/") == 0) std::filesystem::remove_all(dirTemplate, ignored);
}

}  // namespace
}  // namespace orvane_test
