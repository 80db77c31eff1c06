// The HTTPS transport of Interface on libcurl. One easy handle lives for the process, so the
// TLS connection to the API host is kept and reused between GET requests (a POST goes out on a
// connection of its own, which is kept after it). libcurl performs a whole
// exchange at once; the steps of a request (send, receive the status, read the body) report the
// part of that exchange that failed, under the names the messages have always used.
#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <thread>

#include "hmrc/advice.h"
#include "hmrc/api_contract.h"
#include "hmrc/interface.h"
#include "hmrc/json_scan.h"
#include "mox/error.h"
#include "mox/text.h"
#include "report/app_log.h"
#include "report/user_interface.h"
#include "settings/install.h"

namespace orvane {

namespace {

// No reply of this API comes near this; a larger one is cut off while it arrives so that a
// broken or hostile peer cannot fill memory.
constexpr std::size_t kBodyHardCap = 16u * 1024u * 1024u;

// Where in the exchange a transfer failed.
enum class Failure {
    None,
    Send,        // nothing came back: connect, TLS, sending
    Receive,     // the request went out, no complete header block came back
    StatusLine,  // the reply's status line could not be read
    Body,        // the header block arrived, the body did not
    BodyStore,   // the body could not be kept (memory)
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// The name of a header line "Name: value", empty when there is no colon.
std::string_view HeaderName(std::string_view line) {
    std::size_t colon = line.find(':');
    return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

bool ReadWholeFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

struct Interface::Transport {
    using Clock = std::chrono::steady_clock;

    CURL* easy = nullptr;
    // Drives the easy handle; keeps the connection between requests.
    CURLM* multi = nullptr;
    std::string baseUrl;      // "https://host[:port]": present once connected
    std::string caFile;       // the installation's extra trusted roots (CAFile), when one is set
    std::string systemRoots;  // the system's trusted roots, when not libcurl's own default
    char errorText[CURL_ERROR_SIZE] = {};
    long replyTimeout = 30;  // seconds without a byte from the peer that end an exchange

    // The current request.
    bool open = false;
    std::string verb;
    std::string path;
    curl_slist* headers = nullptr;
    bool hasAccept = false;
    bool hasContentType = false;

    // What the last exchange brought back.
    CURLcode result = CURLE_OK;
    Failure failure = Failure::None;
    std::string rawHeaders;
    bool headersComplete = false;
    bool interim = false;  // the current header block is a 1xx reply
    std::string body;
    bool bodyOverflow = false;
    std::size_t announcedSize = 0;  // the length a body cut off at the hard cap announced
    long newConnections = -1;       // none yet

    // The wait of the current exchange, as the user interface sees it.
    Clock::time_point waitStart;
    Clock::time_point lastTold;
    bool told = false;       // the user interface heard of this wait
    bool filing = false;     // a body that must not be given up once it is on its way
    bool cancelled = false;  // the user gave the exchange up

    ~Transport() {
        curl_slist_free_all(headers);
        if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
        if (easy != nullptr) curl_easy_cleanup(easy);
        if (multi != nullptr) curl_multi_cleanup(multi);
    }

    void DropRequest() {
        open = false;
        curl_slist_free_all(headers);
        headers = nullptr;
        hasAccept = false;
        hasContentType = false;
    }

    // The cause of a failure in words: libcurl's text for the code and, when it has one, its
    // account of what happened.
    std::string Cause(CURLcode code) const {
        std::string cause = curl_easy_strerror(code);
        std::string detail = errorText;
        while (!detail.empty() &&
               (detail.back() == '\n' || detail.back() == '.' || detail.back() == ' '))
            detail.pop_back();
        if (!detail.empty() && detail != cause) cause += ": " + detail;
        // libcurl names the file it could not use; the user needs to know what provides it.
        if (code == CURLE_SSL_CACERT_BADFILE && access(SystemRoots().c_str(), R_OK) != 0)
            cause +=
                " (the system's root certificates are missing: install the ca-certificates "
                "package)";
        return cause;
    }

    std::string SystemRoots() const {
        if (!systemRoots.empty()) return systemRoots;
        const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
        return info->cainfo != nullptr ? info->cainfo : "/etc/ssl/certs/ca-certificates.crt";
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transport*>(user);
        std::size_t n = size * count;
        std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            // A new reply begins (after a 1xx): its headers replace what came before.
            t->rawHeaders.clear();
            t->headersComplete = false;
            std::size_t blank = line.find(' ');
            t->interim = blank != std::string_view::npos && blank + 1 < line.size() &&
                         line[blank + 1] == '1';
        }
        t->rawHeaders.append(line);
        if ((line == "\r\n" || line == "\n") && !t->interim) t->headersComplete = true;
        return n;
    }

    // libcurl's transfer-info callback: tells the user interface what the exchange waits for,
    // about ten times a second, and gives it up when the user cancels. A filing can be given up
    // only until its body starts to go out: after that HMRC may have it, and a cancelled
    // request would leave the user not knowing whether the return was filed.
    static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
        auto* t = static_cast<Transport*>(user);
        if (t->cancelled) return 1;  // libcurl's closing update after the abort
        const Clock::time_point now = Clock::now();
        const bool cancellable = !t->filing || sent == 0;
        if (t->told && cancellable && now - t->lastTold < std::chrono::milliseconds(80)) return 0;
        t->told = true;
        t->lastTold = now;
        WaitProgress progress;
        progress.what = cancellable ? WaitStep::Current() : WaitStep::CurrentWhileSending();
        progress.elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - t->waitStart);
        progress.cancellable = cancellable;
        if (Waiting(progress) == WaitAnswer::Cancel && cancellable) {
            t->cancelled = true;
            return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
        }
        return 0;
    }

