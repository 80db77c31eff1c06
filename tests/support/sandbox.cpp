/*
 * Starts the hmrc-sandbox binary as a child process on port 0 with a private temporary state
 * directory, reads the port and CA file it announces on its first stdout line, then talks HTTPS to
 * it through libcurl. Request is the one path every call takes; Control wraps it for the
 * /__control endpoints that read config and recorded requests, set failure rules, expire tokens
 * and set the authorise mode. The OAuth helpers chain Get, Post and the consent form to get tokens
 * with the client id and secret read at start. Stop reaps the child, and the destructor calls it
 * before deleting the state directory.
 */
#include "support/sandbox.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/paths.h"

namespace orvane_test {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long the constructor waits for the announcement line, and how long Stop waits after SIGTERM
// before sending SIGKILL.
constexpr int kStartTimeoutMs = 20000;
constexpr int kStopTimeoutMs = 10000;
// Sent only with the client-credentials token request.
constexpr const char* kAccept = "Accept: application/vnd.hmrc.1.0+json";

// ASCII-only lowercasing; bytes outside A-Z, UTF-8 included, pass unchanged.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Strips blanks and tabs at the front, and blanks, tabs, CR and LF at the end, so a raw header
// line loses its CRLF.
std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                           text[end - 1] == '\n')) {
        --end;
    }
    return text.substr(begin, end - begin);
}

// Percent-encodes every byte except letters, digits and - . _ ~; a blank becomes %20 rather than
// +, so "a b/c" gives "a%20b%2Fc".
std::string FormEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            // High nibble then low nibble: byte 0x2F gives "%2F".
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// The value of one query parameter of a URL (not decoded), or "".
std::string QueryValue(const std::string& url, const std::string& name) {
    // Only the text after the first '?' is searched; a URL without one has no parameters.
    size_t q = url.find('?');
    if (q == std::string::npos) return "";
    std::string query = url.substr(q + 1);
    size_t pos = 0;
    // The <= lets an empty last pair after a trailing '&' be looked at; the first exact name match
    // wins, so "?code=ab&state=1" with "code" yields "ab".
    while (pos <= query.size()) {
        size_t amp = query.find('&', pos);
        std::string pair =
            query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
        size_t eq = pair.find('=');
        // A pair without '=' is skipped, so "?code&code=x" yields "x".
        if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
        if (amp == std::string::npos) break;
        pos = amp + 1;
    }
    return "";
}

// libcurl body callback: appends each chunk to the std::string given as WRITEDATA; returning the
// full size tells libcurl the chunk was taken.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// libcurl calls this once per header line, the status line included.
size_t WriteHeader(char* data, size_t size, size_t count, void* user) {
    auto* headers = static_cast<std::map<std::string, std::string>*>(user);
    std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        headers->clear();  // a new reply (after 100-continue) starts a fresh set
    } else {
        // Lines without a colon, such as the blank line ending the headers, are dropped; a
        // repeated name keeps its last value.
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
            (*headers)[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
        }
    }
    return size * count;
}

}  // namespace

// Looks up the lowercased name, matching the lowercased keys WriteHeader stores; a missing header
// gives "".
std::string HttpReply::Header(const std::string& name) const {
    auto it = headers.find(Lower(name));
    return it == headers.end() ? std::string() : it->second;
}

