// OAuth 2.0 as HMRC's sandbox speaks it: the authorisation page, the token endpoint, and the
// bearer-token check every protected endpoint makes.
#pragma once

#include <httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "config.h"

namespace sandbox {

enum class TokenKind { kApplication, kUser };

// What an access token stands for.
struct TokenInfo {
    TokenKind kind = TokenKind::kApplication;
    std::string clientId;
    std::string scope;  // space-separated
    std::string vrn;    // the business a user token was granted for; empty for applications

    bool HasScope(const std::string& wanted) const;
};

class OAuthService {
public:
    // config must outlive the service.
    explicit OAuthService(const Config& config);

    // GET /oauth/authorize: the grant page, or an immediate redirect in "grant"/"deny" mode;
    // a bad request is answered with a 400 page, never redirected.
    void HandleAuthorize(const httplib::Request& req, httplib::Response& res);
    // POST /oauth/authorize: the grant page's answer (request_id, decision=grant|deny).
    void HandleAuthorizeDecision(const httplib::Request& req, httplib::Response& res);
    // POST /oauth/token: authorization_code, refresh_token and client_credentials grants.
    void HandleToken(const httplib::Request& req, httplib::Response& res);

    enum class Auth { kOk, kMissing, kInvalid };
    // Checks the request's bearer token; kOk fills info.
    Auth Authenticate(const httplib::Request& req, TokenInfo* info) const;
    // Checks the bearer token and answers 401 as HMRC does when it is missing or invalid.
    bool RequireToken(const httplib::Request& req, httplib::Response& res, TokenInfo* info) const;

    // Makes every access token issued so far expired (refresh tokens stay valid).
    void ExpireAccessTokens();
    // "page", "grant" or "deny"; false for another mode.
    bool SetAuthorizeMode(const std::string& mode);

private:
    using Clock = std::chrono::steady_clock;

    struct Pending {  // an authorisation request waiting on the grant page
        std::string clientId, redirectUri, scope, state, codeChallenge;
        bool hasState = false;
        Clock::time_point expires;
    };
    struct Code {
        std::string clientId, redirectUri, scope, codeChallenge, vrn;
        Clock::time_point expires;
    };
    struct Access {
        TokenInfo info;
        Clock::time_point expires;
    };
    struct Refresh {
        std::string clientId, scope, vrn, accessToken;
        std::chrono::system_clock::time_point authorisedUntil;  // 18 months after the grant
    };

    void RedirectWithCode(httplib::Response& res, const Pending& pending, int status);
    void RedirectDenied(httplib::Response& res, const Pending& pending, int status);
    // Issues an access token (and a refresh token for users) and answers with them.
    void IssueTokens(httplib::Response& res, const TokenInfo& info, bool withRefresh,
                     std::chrono::system_clock::time_point authorisedUntil);
    bool RedirectUriAllowed(const std::string& uri) const;

    const Config& m_config;
    mutable std::mutex m_mutex;
    std::string m_mode;                        // guarded by m_mutex
    std::map<std::string, Pending> m_pending;  // guarded by m_mutex
    std::map<std::string, Code> m_codes;       // guarded by m_mutex
    std::map<std::string, Access> m_access;    // guarded by m_mutex
    std::map<std::string, Refresh> m_refresh;  // guarded by m_mutex
};

}  // namespace sandbox
