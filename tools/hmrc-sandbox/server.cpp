/*
 * Serves the emulated HMRC API and a control API over one httplib::Server. Every method and path
 * reaches Dispatch. When control is enabled, Dispatch sends /__control/ paths to Control. For any
 * other request it takes the raw headers, records the request, and consults the fault rules, which
 * may delay, drop or replace the reply, or lose it. Route then picks the OAuth, hello,
 * fraud-header or VAT handler. The control endpoints read and change state that the API handlers
 * use: recorded requests, fault rules, token expiry, authorise mode and VAT state. Every API
 * request ends in one stderr line unless quiet is set.
 */
#include "server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>

#include "fraud_headers.h"
#include "http_util.h"
#include "raw_capture.h"
#include "util.h"

namespace sandbox {

namespace {

// With control disabled, these paths go through Route like any other path.
const std::string kControlPrefix = "/__control/";

void SendNoSuchResource(httplib::Response& res) {
    SendError(res, 404, "MATCHING_RESOURCE_NOT_FOUND",
              "A resource with the name in the request can not be found in the API");
}

void SendInternalError(httplib::Response& res) {
    SendError(res, 500, "INTERNAL_SERVER_ERROR", "An internal server error occurred");
}

// Parses a control request's JSON body; an empty body is an empty object.
bool ControlBody(const httplib::Request& req, httplib::Response& res, nlohmann::json* json) {
    *json = req.body.empty() ? nlohmann::json::object()
                             : nlohmann::json::parse(req.body, nullptr, false);
    // A body that fails to parse is discarded. One that parses to an array, string or number is
    // refused as well.
    if (json->is_discarded() || !json->is_object()) {
        SendJson(res, 400, OrderedJson{{"error", "the body must be a JSON object"}});
        return false;
    }
    return true;
}

}  // namespace

// m_vat is given m_oauth, so m_oauth must be built first. Members are initialised in their
// declaration order in the class, not in this list's order. Faults from the config are in place
// before any request arrives.
SandboxServer::SandboxServer(const Config& config)
    : m_config(config), m_oauth(config), m_vat(config, m_oauth) {
    for (const auto& rule : config.faults) m_faults.Add(rule);
}

// Only stored, for GET /__control/config to report.
void SandboxServer::SetEndpoint(int port, const std::string& caFile) {
    m_port = port;
    m_caFile = caFile;
}

void SandboxServer::Install(httplib::Server& server) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        Dispatch(req, res);
    };
    // Every path, also one holding a decoded line break ('.' would not match it).
    const std::string any = "[\\s\\S]*";
    server.Get(any, handler);
    // The explicit Handler selects httplib's plain-handler overload for the methods that can carry
    // a body.
    server.Post(any, httplib::Server::Handler(handler));
    server.Put(any, httplib::Server::Handler(handler));
    server.Patch(any, httplib::Server::Handler(handler));
    server.Delete(any, httplib::Server::Handler(handler));
    server.Options(any, handler);
    // An exception escaping the handler is answered as an HMRC-style 500.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                    std::exception_ptr) { SendInternalError(res); });
    // Bodies over 1 MiB are refused by httplib before Dispatch runs.
    server.set_payload_max_length(1024 * 1024);
    // At most 100 requests are served on one kept-alive connection.
    server.set_keep_alive_max_count(100);
    // An idle kept-alive connection holds its worker until this runs out, and stopping the
    // server waits for every worker: a short wait keeps the stop quick.
    server.set_keep_alive_timeout(2);
    // Replies go out at once, not after the client's delayed acknowledgement.
    server.set_tcp_nodelay(true);
}