// Each early return below leaves the port, CA file and client credentials unset.
Sandbox::Sandbox(std::vector<std::string> extraArgs) {
    // mkdtemp rewrites the XXXXXX in place, so pattern then names the created directory.
    char pattern[] = "/tmp/orvane-sandbox-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    m_stateDir = pattern;
    m_logFile = m_stateDir + "/sandbox.log";

    // The value after --cert-host is kept for Request; a --cert-host given last, with no value, is
    // ignored.
    for (std::size_t i = 0; i + 1 < extraArgs.size(); ++i)
        if (extraArgs[i] == "--cert-host") m_certHost = extraArgs[i + 1];
    // Port 0 lets the child choose a port, which it then reports; the caller's arguments follow.
    std::vector<std::string> args = {BinaryPath("tools/hmrc-sandbox/hmrc-sandbox"), "--port", "0",
                                     "--state-dir", m_stateDir};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    // argv points into the strings of args, which must stay alive until execv; both live to the
    // end of the constructor.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    // O_CLOEXEC keeps these descriptors out of the exec'd child except where dup2 copies them onto
    // 0, 1 and 2.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    int logFd = open(m_logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // Taken before fork so the child can tell whether the parent died before PR_SET_PDEATHSIG took
    // effect.
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent has already gone, the death signal would never arrive, so the child quits.
        if (getppid() != parent) _exit(127);
        // stdin from /dev/null, stdout to the pipe, stderr to the log; a failed open leaves that
        // stream as inherited.
        if (nullFd >= 0) dup2(nullFd, 0);
        dup2(out[1], 1);
        if (logFd >= 0) dup2(logFd, 2);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit skips atexit handlers and the stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // The parent closes its write end so read sees end of file if the child exits without writing
    // a line.
    close(out[1]);
    if (logFd >= 0) close(logFd);
    if (nullFd >= 0) close(nullFd);
    // fork failed: m_pid is not set.
    if (pid < 0) {
        close(out[0]);
        return;
    }
    m_pid = pid;

    // The first line is "PORT=<n> CA=<path to the rest of the line>".
    std::string line;
    // One overall deadline: each poll waits only for the time left, and partial reads pile up
    // until a newline arrives.
    auto deadline = Clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{out[0], POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        // An interrupted poll is retried with the shrunk remaining time; a timeout, error or end
        // of file stops the wait.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[512];
        ssize_t got = read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, static_cast<size_t>(got));
    }
    close(out[0]);
    // Anything after the first newline is dropped; with no newline the whole text read is kept and
    // parsed.
    line = line.substr(0, line.find('\n'));
    size_t portAt = line.find("PORT=");
    size_t caAt = line.find(" CA=");
    // For "PORT=41234 CA=/tmp/x/ca.pem" this gives port 41234 and CA file "/tmp/x/ca.pem"; the
    // path runs to the end of the line, blanks included.
    if (portAt != 0 || caAt == std::string::npos) return;
    m_caFile = line.substr(caAt + 4);
    // atoi yields 0 when the text is not a number.
    m_port = std::atoi(line.substr(5, caAt - 5).c_str());

    // Credentials and VRN come from the running sandbox; with exceptions off a bad body parses to
    // a discarded value, not an object, so a failed or malformed reply leaves them empty.
    HttpReply config = Control("GET", "/__control/config", "");
    if (config.status == 200) {
        Json json = Json::parse(config.body, nullptr, false);
        if (json.is_object()) {
            m_clientId = json.value("clientId", "");
            m_clientSecret = json.value("clientSecret", "");
            m_vrn = json.value("vrn", "");
        }
    }
}

// Stop runs first so the child no longer writes into the directory being removed; removal errors
// are ignored.
Sandbox::~Sandbox() {
    Stop();
    if (!m_stateDir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_stateDir, ignored);
    }
}