    // Waits out a server's Retry-After in short ticks, telling the wait seam; false when the
    // user cancelled (the transfer then reads as cancelled).
    bool WaitBeforeRetry(std::chrono::milliseconds pause) {
        const Clock::time_point start = Clock::now();
        bool shown = false;
        for (Clock::time_point now = start; now - start < pause; now = Clock::now()) {
            WaitProgress progress;
            progress.what = WaitStep::Current();
            progress.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start);
            shown = true;
            if (Waiting(progress) == WaitAnswer::Cancel) {
                cancelled = true;
                WaitEnded();
                return false;
            }
            std::this_thread::sleep_for(
                std::min<Clock::duration>(std::chrono::milliseconds(100), pause - (now - start)));
        }
        if (shown) WaitEnded();
        return true;
    }

    // curl_easy_perform on the transport's own multi handle, which wakes at least every 100 ms
    // so the progress callback runs even while nothing arrives. The connection stays in the
    // multi handle's cache for the next request.
    CURLcode Perform() {
        waitStart = Clock::now();
        told = false;
        cancelled = false;
        CURLcode result = CURLE_OK;
        if (multi == nullptr) {
            multi = curl_multi_init();
            if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
            // The multi handle's cache holds the connections, so its limit is the one that
            // counts: only the latest is kept (see the easy handle's own limit).
            curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
        }
        CURLMcode code = curl_multi_add_handle(multi, easy);
        for (bool done = false; code == CURLM_OK && !done;) {
            int running = 0;
            code = curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                    result = message->data.result;
                    done = true;
                }
            }
            if (code == CURLM_OK && !done) code = curl_multi_poll(multi, nullptr, 0, 100, nullptr);
        }
        if (code != CURLM_OK)
            result =
                code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_BAD_FUNCTION_ARGUMENT;
        curl_multi_remove_handle(multi, easy);
        if (told) WaitEnded();
        return result;
    }

    static size_t OnBody(char* data, size_t size, size_t count, void* user) {
        auto* t = static_cast<Transport*>(user);
        std::size_t n = size * count;
        if (t->body.size() + n > kBodyHardCap) {
            t->bodyOverflow = true;
            return 0;  // ends the transfer
        }
        t->body.append(data, n);
        return n;
    }
};