void SandboxServer::Dispatch(const httplib::Request& req, httplib::Response& res) {
    // Every HMRC reply carries these.
    res.set_header("X-CorrelationId", RandomUuid());
    res.set_header("X-Content-Type-Options", "nosniff");
    // The two headers above are set first, so control replies carry them too.
    if (m_config.control && req.path.compare(0, kControlPrefix.size(), kControlPrefix) == 0) {
        try {
            Control(req, res);
        } catch (const std::exception&) {
            SendInternalError(res);
        }
        return;
    }

    // The raw head is consumed from the connection's capture once per request. It and the record
    // are taken before any fault, so dropped and faulted requests are still recorded.
    const httplib::Headers rawHeaders = TakeRawHeaders(req);
    m_recorder.Record(req, rawHeaders);
    std::optional<FaultRule> fault = m_faults.Take(req.method, req.path);
    // The delay comes before the work for every action except stall and lose. A lose rule waits
    // after the work instead.
    if (fault && fault->delayMs > 0 && fault->action != FaultRule::Action::kStall &&
        fault->action != FaultRule::Action::kLose) {
        std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
    }
    if (fault && fault->action == FaultRule::Action::kDrop) {
        // Close the connection under the client's feet: no status line, no TLS close notice.
        if (req.ssl) shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
        // Nothing is sent; the status exists only for the log line.
        res.status = 500;
        Log(req, res, "dropped");
        return;
    }
    // A fault status replaces the reply, and Route is not called, so no handler state changes.
    if (fault && fault->status > 0) {
        res.status = fault->status;
        std::string body = fault->body ? *fault->body : HmrcErrorBodyForStatus(fault->status);
        if (!body.empty()) res.set_content(body, "application/json");
        if (fault->status == 401)
            res.set_header("WWW-Authenticate", "Bearer realm=\"HMRC API Platform\"");
        // Zero still sends "Retry-After: 0"; only a negative value omits it.
        if (fault->retryAfter >= 0)
            res.set_header("Retry-After", std::to_string(fault->retryAfter));
    } else {
        try {
            Route(req, res, rawHeaders);
        } catch (const std::exception&) {
            // Clearing drops whatever the handler set before it threw. The two standard headers
            // are then restored, with a new correlation id.
            res.headers.clear();
            res.set_header("X-CorrelationId", RandomUuid());
            res.set_header("X-Content-Type-Options", "nosniff");
            SendInternalError(res);
        }
    }
    if (fault && fault->action == FaultRule::Action::kLose) {
        // The request has taken effect (a return is filed, a token issued); only its reply is
        // lost, as when a connection breaks after the server has done the work.
        if (fault->delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(fault->delayMs));
        // Only a TLS connection has its descriptor reached here.
        if (req.ssl) shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
        Log(req, res, "reply lost");
        return;
    }
    // Actions that reach this point adjust the finished reply.
    if (fault) ApplyFaultToResponse(*fault, res);
    Log(req, res, fault ? "injected" : nullptr);
}

// HEAD is matched like GET. Paths nothing matches get HMRC's 404 body.
void SandboxServer::Route(const httplib::Request& req, httplib::Response& res,
                          const httplib::Headers& rawHeaders) {
    const std::string& path = req.path;
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (path == "/oauth/token" && req.method == "POST") return m_oauth.HandleToken(req, res);
    if (path == "/oauth/authorize" && get) return m_oauth.HandleAuthorize(req, res);
    if (path == "/oauth/authorize" && req.method == "POST") {
        return m_oauth.HandleAuthorizeDecision(req, res);
    }
    if (get && (path == "/hello/world" || path == "/hello/application" || path == "/hello/user")) {
        // Passes the part after "/hello/" (seven characters), e.g. "user".
        return Hello(req, res, path.substr(7));
    }
    if (get && path == "/test/fraud-prevention-headers/validate") {
        return ValidateFraudPreventionHeaders(req, res, rawHeaders);
    }
    // Handle returns true when the path was one of the VAT endpoints and a reply was written.
    if (m_vat.Handle(req, res)) return;
    SendNoSuchResource(res);
}

// "world" needs no token, and "application" takes any valid token. "user" first needs a user token
// (401) and then the hello scope (403). The reply is XML or JSON as AcceptedVersion reported from
// the request.
void SandboxServer::Hello(const httplib::Request& req, httplib::Response& res,
                          const std::string& which) {
    bool xml = false;
    std::string version = AcceptedVersion(req, &xml);
    if (version != "1.0" && version != "2.0") return SendAcceptHeaderInvalid(res);
    std::string message = "Hello World";
    if (which != "world") {
        TokenInfo token;
        if (!m_oauth.RequireToken(req, res, &token)) return;
        if (which == "user") {
            if (token.kind != TokenKind::kUser) {
                SendError(res, 401, "INVALID_CREDENTIALS",
                          "Invalid Authentication information provided");
                res.set_header("WWW-Authenticate", "Bearer realm=\"HMRC API Platform\"");
                return;
            }
            if (!token.HasScope("hello")) {
                return SendError(res, 403, "INVALID_SCOPE",
                                 "Can not access the required resource. Ensure this token has all "
                                 "the required scopes.");
            }
        }
        message = which == "user" ? "Hello User" : "Hello Application";
    }
    if (xml) {
        res.status = 200;
        res.set_content("<message>" + message + "</message>", "application/xml");
        return;
    }
    SendJson(res, 200, OrderedJson{{"message", message}});
}

