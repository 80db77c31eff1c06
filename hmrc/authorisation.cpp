// The user's authorisation in the browser: HMRC's authorisation page is opened with a redirect
// to the local listener, the GUI thread waits for the redirect in half-second sleeps, checks the
// state, takes the code and exchanges it for tokens.
//
// The state is 128 random bits and the exchange is bound to this run by PKCE (S256): a code that
// reaches another program on this machine is of no use to it.
#include "hmrc/authorisation.h"

#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>

#include "hmrc/api_contract.h"
#include "hmrc/interface.h"
#include "mox/date.h"
#include "mox/tcp.h"
#include "mox/text.h"
#include "mox/thread.h"
#include "mox/timer.h"
#include "mox/trace.h"
#include "report/app_log.h"
#include "report/user_interface.h"

namespace orvane {

namespace {

constexpr std::int32_t kWaitLimit = 30000;  // five minutes for the user to log in and grant
constexpr std::int32_t kSleepTicks = 50;

std::atomic<std::int32_t> g_waitLimit{kWaitLimit};

constexpr char kAuthorisationCancelled[] = "Authorisation Cancelled by the user";

// The wait for the browser as the user interface sees it: every tick of its sleeps (a tenth
// of a second) tells it how long the wait has lasted.
class BrowserWait {
public:
    BrowserWait() : m_start(std::chrono::steady_clock::now()) {}
    ~BrowserWait() {
        if (m_told) WaitEnded();
    }
    BrowserWait(const BrowserWait&) = delete;
    BrowserWait& operator=(const BrowserWait&) = delete;

    // Sleeps ticks hundredths of a second; false as soon as the user cancels.
    bool Sleep(std::int32_t ticks) {
        for (std::int32_t slept = 0; slept < ticks; slept += kTick) {
            WaitProgress progress;
            progress.what = kWaitingForBrowser;
            progress.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - m_start);
            m_told = true;
            if (Waiting(progress) == WaitAnswer::Cancel) return false;
            mox_timer_test(kTick);
        }
        return true;
    }

private:
    static constexpr std::int32_t kTick = 10;
    static constexpr std::wstring_view kWaitingForBrowser =
        L"Waiting for HMRC in your browser: sign in and grant authority";
    std::chrono::steady_clock::time_point m_start;
    bool m_told = false;
};

// The request line: everything before the first line end.
std::string_view RequestLine(std::string_view request) {
    std::size_t end = request.find_first_of("\r\n");
    return end == std::string_view::npos ? request : request.substr(0, end);
}

bool Printable(char c) { return c >= 0x20 && c <= 0x7E; }

bool SecretHeader(std::string_view name) {
    for (std::string_view secret : {"Cookie", "Authorization", "Proxy-Authorization"}) {
        if (name.size() == secret.size() &&
            std::equal(name.begin(), name.end(), secret.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            })) {
            return true;
        }
    }
    return false;
}

// Where the value of the query parameter name ("code=", "state=") starts in line, or npos.
// "error_code=" and the like are other parameters: the name must follow '?' or '&'.
std::size_t ParameterValueAt(std::string_view line, std::string_view name) {
    for (std::size_t at = line.find(name); at != std::string_view::npos;
         at = line.find(name, at + 1)) {
        if (at > 0 && (line[at - 1] == '?' || line[at - 1] == '&')) return at + name.size();
    }
    return std::string_view::npos;
}

std::size_t CodeValueAt(std::string_view line) {
    return ParameterValueAt(line, hmrc_api::kCodeParameter);
}

std::size_t CodeLength(std::string_view line, std::size_t from) {
    std::size_t end = from;
    while (end < line.size() && Printable(line[end]) && line[end] != '&') ++end;
    return end - from;
}

// Masks, within the first line of text, the value of every query parameter named in names (up
// to '&', the blank before the protocol or a byte outside printable ASCII). The length stays.
void MaskParameters(std::string& text, std::initializer_list<std::string_view> names) {
    const std::size_t lineEnd = RequestLine(text).size();
    for (std::string_view name : names) {
        std::size_t at = 0;
        while (at < lineEnd) {
            const std::string_view line = std::string_view(text).substr(0, lineEnd);
            const std::size_t from = ParameterValueAt(line.substr(at), name);
            if (from == std::string_view::npos) break;
            const std::size_t start = at + from;
            std::size_t length = 0;
            while (start + length < lineEnd && Printable(line[start + length]) &&
                   line[start + length] != '&' && line[start + length] != ' ') {
                ++length;
            }
            text.replace(start, length, MaskSecret(line.substr(start, length)));
            at = start;
        }
    }
}