Interface::Interface(Settings& settings)
    : m_settings(settings), m_transport(std::make_unique<Transport>()) {}

Interface::~Interface() = default;

Interface& GlobalInterface() {
    static Interface client(GlobalSettings());
    return client;
}

void Interface::Report(std::string_view text) {
    LogLine(text);
    ShowMessage(text, true);
}

void Interface::LogDetail(std::string_view text) {
    if (UsingSandbox || FullLogging) LogLine(text);
}

void Interface::ReportPlatformError(unsigned code, const char* call, const std::string& cause) {
    std::snprintf(m_message, sizeof m_message, "Error %u in %s, %s.", code, call, cause.c_str());
    Report(m_message);
}

bool Interface::ReusedConnection() const { return m_transport->newConnections == 0; }

std::string Interface::TransportFailure() const {
    const Transport& t = *m_transport;
    if (t.result == CURLE_OK || t.cancelled || t.bodyOverflow || t.failure == Failure::BodyStore)
        return {};
    if (t.failure == Failure::Body) {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status < 200 || status > 299) return {};  // HMRC's own answer, cut short
    }
    return t.Cause(t.result);
}

bool Interface::IsInitialised() const { return !m_transport->baseUrl.empty(); }

bool Interface::Initialise() {
    Transport& t = *m_transport;
    if (!t.baseUrl.empty()) return true;
    LogLine("Interface::Initialise");

    const char* host = m_settings.URL;
    if (static_cast<unsigned char>(host[0]) <= 0x20) {
        Report("User Settings (URL) for HMRC Access are incomplete");
        return false;
    }

    if (t.easy == nullptr) {
        LogDetail("\tInit WinHttp API");
        static const CURLcode globalInit = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (globalInit != CURLE_OK) {
            ReportPlatformError(globalInit, "WinHttpOpen", curl_easy_strerror(globalInit));
            return false;
        }
        const std::string& caFile = Installation().CAFile;
        if (!caFile.empty()) {
            std::string extra;
            if (!ReadWholeFile(caFile, extra) || extra.empty()) {
                ReportPlatformError(CURLE_SSL_CACERT_BADFILE, "WinHttpOpen",
                                    std::string(curl_easy_strerror(CURLE_SSL_CACERT_BADFILE)) +
                                        ": cannot read CA file " + caFile);
                return false;
            }
        }
        CURL* easy = curl_easy_init();
        if (easy == nullptr) {
            ReportPlatformError(CURLE_FAILED_INIT, "WinHttpOpen",
                                curl_easy_strerror(CURLE_FAILED_INIT));
            return false;
        }
        t.easy = easy;
        t.caFile = caFile;
        curl_easy_setopt(easy, CURLOPT_USERAGENT, "Orvane");
        curl_easy_setopt(easy, CURLOPT_PROXY, "");  // direct access, whatever the environment says
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        // One connection is kept, the latest: a POST's own connection replaces the one before
        // rather than leaving it to go stale beside it.
        curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, 60L);
        // A peer that stops sending ends the exchange, as a receive timeout would: waiting for
        // the reply to begin counts as much as a reply that hangs halfway.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, t.replyTimeout);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorText);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transport::OnHeader);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transport::OnBody);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Transport::OnProgress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        if (t.caFile.empty() && !t.systemRoots.empty()) {
            curl_easy_setopt(easy, CURLOPT_CAINFO, t.systemRoots.c_str());
        } else if (!t.caFile.empty()) {
            // The installation's roots are trusted in addition to the system's: CAINFO names
            // the extra file and the system's roots are found through the hashed folder, looked
            // up only when a chain needs them. (One blob of both would make every new
            // connection parse the whole system bundle.)
            const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
            const char* systemRoots = info->capath != nullptr ? info->capath : "/etc/ssl/certs";
            curl_easy_setopt(easy, CURLOPT_CAINFO, t.caFile.c_str());
            curl_easy_setopt(easy, CURLOPT_CAPATH, systemRoots);
        }
    }

    std::snprintf(m_message, sizeof m_message, "\tInit WinHttp Connect to <%s>", host);
    LogLine(m_message);

    // The setting is a host name, optionally with ":port"; anything that would make it a
    // different URL (a path, credentials, blanks) is refused rather than sent somewhere else.
    std::string_view hostText(host);
    bool plain = hostText.find_first_of("/?#@\\") == std::string_view::npos;
    for (unsigned char c : hostText) plain = plain && c > 0x20 && c < 0x7F;
    CURLU* url = curl_url();
    CURLUcode parsed = CURLUE_MALFORMED_INPUT;
    if (plain && url != nullptr)
        parsed =
            curl_url_set(url, CURLUPART_URL, ("https://" + std::string(hostText) + "/").c_str(), 0);
    curl_url_cleanup(url);
    if (!plain || parsed != CURLUE_OK) {
        std::string cause = curl_easy_strerror(CURLE_URL_MALFORMAT);
        cause += ": \"" + std::string(hostText) + "\" is not a host name";
        if (plain) cause += std::string(" (") + curl_url_strerror(parsed) + ")";
        ReportPlatformError(CURLE_URL_MALFORMAT, "WinHttpConnect", cause);
        return false;
    }
    t.baseUrl = "https://" + std::string(hostText);
    return true;
}