// Accepts only version 1.0 and any valid token, user or application. The header check runs on the
// raw headers, so undecoded and empty values are judged as sent.
void SandboxServer::ValidateFraudPreventionHeaders(const httplib::Request& req,
                                                   httplib::Response& res,
                                                   const httplib::Headers& rawHeaders) {
    if (AcceptedVersion(req) != "1.0") return SendAcceptHeaderInvalid(res);
    TokenInfo token;
    if (!m_oauth.RequireToken(req, res, &token)) return;
    SendJson(res, 200, ValidateFraudHeaders(rawHeaders));
}

// Dispatches on the remainder after the prefix, e.g. "fail", together with the method. Unknown
// combinations get a plain JSON 404 rather than an HMRC error body.
void SandboxServer::Control(const httplib::Request& req, httplib::Response& res) {
    const std::string what = req.path.substr(kControlPrefix.size());
    const std::string& method = req.method;
    nlohmann::json body;
    if (what == "config" && method == "GET") {
        OrderedJson config;
        config["clientId"] = m_config.clientId;
        config["clientSecret"] = m_config.clientSecret;
        config["vrn"] = m_config.vrn;
        config["registrationDate"] = FormatIsoDate(m_config.registration);
        // m_port may be written by SetEndpoint from another thread, hence the atomic load.
        config["port"] = m_port.load();
        config["caFile"] = m_caFile;
        return SendJson(res, 200, config);
    }
    if (what == "requests" && method == "GET") {
        res.status = 200;
        res.set_content(m_recorder.All(), "application/json");
        return;
    }
    if (what == "requests" && method == "DELETE") {
        m_recorder.Clear();
        return SendJson(res, 200, OrderedJson{{"cleared", true}});
    }
    if (what == "fail" && method == "POST") {
        if (!ControlBody(req, res, &body)) return;
        FaultRule rule;
        std::string error;
        if (!ParseFaultRule(body, &rule, &error)) {
            return SendJson(res, 400, OrderedJson{{"error", error}});
        }
        m_faults.Add(rule);
        return SendJson(res, 200, OrderedJson{{"added", FaultRuleToJson(rule)}});
    }
    if (what == "fail" && method == "GET") {
        res.status = 200;
        res.set_content(m_faults.ToJson().dump(), "application/json");
        return;
    }
    if (what == "fail" && method == "DELETE") {
        m_faults.Clear();
        return SendJson(res, 200, OrderedJson{{"cleared", true}});
    }
    if (what == "expire-tokens" && method == "POST") {
        m_oauth.ExpireAccessTokens();
        return SendJson(res, 200, OrderedJson{{"expired", true}});
    }
    if (what == "authorize" && method == "POST") {
        if (!ControlBody(req, res, &body)) return;
        // A missing or non-string-free mode falls back to an empty string, which SetAuthorizeMode
        // refuses.
        std::string mode = body.value("mode", std::string());
        if (!m_oauth.SetAuthorizeMode(mode)) {
            return SendJson(res, 400, OrderedJson{{"error", "mode must be page, grant or deny"}});
        }
        return SendJson(res, 200, OrderedJson{{"mode", mode}});
    }
    // Reports the VAT handler's state for inspection.
    if (what == "state" && method == "GET") return SendJson(res, 200, m_vat.StateJson());
    SendJson(res, 404, OrderedJson{{"error", "no such control endpoint"}});
}

void SandboxServer::Log(const httplib::Request& req, const httplib::Response& res,
                        const char* note) const {
    if (m_config.quiet) return;
    // What the client sent may hold control characters; the log keeps one line per request.
    auto printable = [](std::string text) {
        for (char& c : text) {
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
                c = '?';
        }
        return text;
    };
    std::string scenario = printable(req.get_header_value("Gov-Test-Scenario"));
    // One line: time, method, path, "->" and status, then " scenario=X" when the test scenario
    // header is set and the note when given.
    fprintf(stderr, "%s %s %s -> %d%s%s%s%s\n", NowIsoMillis().c_str(),
            printable(req.method).c_str(), printable(req.path).c_str(), res.status,
            scenario.empty() ? "" : " scenario=", scenario.c_str(), note ? " " : "",
            note ? note : "");
}

}  // namespace sandbox