std::string Base64Url(const unsigned char* bytes, std::size_t size) {
    constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string text(sodium_base64_ENCODED_LEN(size, kVariant), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes, size, kVariant);
    text.resize(std::char_traits<char>::length(text.c_str()));
    return text;
}

void Wipe(std::string& text) {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
    text.clear();
}

// Wipes a text holding a secret when the scope ends, whichever way it ends.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) : m_text(text) {}
    ~WipeOnExit() { Wipe(m_text); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& m_text;
};

// Ends the listener's routing of the library's trace into the application log.
void EndTraceRouting() {
    mox_diags_init(0, 0, 0);
    mox_trace_switches.Tcp = false;
    mox_trace_handler(nullptr);
}

}  // namespace

std::int32_t SetAuthorisationWaitForTest(std::int32_t hundredths) {
    return g_waitLimit.exchange(hundredths);
}

std::string NewAuthorisationState() {
    unsigned char bytes[16];
    if (sodium_init() < 0) return {};
    randombytes_buf(bytes, sizeof bytes);
    char text[sizeof bytes * 2 + 1];
    sodium_bin2hex(text, sizeof text, bytes, sizeof bytes);
    sodium_memzero(bytes, sizeof bytes);
    return text;
}

std::string PkceChallenge(std::string_view verifier) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                       verifier.size());
    return Base64Url(digest, sizeof digest);
}

PkcePair NewPkcePair() {
    PkcePair pair;
    if (sodium_init() < 0) return pair;
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    pair.verifier = Base64Url(bytes, sizeof bytes);
    sodium_memzero(bytes, sizeof bytes);
    pair.challenge = PkceChallenge(pair.verifier);
    return pair;
}

bool FindCodeParameter(std::string_view request, std::string_view& code) {
    std::string_view line = RequestLine(request);
    std::size_t from = CodeValueAt(line);
    if (from == std::string_view::npos) return false;
    code = line.substr(from, CodeLength(line, from));
    return true;
}

std::string MaskRequestSecrets(std::string_view request) {
    std::string masked(request);
    std::string_view line = RequestLine(request);
    std::size_t from = CodeValueAt(line);
    if (from != std::string_view::npos) {
        std::size_t length = CodeLength(line, from);
        masked.replace(from, length, MaskSecret(request.substr(from, length)));
    }
    // With the state, another program could hand this one a code of its own choosing.
    MaskParameters(masked, {"state="});
    // A browser sends every cookie it holds for "localhost", whatever the port: other local
    // web applications' logins must not reach the log or the screen. Masking keeps the length.
    std::size_t at = line.size();
    while ((at = masked.find('\n', at)) != std::string::npos) {
        const std::size_t start = ++at;
        std::size_t end = masked.find_first_of("\r\n", start);
        if (end == std::string::npos) end = masked.size();
        const std::string_view header = std::string_view(masked).substr(start, end - start);
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos || !SecretHeader(header.substr(0, colon))) continue;
        std::size_t value = colon + 1;
        while (value < header.size() && header[value] == ' ') ++value;
        const std::string secret(header.substr(value));
        masked.replace(start + value, secret.size(), MaskSecret(secret));
    }
    return masked;
}

std::string EscapeControls(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            escaped += c;
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\t') {
            escaped += "\\t";
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            escaped += hex;
        }
    }
    return escaped;
}

bool StateParameterMatches(std::string_view request, std::string_view state) {
    constexpr std::string_view kStart = "GET /?";
    constexpr std::string_view kName = "state=";
    if (state.empty()) return false;
    std::string_view line = RequestLine(request);
    if (line.substr(0, kStart.size()) != kStart) return false;
    std::string_view query = line.substr(kStart.size());
    query = query.substr(0, query.find(' '));
    while (!query.empty()) {
        const std::size_t end = query.find('&');
        const std::string_view parameter = query.substr(0, end);
        if (parameter.substr(0, kName.size()) == kName) {
            const std::string_view value = parameter.substr(kName.size());
            // The length of the state is no secret; its characters are.
            return value.size() == state.size() &&
                   sodium_memcmp(value.data(), state.data(), state.size()) == 0;
        }
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    return false;
}

bool StateVerified(std::string_view request, std::string_view state) {
    if (state.empty()) return false;
    char expected[128];
    int length = std::snprintf(expected, sizeof expected, "state=%.*s ",
                               static_cast<int>(state.size()), state.data());
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof expected) return false;
    return RequestLine(request).find(std::string_view(expected, length)) != std::string_view::npos;
}