bool Interface::CreateRequest(const char* verb, const char* path) {
    Transport& t = *m_transport;
    std::string detail = "Create ";
    detail.append(verb ? verb : "").append(" ").append(path ? path : "");
    LogDetail(detail);

    CloseRequest();
    m_sensitive = false;
    if (t.baseUrl.empty()) {
        ReportPlatformError(CURLE_FAILED_INIT, "WinHttpOpenRequest",
                            "the client is not initialised");
        return false;
    }
    std::string_view verbText(verb ? verb : "");
    bool verbOk = !verbText.empty();
    for (char c : verbText) verbOk = verbOk && c >= 'A' && c <= 'Z';
    std::string_view pathText(path ? path : "");
    bool pathOk = pathText.starts_with('/');
    for (unsigned char c : pathText) pathOk = pathOk && c > 0x20 && c < 0x7F;
    if (!verbOk || !pathOk) {
        ReportPlatformError(
            CURLE_URL_MALFORMAT, "WinHttpOpenRequest",
            std::string(curl_easy_strerror(CURLE_URL_MALFORMAT)) + ": bad verb or path");
        return false;
    }
    t.verb = verbText;
    t.path = pathText;
    t.open = true;
    // Until this request goes out, no failure of an earlier one speaks for it.
    t.result = CURLE_OK;
    t.failure = Failure::None;
    return true;
}

bool Interface::AddHeader(const char* label, const char* header) {
    return AddHeaderShown(label, header, header ? header : "");
}

bool Interface::AddHeaderShown(const char* label, const char* header, std::string_view shown) {
    Transport& t = *m_transport;
    std::string detail = label ? label : "";
    detail.append(shown);
    LogDetail(detail);

    std::string_view line(header ? header : "");
    std::string_view name = HeaderName(line);
    bool clean = !name.empty();
    for (unsigned char c : line) clean = clean && (c >= 0x20 || c == '\t') && c != 0x7F;
    if (!t.open || !clean) {
        ReportPlatformError(
            CURLE_BAD_FUNCTION_ARGUMENT, "WinHttpAddRequestHeaders",
            t.open ? "the header line is not one \"Name: value\" line" : "no request is open");
        CloseRequest();
        return false;
    }
    // libcurl reads "Name:" with nothing behind it as "leave this header out"; "Name;" is how
    // it sends a header whose value is empty.
    std::string value(line.substr(name.size() + 1));
    std::string entry(line);
    if (value.find_first_not_of(" \t") == std::string::npos) entry = std::string(name) + ";";
    curl_slist* list = curl_slist_append(t.headers, entry.c_str());
    if (list == nullptr) {
        ReportPlatformError(CURLE_OUT_OF_MEMORY, "WinHttpAddRequestHeaders",
                            curl_easy_strerror(CURLE_OUT_OF_MEMORY));
        CloseRequest();
        return false;
    }
    t.headers = list;
    if (strncasecmp(name.data(), "Accept", name.size()) == 0 && name.size() == 6)
        t.hasAccept = true;
    if (strncasecmp(name.data(), "Content-Type", name.size()) == 0 && name.size() == 12)
        t.hasContentType = true;
    return true;
}

