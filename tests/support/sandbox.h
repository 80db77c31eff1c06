// The offline HMRC sandbox (tools/hmrc-sandbox) as a test fixture: one child process on an
// ephemeral port of 127.0.0.1 with a fresh state folder, plus a small libcurl client that trusts
// the sandbox's own certificate authority.
//
//   orvane_test::Sandbox sandbox({"--auto-grant"});
//   ASSERT_TRUE(sandbox.Started()) << sandbox.Log();
//   auto reply = sandbox.Get("/hello/world", {"Accept: application/vnd.hmrc.1.0+json"});
//
// Every wait is bounded: starting waits at most 20 seconds, each request at most 30 seconds,
// stopping at most 5 seconds before the child is killed.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvane_test {

// One HTTP exchange as seen by the test client.
struct HttpReply {
    bool transportOk = false;  // false: no complete HTTP reply (see curlCode and error)
    int curlCode = 0;          // the CURLcode of the transfer, 0 on success
    std::string error;         // libcurl's error text when transportOk is false
    long status = 0;           // HTTP status, 0 when none was received
    std::map<std::string, std::string> headers;  // names in lower case; last value wins
    std::string body;

    // The header's value, or "" when the reply did not carry it (name in any case).
    std::string Header(const std::string& name) const;
};

// One request as the sandbox recorded it (GET /__control/requests).
struct RecordedRequest {
    std::string method;
    std::string path;                            // decoded path, without the query
    std::string query;                           // the raw query text after '?', or ""
    std::map<std::string, std::string> params;   // decoded query parameters
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// A failure to inject (POST /__control/fail). Unset fields keep the sandbox's defaults. The
// action "lose" carries the request out (a return is filed) and then closes the connection
// without the reply.
struct FailureRule {
    std::string path = "*";           // exact path, a prefix ending in '*', or "*" for every path
    std::string method;               // "" for every method
    int status = 0;                   // > 0: answer this status with HMRC's error body for it
    std::optional<std::string> body;  // with a status: this body instead ("" for none)
    int delayMs = 0;                  // > 0: wait this long before answering (stall: mid-body)
    std::string action;               // "", "truncate", "oversize", "drop", "stall" or "lose"
    long bytes = 0;                   // truncate, stall: body bytes sent first; oversize: body size
    int times = 1;                    // how many matching requests fail; -1 for all of them
    // With a status, >= 0: a Retry-After header of this many seconds.
    int retryAfter = -1;
};

// Tokens from the token endpoint.
struct Tokens {
    std::string accessToken;
    std::string refreshToken;
    std::string scope;
};

class Sandbox {
public:
    // Starts the built sandbox with "--port 0", a fresh temporary state folder and extraArgs.
    // Check Started(); on failure Log() says why.
    explicit Sandbox(std::vector<std::string> extraArgs = {});
    // Stops the child (SIGTERM, then SIGKILL after 5 s), reaps it and removes the state folder.
    ~Sandbox();

    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // True when the child announced its port and CA file.
    bool Started() const { return m_port > 0; }
    int Port() const { return m_port; }
    // "127.0.0.1:<port>", the API host to configure in the client.
    std::string Host() const;
    // "https://127.0.0.1:<port>".
    std::string BaseUrl() const;
    // The PEM file of the sandbox's certificate authority.
    const std::string& CaFile() const { return m_caFile; }
    const std::string& StateDir() const { return m_stateDir; }
    // The client credentials and test business the sandbox accepts (its defaults unless
    // overridden through extraArgs with --client-id, --client-secret, --vrn).
    const std::string& ClientId() const { return m_clientId; }
    const std::string& ClientSecret() const { return m_clientSecret; }
    const std::string& Vrn() const { return m_vrn; }
    // Everything the sandbox wrote to stderr so far (its request log and errors).
    std::string Log() const;

    // Plain requests over TLS verified against CaFile() (and, with --cert-host, addressed to
    // that host name while connecting to 127.0.0.1). headerLines are "Name: value".
    HttpReply Get(const std::string& pathAndQuery,
                  const std::vector<std::string>& headerLines = {});
    HttpReply Post(const std::string& pathAndQuery, const std::string& body,
                   const std::vector<std::string>& headerLines = {});
    HttpReply Request(const std::string& method, const std::string& pathAndQuery,
                      const std::string& body, const std::vector<std::string>& headerLines,
                      long timeoutMs = 30000);

    // The requests received so far, control requests excluded; empty on failure.
    std::vector<RecordedRequest> Requests();
    bool ClearRequests();
    // Adds a failure rule; true when the sandbox accepted it.
    bool Fail(const FailureRule& rule);
    bool ClearFailures();
    // Makes every issued access token expired (refresh tokens stay usable).
    bool ExpireTokens();
    // How GET /oauth/authorize answers: "page", "grant" or "deny".
    bool SetAuthorizeMode(const std::string& mode);

    // Plays the user's browser on an authorisation URL (absolute, of this sandbox, or a path):
    // grants (or refuses) on the sandbox's page, or follows an automatic answer, and returns
    // the redirect target (the Location header), or "" when the sandbox sent no redirect.
    std::string Authorise(const std::string& authoriseUrl, bool grant = true);
    // Runs the whole user authorisation for scope with the redirect URI
    // "http://localhost:1965" and exchanges the code; empty tokens on failure.
    Tokens UserTokens(const std::string& scope = "read:vat write:vat");
    // A client-credentials token for scope; empty tokens on failure.
    Tokens ApplicationTokens(const std::string& scope = "hello");

private:
    HttpReply Control(const std::string& method, const std::string& path, const std::string& body);
    void Stop();

    pid_t m_pid = -1;
    int m_port = 0;
    std::string m_caFile;
    std::string m_stateDir;
    std::string m_logFile;
    std::string m_clientId;
    std::string m_clientSecret;
    std::string m_vrn;
    std::string m_certHost;  // --cert-host: the name the server certificate is issued for
};

}  // namespace orvane_test