// Sends SIGTERM, then checks every 10 ms for up to 10 s; on timeout sends SIGKILL and waits
// blocking so the child is reaped.
void Sandbox::Stop() {
    if (m_pid <= 0) return;
    kill(m_pid, SIGTERM);
    auto deadline = Clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
    int status = 0;
    bool killed = false;
    while (true) {
        pid_t done = waitpid(m_pid, &status, WNOHANG);
        // A waitpid error other than EINTR, such as a child already reaped, ends the loop with
        // status still 0, which counts as a clean exit below.
        if (done == m_pid || (done < 0 && errno != EINTR)) break;
        if (Clock::now() >= deadline) {
            kill(m_pid, SIGKILL);
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            killed = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Cleared before the check so a second Stop, including the destructor's, returns at once.
    m_pid = -1;
    // A started sandbox stops cleanly on SIGTERM; anything else (a sanitizer report, a crash,
    // a hang) is a fault of the sandbox that the test must show.
    if (Started() && (killed || !WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        // The log holds the child's stderr, so the failure shows what the sandbox printed.
        ADD_FAILURE() << "the sandbox did not stop cleanly (status " << status << "):\n" << Log();
    }
}

// Always the loopback address; --cert-host only changes the name Request puts into the URL.
std::string Sandbox::Host() const { return "127.0.0.1:" + std::to_string(m_port); }

std::string Sandbox::BaseUrl() const { return "https://" + Host(); }

// Reads the whole stderr log; a file that cannot be opened yields "".
std::string Sandbox::Log() const {
    std::ifstream in(m_logFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

HttpReply Sandbox::Get(const std::string& pathAndQuery,
                       const std::vector<std::string>& headerLines) {
    return Request("GET", pathAndQuery, "", headerLines);
}

HttpReply Sandbox::Post(const std::string& pathAndQuery, const std::string& body,
                        const std::vector<std::string>& headerLines) {
    return Request("POST", pathAndQuery, body, headerLines);
}

// pathAndQuery is either a full https URL, used as is, or a path appended to BaseUrl. Transport
// failures set error and leave transportOk false; an HTTP error status still counts as transport
// success.
HttpReply Sandbox::Request(const std::string& method, const std::string& pathAndQuery,
                           const std::string& body, const std::vector<std::string>& headerLines,
                           long timeoutMs) {
    HttpReply reply;
    if (!Started()) {
        reply.error = "sandbox not started";
        return reply;
    }
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        reply.error = "curl_easy_init failed";
        return reply;
    }
    std::string url =
        pathAndQuery.rfind("https://", 0) == 0 ? pathAndQuery : BaseUrl() + pathAndQuery;
    // A certificate issued for another host: this client asks for that host by name and
    // connects to the sandbox, so its checks stay as strict as ever.
    curl_slist* connectTo = nullptr;
    if (!m_certHost.empty() && url.rfind(BaseUrl(), 0) == 0) {
        std::string hostPort = m_certHost + ":" + std::to_string(m_port);
        url = "https://" + hostPort + url.substr(BaseUrl().size());
        connectTo = curl_slist_append(nullptr, (hostPort + ":" + Host()).c_str());
    }
    curl_slist* list = nullptr;
    for (const auto& line : headerLines) list = curl_slist_append(list, line.c_str());
    // libcurl adds these unless told not to; the tests decide what is sent.
    list = curl_slist_append(list, "Expect:");
    // libcurl writes a detailed message here on failure; zero-filling lets an empty buffer be
    // detected afterwards.
    char errorText[CURL_ERROR_SIZE] = {};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, m_caFile.c_str());
    if (connectTo != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connectTo);
    // Peer certificate and host name are both checked against the sandbox's own CA file.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Stops libcurl from using signals for its timeouts.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
    // Body and headers go straight into reply through the two callbacks above.
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers);
    // Other methods, such as the DELETE of the control calls, go as a custom verb, with a body
    // only when one is given.
    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // POSTFIELDS keeps the pointer rather than a copy, so body must outlive curl_easy_perform;
        // it does, as the caller's reference.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (!body.empty()) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        }
    }
    CURLcode code = curl_easy_perform(h);
    // libcurl reports 0 here when no response arrived.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    // The lists are freed only after the transfer that uses them; freeing a null list does
    // nothing.
    curl_slist_free_all(list);
    curl_slist_free_all(connectTo);
    reply.curlCode = static_cast<int>(code);
    reply.transportOk = code == CURLE_OK;
    // Prefers the buffer's detailed text to the generic message for the code.
    if (!reply.transportOk) reply.error = errorText[0] ? errorText : curl_easy_strerror(code);
    return reply;
}

// Every control call sends a JSON content type and has a fixed 10 s timeout.
HttpReply Sandbox::Control(const std::string& method, const std::string& path,
                           const std::string& body) {
    return Request(method, path, body, {"Content-Type: application/json"}, 10000);
}

// A failed call or a non-array reply gives an empty list; non-object items, and params or headers
// whose values are not strings, are skipped.
std::vector<RecordedRequest> Sandbox::Requests() {
    std::vector<RecordedRequest> out;
    HttpReply reply = Control("GET", "/__control/requests", "");
    if (reply.status != 200) return out;
    Json json = Json::parse(reply.body, nullptr, false);
    if (!json.is_array()) return out;
    for (const auto& item : json) {
        if (!item.is_object()) continue;
        RecordedRequest request;
        request.method = item.value("method", "");
        request.path = item.value("path", "");
        request.query = item.value("query", "");
        request.body = item.value("body", "");
        if (item.contains("params") && item["params"].is_object()) {
            for (const auto& [key, value] : item["params"].items()) {
                if (value.is_string()) request.params[key] = value.get<std::string>();
            }
        }
        if (item.contains("headers") && item["headers"].is_object()) {
            for (const auto& [key, value] : item["headers"].items()) {
                // Header names are lowercased, as for reply headers.
                if (value.is_string()) request.headers[Lower(key)] = value.get<std::string>();
            }
        }
        out.push_back(std::move(request));
    }
    return out;
}

bool Sandbox::ClearRequests() { return Control("DELETE", "/__control/requests", "").status == 200; }

// path and times are always sent; an empty method or action, a non-positive status, delay or byte
// count, an unset body and a negative retryAfter are left out.
bool Sandbox::Fail(const FailureRule& rule) {
    Json json = {{"path", rule.path}, {"times", rule.times}};
    if (!rule.method.empty()) json["method"] = rule.method;
    if (rule.status > 0) json["status"] = rule.status;
    if (rule.body) json["body"] = *rule.body;
    if (rule.delayMs > 0) json["delay_ms"] = rule.delayMs;
    if (!rule.action.empty()) json["action"] = rule.action;
    if (rule.bytes > 0) json["bytes"] = rule.bytes;
    if (rule.retryAfter >= 0) json["retry_after"] = rule.retryAfter;
    return Control("POST", "/__control/fail", json.dump()).status == 200;
}

bool Sandbox::ClearFailures() { return Control("DELETE", "/__control/fail", "").status == 200; }

bool Sandbox::ExpireTokens() {
    return Control("POST", "/__control/expire-tokens", "{}").status == 200;
}

bool Sandbox::SetAuthorizeMode(const std::string& mode) {
    Json json = {{"mode", mode}};
    return Control("POST", "/__control/authorize", json.dump()).status == 200;
}

std::string Sandbox::Authorise(const std::string& authoriseUrl, bool grant) {
    std::string target = authoriseUrl;
    if (target.rfind("https://", 0) == 0) {
        size_t slash = target.find('/', 8);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    HttpReply page = Get(target);
    // A redirect instead of a page is returned as is, with no form to submit.
    if (page.status == 302 || page.status == 303) return page.Header("location");
    if (page.status != 200) return "";
    // The page's form carries the pending request's id in a hidden field.
    const std::string marker = "name=\"request_id\" value=\"";
    size_t at = page.body.find(marker);
    if (at == std::string::npos) return "";
    at += marker.size();
    // If the closing quote is missing, find gives npos and substr takes the rest of the body.
    std::string requestId = page.body.substr(at, page.body.find('"', at) - at);
    std::string form = "request_id=" + FormEncode(requestId) +
                       "&decision=" + std::string(grant ? "grant" : "deny");
    HttpReply answer =
        Post("/oauth/authorize", form, {"Content-Type: application/x-www-form-urlencoded"});
    if (answer.status != 302 && answer.status != 303) return "";
    return answer.Header("location");
}

// Authorisation-code flow: authorise with grant, take the code from the redirect's query, exchange
// it at /oauth/token; any failed step returns empty tokens. The redirect is never followed, only
// its location read.
Tokens Sandbox::UserTokens(const std::string& scope) {
    Tokens tokens;
    const std::string redirect = "http://localhost:1965";
    std::string url = "/oauth/authorize?response_type=code&client_id=" + FormEncode(m_clientId) +
                      "&scope=" + FormEncode(scope) +
                      "&state=1&redirect_uri=" + FormEncode(redirect);
    std::string location = Authorise(url, true);
    std::string code = QueryValue(location, "code");
    if (code.empty()) return tokens;
    std::string form = "client_secret=" + FormEncode(m_clientSecret) +
                       "&client_id=" + FormEncode(m_clientId) +
                       "&grant_type=authorization_code&redirect_uri=" + FormEncode(redirect) +
                       "&code=" + FormEncode(code);
    HttpReply reply =
        Post("/oauth/token", form, {"Content-Type: application/x-www-form-urlencoded"});
    if (reply.status != 200) return tokens;
    Json json = Json::parse(reply.body, nullptr, false);
    if (!json.is_object()) return tokens;
    tokens.accessToken = json.value("access_token", "");
    tokens.refreshToken = json.value("refresh_token", "");
    tokens.scope = json.value("scope", "");
    return tokens;
}

// Client-credentials grant: no user step, and no refresh token is read; empty tokens mean the
// token call failed.
Tokens Sandbox::ApplicationTokens(const std::string& scope) {
    Tokens tokens;
    std::string form = "client_secret=" + FormEncode(m_clientSecret) +
                       "&client_id=" + FormEncode(m_clientId) +
                       "&grant_type=client_credentials&scope=" + FormEncode(scope);
    HttpReply reply =
        Post("/oauth/token", form, {"Content-Type: application/x-www-form-urlencoded", kAccept});
    if (reply.status != 200) return tokens;
    Json json = Json::parse(reply.body, nullptr, false);
    if (!json.is_object()) return tokens;
    tokens.accessToken = json.value("access_token", "");
    tokens.scope = json.value("scope", "");
    return tokens;
}

}  // namespace orvane_test