bool Interface::AddAuthorization() {
    std::string header = hmrc_api::kBearerPrefix;
    header += m_settings.AccessToken;
    std::string shown = hmrc_api::kBearerPrefix + MaskSecret(m_settings.AccessToken);
    return AddHeaderShown(hmrc_api::kBearerLabel, header.c_str(), shown);
}

bool Interface::SendRequest(const char* body, bool sensitive) {
    Transport& t = *m_transport;
    m_sensitive = sensitive;
    std::string detail = "Send Request ";
    if (body != nullptr && !sensitive) detail += body;
    LogDetail(detail);

    if (!t.open) {
        ReportPlatformError(CURLE_BAD_FUNCTION_ARGUMENT, "WinHttpSendRequest",
                            "no request is open");
        return false;
    }
    // Only the caller's headers go out: libcurl's own Accept, Expect and form content type
    // are switched off.
    for (const char* off : {"Expect:", "Accept:", "Content-Type:"}) {
        if ((std::string_view(off) == "Accept:" && t.hasAccept) ||
            (std::string_view(off) == "Content-Type:" && t.hasContentType))
            continue;
        curl_slist* list = curl_slist_append(t.headers, off);
        if (list == nullptr) {
            ReportPlatformError(CURLE_OUT_OF_MEMORY, "WinHttpSendRequest",
                                curl_easy_strerror(CURLE_OUT_OF_MEMORY));
            CloseRequest();
            return false;
        }
        t.headers = list;
    }

    CURL* easy = t.easy;
    std::string url = t.baseUrl + t.path;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headers);
    const char* data = body != nullptr ? body : "";
    // When a kept connection turns out closed before any byte of the reply, libcurl sends the
    // request once more on a new one. For a GET that is harmless; a POST may already have
    // been acted on (a return filed, a single-use refresh token spent), so every other verb
    // goes out on a connection of its own, which libcurl never retries.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, t.verb == "GET" ? 0L : 1L);
    if (t.verb == "GET") {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(std::strlen(data)));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t.verb == "POST" ? nullptr : t.verb.c_str());
    }

    auto perform = [&t, body, sensitive] {
        t.rawHeaders.clear();
        t.headersComplete = false;
        t.interim = false;
        t.body.clear();
        t.bodyOverflow = false;
        t.announcedSize = 0;
        t.errorText[0] = '\0';
        t.failure = Failure::None;
        t.filing = body != nullptr && !sensitive;
        t.result = t.Perform();
    };
    perform();
    // A download turned away for load (429) or maintenance (503) is asked once more after the
    // server's Retry-After; a submission never is, as it may have been filed. The wait is told
    // to the user like any other and can be cancelled.
    long refused = 0;
    if (t.verb == "GET" && t.result == CURLE_OK && !t.cancelled &&
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &refused) == CURLE_OK &&
        (refused == 429 || refused == 503)) {
        const int wait = RetryWaitSeconds(t.rawHeaders);
        char line[96];
        std::snprintf(line, sizeof line, "\tStatus %ld, asking again in %d s", refused, wait);
        LogLine(line);
        if (t.WaitBeforeRetry(std::chrono::seconds(wait))) perform();
    }
    t.newConnections = 0;
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &t.newConnections);
    // The body pointer belongs to the caller: libcurl must not keep it past this call.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);

    if (t.cancelled) {
        Report(kCancelledText);
        CloseRequest();
        return false;
    }
    if (t.result != CURLE_OK) {
        long requestSize = 0;
        curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestSize);
        if (t.bodyOverflow) {
            t.failure = Failure::None;  // GetResponseData refuses it as too long
            curl_off_t length = -1;
            if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
                length > 0)
                t.announcedSize = static_cast<std::size_t>(length);
        } else if (t.headersComplete) {
            t.failure = (t.result == CURLE_WRITE_ERROR || t.result == CURLE_OUT_OF_MEMORY)
                            ? Failure::BodyStore
                            : Failure::Body;
        } else if (t.result == CURLE_WEIRD_SERVER_REPLY) {
            t.failure = Failure::StatusLine;
        } else if (requestSize > 0 || !t.rawHeaders.empty()) {
            t.failure = Failure::Receive;
        } else {
            ReportPlatformError(t.result, "WinHttpSendRequest", t.Cause(t.result));
            CloseRequest();
            return false;
        }
    }
    if (m_settings.AccessTokenTime != 0) {
        m_settings.AccessTokenTime = 0;
        m_settings.Changed = true;
    }
    return true;
}