void Interface::SetCodeVerifier(std::string_view verifier) {
    Wipe(m_codeVerifier);
    m_codeVerifier.assign(verifier);
}

bool Interface::RequestClientAuthorisation(const char* scope) {
    if (!IsInitialised() && !Initialise()) return false;
    LogLine("Request Client Authorisation");
    mox_tcp_families(true, true);

    WebserverConnection& listener = Listener();
    if (!listener.Start()) {
        // Nothing listens: the routing the start may have switched on goes off again.
        EndTraceRouting();
        Report("Error, Failed to Create Listener");
        return false;
    }

    std::string state = NewAuthorisationState();
    PkcePair pkce = NewPkcePair();
    WipeOnExit wipeVerifier(pkce.verifier);
    if (state.empty() || pkce.verifier.empty()) {
        listener.Pause();
        EndTraceRouting();
        Report("Error, Failed to Create Listener");
        return false;
    }

    char encodedScope[256] = {};
    PercentEncode(encodedScope, sizeof encodedScope, scope ? scope : "");
    char url[1024];
    int used =
        std::snprintf(url, sizeof url, hmrc_api::kAuthorizeUrl, m_settings.URL, m_settings.ClientId,
                      encodedScope, state.c_str(), hmrc_api::kRedirectBase, listener.Port());
    if (used > 0 && static_cast<std::size_t>(used) < sizeof url) {
        std::snprintf(url + used, sizeof url - used,
                      "&code_challenge=%s&code_challenge_method=S256", pkce.challenge.c_str());
    }
    listener.ExpectState(state);
    // The log may be read by others: the state and the challenge show no more than the code.
    std::string logged(url);
    MaskParameters(logged, {"state=", "code_challenge="});
    LogLine("Create   /oauth/authorize request " + logged);
    OpenUrl(url);

    bool cancelled = false;
    if (listener.HasThread()) {
        const std::int32_t limit = g_waitLimit.load();
        BrowserWait wait;
        cancelled = !wait.Sleep(kSleepTicks);
        while (!cancelled && listener.ThreadState() == MOX_THREAD_RUNNING &&
               listener.Elapsed() <= limit) {
            if (listener.ConnectionElapsed() >= WebserverConnection::kRequestReceived) break;
            cancelled = !wait.Sleep(kSleepTicks);
        }
        // Given up by the user: the port is let go as well, so nothing answers there any more.
        if (cancelled) {
            listener.Stop();
        } else {
            listener.Pause();
        }
        listener.ExpectState({});
        EndTraceRouting();
    }
    if (cancelled) {
        Report(kAuthorisationCancelled);
        return false;
    }

    // Only a request published during this wait counts; an earlier authorisation's stays out.
    std::string request;
    WipeOnExit wipeRequest(request);
    if (listener.ConnectionElapsed() >= WebserverConnection::kRequestReceived) {
        request = listener.Request();
        listener.ForgetRequest();
    }
    if (request.empty()) {
        Report("Listener Thread Terminated, No Response");
        return false;
    }

    // Whatever the peer sent stays on one line of the log and of the status bar.
    std::string shown = EscapeControls(MaskRequestSecrets(request));
    LogLine(shown);
    ShowMessage(std::string_view(shown), false);

    if (!StateVerified(request, state)) {
        Report("ERROR, Hacker Attack, Response Verification Failed");
        return false;
    }
    std::string_view code;
    if (!FindCodeParameter(request, code)) {
        Report("ERROR, Temporary Access Code not found in Response");
        return false;
    }
    mox_text_copy(m_settings.AccessCode, code);
    m_settings.AccessCodeDate = Today();
    m_settings.Changed = true;

    SetRedirectPort(listener.Port());
    SetCodeVerifier(pkce.verifier);
    bool granted = GetAccessToken(hmrc_api::kUnusedScope, kGrantAuthorizationCode);
    SetCodeVerifier({});
    // Spent by the exchange, whatever its outcome: the code is of no further use to anyone.
    sodium_memzero(m_settings.AccessCode, sizeof m_settings.AccessCode);
    if (!granted) return false;
    ShowMessage(std::string_view("Authorisation Completed ok"), false);
    return true;
}

}  // namespace orvane