bool Interface::GetRequestStatus() {
    Transport& t = *m_transport;
    LogDetail("Interface::GetRequestStatus");
    m_statusCode = 0;  // until a status line arrives: no reply at all
    if (!t.open) {
        ReportPlatformError(CURLE_BAD_FUNCTION_ARGUMENT, "WinHttpReceiveResponse",
                            "no request is open");
        return false;
    }
    if (t.failure == Failure::Receive) {
        ReportPlatformError(t.result, "WinHttpReceiveResponse", t.Cause(t.result));
        CloseRequest();
        return false;
    }
    long status = 0;
    if (t.failure == Failure::StatusLine ||
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0) {
        CURLcode code = t.failure == Failure::StatusLine ? t.result : CURLE_WEIRD_SERVER_REPLY;
        ReportPlatformError(code, "WINHTTP_QUERY_STATUS_CODE", t.Cause(code));
        CloseRequest();
        return false;
    }
    m_statusCode = static_cast<std::int32_t>(status);
    std::string_view raw(t.rawHeaders.c_str());  // stops at the first zero, as the copy does
    m_responseHeaders = raw.empty() ? std::string("NoResponseHeaders") : std::string(raw);

    if (m_statusCode == hmrc_api::kStatusOk || m_statusCode == hmrc_api::kStatusCreated) {
        char correlation[40] = {};
        if (GetHeaderValue(hmrc_api::kCorrelationIdHeader, correlation)) {
            std::snprintf(m_message, sizeof m_message, "%s = <%s>", hmrc_api::kCorrelationIdHeader,
                          correlation);
        } else {
            std::snprintf(m_message, sizeof m_message, "%s NOT Recvd",
                          hmrc_api::kCorrelationIdHeader);
        }
        LogLine(m_message);
        return true;
    }

    // The error body, when it can be read, says what went wrong; an unreadable one counts as empty.
    std::string body;
    if (GetResponseData()) body = ResponseBuffer();
    // A longer text is cut to the 511 characters of the message field.
    // A token reply's body may carry tokens: only HMRC's own error details are quoted from it.
    const bool quote = !m_sensitive || m_statusCode == 400 || m_statusCode == 403;
    mox_text_copy(m_message, StatusText(m_statusCode, quote ? std::string_view(body) : ""));
    std::string text = m_message;
    LogLine(text);
    if (m_statusCode != 404) {
        // A token reply gets no box of its own: its advice joins the box that asks for a new
        // authorisation.
        std::string advice = AdviceForReply(m_statusCode, quote ? std::string_view(body) : "");
        // A duplicate submission is explained by the submission itself, figures and all.
        if (m_sensitive || (t.verb == "POST" && IsDuplicateSubmission(body))) {
            ShowMessage(text, true);
            NoteTokenAdvice(m_sensitive ? std::move(advice) : std::string());
        } else {
            ShowErrorWithAdvice(text, advice);
        }
    }
    if (!body.empty() && !m_sensitive) LogLine(body);
    CloseRequest();
    return false;
}

std::string StatusText(std::int32_t status, std::string_view body) {
    char head[128];
    std::string text;
    switch (status) {
        case 301:
        case 308:
            std::snprintf(head, sizeof head, "\tStatus Code %d = UNEXPECTED Permanent ReDirect",
                          status);
            text = head;
            break;
        case 302:
        case 303:
        case 307:
            std::snprintf(head, sizeof head, "\tStatus Code %d = UNEXPECTED Temporary ReDirect",
                          status);
            text = head;
            break;
        case 400: {
            std::snprintf(head, sizeof head, "\tERROR %d = ", status);
            text = head;
            std::string_view detail;
            if (ScanJsonValue(body, hmrc_api::kErrorDescriptionKey, detail) ||
                ScanJsonValue(body, hmrc_api::kMessageKey, detail)) {
                text.append(detail);
            } else {
                text.append(body);
            }
            break;
        }
        case 401:
            std::snprintf(head, sizeof head,
                          "\tStatus Code %d = Authentication Failure (re-authorise required)",
                          status);
            text = head;
            break;
        case 403: {
            std::snprintf(head, sizeof head, "\tError %d", status);
            text = head;
            std::size_t start = 0;
            std::size_t errors = body.find(hmrc_api::kErrorsKey);
            if (errors != std::string_view::npos)
                start = errors + std::strlen(hmrc_api::kErrorsKey);
            JsonValueMatch code;
            std::size_t messageStart = 0;
            if (ScanJsonValue(body, start, hmrc_api::kCodeKey, code)) {
                text.append(", ").append(code.Value);
                messageStart = code.EndOffset();
            }
            JsonValueMatch message;
            if (ScanJsonValue(body, messageStart, hmrc_api::kMessageKey, message)) {
                text.append(", ").append(message.Value);
            }
            break;
        }
        case 404:
            text = "\tNo Data Available (this is ok to ignore)";
            break;
        case 503:
            std::snprintf(head, sizeof head,
                          "\tError %d = Service Unavailable (Scheduled Maintenance)", status);
            text = head;
            break;
        case 504:
            std::snprintf(head, sizeof head, "\tError %d = Timeout (Comms Error, Retry Later)",
                          status);
            text = head;
            break;
        default:
            std::snprintf(head, sizeof head, "\tUNEXPECTED ERROR %d, ", status);
            text = head;
            text.append(body);
            break;
    }
    return text;
}

bool Interface::GetHeaderValue(const char* name, char* value, std::size_t size) {
    std::string_view wanted(name ? name : "");
    std::string_view headers(m_responseHeaders);
    // Header names are matched whatever their case (HMRC sends "X-CorrelationId" and
    // "Receipt-ID"), and only as the name at the start of a header line.
    std::size_t lineStart = 0;
    while (!wanted.empty() && lineStart < headers.size()) {
        std::size_t lineEnd = headers.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = headers.size();
        std::string_view line = headers.substr(lineStart, lineEnd - lineStart);
        if (StartsWithNoCase(line, wanted) && line.size() > wanted.size() &&
            (line[wanted.size()] == ':' || line[wanted.size()] == ' ')) {
            std::size_t pos = wanted.size();
            while (pos < line.size() && (line[pos] == ':' || line[pos] == ' ')) ++pos;
            std::size_t end = pos;
            while (end < line.size() && static_cast<unsigned char>(line[end]) > 0x20 &&
                   static_cast<unsigned char>(line[end]) < 0x80)
                ++end;
            mox_text_copy(value, size, line.substr(pos, end - pos));
            return true;
        }
        lineStart = lineEnd + 2;
    }
    LogLine(std::string(wanted) + "Header Not Found");
    if (value != nullptr && size > 0) value[0] = '\0';
    return false;
}

char* Interface::ResponseBuffer() {
    if (!m_responseBuffer) {
        m_responseBuffer.reset(
            new (std::nothrow) char[static_cast<std::size_t>(m_responseCapacity)]);
        if (!m_responseBuffer) mox_fatal_from(MOX_STS_NOT_ENOUGH_MEMORY, "ResponseBuffer");
        std::memset(m_responseBuffer.get(), 0, static_cast<std::size_t>(m_responseCapacity));
    }
    return m_responseBuffer.get();
}

bool Interface::GetResponseData() {
    Transport& t = *m_transport;
    LogDetail("Interface::GetResponseData");
    char* buffer = ResponseBuffer();
    std::memset(buffer, 0, static_cast<std::size_t>(m_responseCapacity));

    if (!t.open) {
        ReportPlatformError(CURLE_BAD_FUNCTION_ARGUMENT, "WinHttpQueryDataAvailable",
                            "no request is open");
        return false;
    }
    if (t.failure == Failure::Body || t.failure == Failure::BodyStore) {
        ReportPlatformError(
            t.result, t.failure == Failure::Body ? "WinHttpQueryDataAvailable" : "WinHttpReadData",
            t.Cause(t.result));
        CloseRequest();
        return false;
    }
    // The whole body is at hand at once: it is "available" in one piece. One cut off at the
    // hard cap counts with the length it announced, so the message tells the real size.
    const std::size_t read = 0;
    std::size_t available = t.body.size();
    if (t.bodyOverflow && t.announcedSize > available) available = t.announcedSize;
    if (available > static_cast<std::size_t>(INT32_MAX)) available = INT32_MAX;
    if (available > 0) {
        if (t.bodyOverflow || read + available > static_cast<std::size_t>(m_responseLimit)) {
            std::snprintf(m_message, sizeof m_message,
                          "Response too long, %d+%d is gtr than %d, RETRY", static_cast<int>(read),
                          static_cast<int>(available), m_responseLimit);
            Report(m_message);
            CloseRequest();
            m_responseLimit += 2000;
            m_responseCapacity += 2048;
            m_responseBuffer.reset();
            return false;
        }
        std::memcpy(buffer + read, t.body.data(), t.body.size());
    }
    if (!m_sensitive) LogDetail(std::string("\tData Response") + buffer);
    return true;
}

std::vector<std::string> Interface::RequestHeaders() const {
    std::vector<std::string> lines;
    if (!m_transport->open) return lines;
    for (const curl_slist* item = m_transport->headers; item != nullptr; item = item->next) {
        std::string line = item->data;
        if (!line.empty() && line.back() == ':') continue;  // one of libcurl's own, switched off
        if (!line.empty() && line.back() == ';') line.replace(line.size() - 1, 1, ": ");
        lines.push_back(line);
    }
    return lines;
}

void Interface::SetReplyTimeout(int seconds) {
    Transport& t = *m_transport;
    t.replyTimeout = seconds < 1 ? 1 : seconds;
    if (t.easy != nullptr) curl_easy_setopt(t.easy, CURLOPT_LOW_SPEED_TIME, t.replyTimeout);
}

int Interface::ReplyTimeout() const { return static_cast<int>(m_transport->replyTimeout); }

void Interface::SetSystemRoots(const std::string& file) { m_transport->systemRoots = file; }

void Interface::CloseRequest() {
    Transport& t = *m_transport;
    t.DropRequest();
    // What the peer sent may hold tokens: it is not kept beyond the request.
    t.body.clear();
    t.body.shrink_to_fit();
}

}  // namespace orvane
