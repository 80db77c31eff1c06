/*
 * Runs the sandbox's OAuth 2.0 flows and checks bearer tokens on API calls. HandleAuthorize
 * validates the request and then, by mode, either redirects at once or stores a Pending under a
 * random id and shows a grant page that HandleAuthorizeDecision answers. RedirectWithCode stores a
 * single-use Code, and HandleToken exchanges codes, refresh tokens or client credentials through
 * IssueTokens. That method records the access token and, for user grants, a Refresh that points to
 * it. Pending requests, codes, access and refresh tokens and the mode are shared state, each
 * touched only under m_mutex.
 */
#include "oauth.h"

#include <openssl/evp.h>

#include <set>
#include <sstream>
#include <vector>

#include "http_util.h"
#include "util.h"

namespace sandbox {

namespace {

// A refresh token stops working 18 months after the user granted authority.
constexpr auto kAuthorisationLifetime = std::chrono::hours(24 * 548);
// How long the grant page waits for the user's answer.
constexpr auto kPendingLifetime = std::chrono::minutes(30);

// description is shown on the grant page; userOnly scopes are refused for the client_credentials
// grant.
struct ScopeInfo {
    const char* name;
    const char* description;
    bool userOnly;
};
constexpr ScopeInfo kScopes[] = {
    {"read:vat", "View your VAT information", true},
    {"write:vat", "Change your VAT information", true},
    {"hello", "Say hello", false},
};

const ScopeInfo* FindScope(const std::string& name) {
    for (const auto& scope : kScopes) {
        // The returned pointer points into the static table, so it stays valid for the program's
        // life.
        if (name == scope.name) return &scope;
    }
    return nullptr;
}

std::vector<std::string> SplitScopes(const std::string& text) {
    std::vector<std::string> scopes;
    std::istringstream in(text);
    std::string scope;
    while (in >> scope) scopes.push_back(scope);
    return scopes;
}

// The scopes joined by single blanks; false when one is unknown.
bool NormaliseScopes(const std::string& text, std::string* normalised) {
    std::vector<std::string> scopes = SplitScopes(text);
    std::set<std::string> seen;
    std::string out;
    for (const auto& scope : scopes) {
        if (!FindScope(scope)) return false;
        // Duplicates are dropped in place: "write:vat read:vat write:vat" becomes "write:vat
        // read:vat". An unknown scope returns false before *normalised is written, and blank text
        // returns true with an empty result, which callers judge for themselves.
        if (!seen.insert(scope).second) continue;
        if (!out.empty()) out += ' ';
        out += scope;
    }
    *normalised = out;
    return true;
}

bool ValidVerifier(const std::string& text) {
    // The length must lie between 43 and 128, and each character must be a letter, a digit or one
    // of -._~.
    if (text.size() < 43 || text.size() > 128) return false;
    for (char c : text) {
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != '_' &&
            c != '~') {
            return false;
        }
    }
    return true;
}

// BASE64URL(SHA-256(verifier)) without padding, as RFC 7636 defines S256.
std::string S256Challenge(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        // An empty result cannot match, because this is only compared with stored challenges that
        // are non-empty.
        return "";
    }
    // Room for the base64 of the largest digest (64 bytes gives 88 characters) plus the
    // terminating NUL that EVP_EncodeBlock writes; a 32-byte SHA-256 gives 44 characters, one of
    // them '=' padding, which is stripped to leave 43.
    unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int size = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    std::string out(reinterpret_cast<char*>(encoded), static_cast<size_t>(size));
    while (!out.empty() && out.back() == '=') out.pop_back();
    // Maps the standard base64 alphabet onto the URL-safe one.
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

void SendOAuthError(httplib::Response& res, int status, const std::string& error,
                    const std::string& description) {
    OrderedJson body;
    body["error"] = error;
    body["error_description"] = description;
    SendJson(res, status, body);
    res.set_header("Cache-Control", "no-store");
    res.set_header("Pragma", "no-cache");
}

const char* kPageStyle =
    "body{font-family:Arial,sans-serif;margin:0;color:#0b0c0c}"
    "header{background:#0b0c0c;color:#fff;padding:12px 24px;font-weight:bold}"
    "main{max-width:640px;margin:32px auto;padding:0 24px}"
    "h1{font-size:32px}"
    "button{font-size:19px;padding:8px 12px;margin-right:12px;border:0;cursor:pointer}"
    ".grant{background:#00703c;color:#fff}.deny{background:#f3f2f1;color:#0b0c0c}"
    ".note{color:#505a5f}";

// Only the title is escaped here; content goes in raw, so callers escape every value they put into
// it.
std::string Page(const std::string& title, const std::string& content) {
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
           HtmlEscape(title) + " - HMRC offline sandbox</title><style>" + kPageStyle +
           "</style></head><body><header>HM Revenue &amp; Customs &mdash; offline sandbox"
           "</header><main>" +
           content + "</main></body></html>\n";
}

void SendErrorPage(httplib::Response& res, const std::string& error,
                   const std::string& description) {
    res.status = 400;
    res.set_content(
        Page("There is a problem", "<h1>There is a problem</h1><p>" + HtmlEscape(error) +
                                       "</p><p>" + HtmlEscape(description) + "</p>"),
        "text/html; charset=utf-8");
}

std::string AppendQuery(const std::string& uri, const std::string& query) {
    return uri + (uri.find('?') == std::string::npos ? "?" : "&") + query;
}

}  // namespace

bool TokenInfo::HasScope(const std::string& wanted) const {
    // Whole scopes are matched, so "read" never matches "read:vat".
    for (const auto& scope : SplitScopes(scope)) {
        if (scope == wanted) return true;
    }
    return false;
}

// The mode is copied from the config so SetAuthorizeMode can change it while the server runs.
OAuthService::OAuthService(const Config& config) : m_config(config), m_mode(config.authorizeMode) {}

bool OAuthService::RedirectUriAllowed(const std::string& uri) const {
    // Fragments are always refused; when redirect URIs are configured, only an exact match passes.
    if (uri.empty() || uri.find('#') != std::string::npos) return false;
    if (!m_config.redirectUris.empty()) {
        for (const auto& registered : m_config.redirectUris) {
            if (uri == registered) return true;
        }
        return false;
    }
    // Installed applications may redirect to any port of the local machine.
    for (const std::string host : {"http://localhost", "http://127.0.0.1"}) {
        if (uri.compare(0, host.size(), host) != 0) continue;
        size_t pos = host.size();
        if (pos < uri.size() && uri[pos] == ':') {
            size_t digits = 0;
            ++pos;
            while (pos < uri.size() && isdigit(static_cast<unsigned char>(uri[pos])) &&
                   digits < 6) {
                ++pos;
                ++digits;
            }
            if (digits == 0 || digits > 5) return false;
        }
        return pos == uri.size() || uri[pos] == '/' || uri[pos] == '?';
    }
    return false;
}

void OAuthService::HandleAuthorize(const httplib::Request& req, httplib::Response& res) {
    const std::string clientId = req.get_param_value("client_id");
    const std::string responseType = req.get_param_value("response_type");
    const std::string redirectUri = req.get_param_value("redirect_uri");
    const std::string challenge = req.get_param_value("code_challenge");
    const std::string method = req.get_param_value("code_challenge_method");
    std::string scope;

    // Every rejection in this method renders an error page instead of redirecting back to the
    // client.
    if (clientId.empty() || !SecretEquals(clientId, m_config.clientId)) {
        return SendErrorPage(res, "invalid_request", "client_id is invalid");
    }
    if (!RedirectUriAllowed(redirectUri)) {
        return SendErrorPage(res, "invalid_request", "redirect_uri is invalid");
    }
    if (responseType != "code") {
        return SendErrorPage(res, "unsupported_response_type", "response_type must be code");
    }
    // The scope must also be non-empty after normalising, unlike the client_credentials grant.
    if (!NormaliseScopes(req.get_param_value("scope"), &scope) || scope.empty()) {
        return SendErrorPage(res, "invalid_scope", "scope is invalid");
    }
    // PKCE is optional: with neither parameter the code carries no challenge and the token step
    // skips the verifier check. A 43-character S256 challenge fits the range and alphabet that
    // ValidVerifier checks.
    if (!challenge.empty() || !method.empty()) {
        if (method != "S256") {
            return SendErrorPage(res, "invalid_request", "code_challenge_method must be S256");
        }
        if (!ValidVerifier(challenge)) {
            return SendErrorPage(res, "invalid_request", "code_challenge is invalid");
        }
    }

    Pending pending;
    pending.clientId = clientId;
    pending.redirectUri = redirectUri;
    pending.scope = scope;
    // hasState tells an absent state from an empty one, so "state=" is echoed back empty.
    pending.hasState = req.has_param("state");
    pending.state = req.get_param_value("state");
    pending.codeChallenge = challenge;
    pending.expires = Clock::now() + kPendingLifetime;

    std::string mode;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        mode = m_mode;
    }
    // The mode is read under the lock because SetAuthorizeMode may change it from another thread;
    // the grant and deny modes skip the page and answer with 302.
    if (mode == "grant") return RedirectWithCode(res, pending, 302);
    if (mode == "deny") return RedirectDenied(res, pending, 302);

    std::string id = RandomHex(16);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto now = Clock::now();
        // Expired pending requests are only pruned here, when a new one is added.
        for (auto it = m_pending.begin(); it != m_pending.end();) {
            it = it->second.expires < now ? m_pending.erase(it) : std::next(it);
        }
        m_pending[id] = pending;
    }
    std::string items;
    for (const auto& name : SplitScopes(scope)) {
        // FindScope cannot return null here, since scope passed NormaliseScopes.
        items += "<li>" + HtmlEscape(FindScope(name)->description) + " <span class=\"note\">(" +
                 HtmlEscape(name) + ")</span></li>";
    }
    std::string content =
        "<h1>Grant authority</h1><p><strong>" + HtmlEscape(m_config.appName) +
        "</strong> wants to interact with HMRC on behalf of the test business with VAT "
        "registration number " +
        HtmlEscape(m_config.vrn) + ".</p><p>It will be able to:</p><ul>" + items +
        "</ul><p class=\"note\">You grant this authority for 18 months.</p>"
        "<form method=\"post\" action=\"/oauth/authorize\">"
        "<input type=\"hidden\" name=\"request_id\" value=\"" +
        id +
        "\"><button class=\"grant\" type=\"submit\" name=\"decision\" value=\"grant\">"
        "Grant authority</button><button class=\"deny\" type=\"submit\" name=\"decision\" "
        "value=\"deny\">Do not grant authority</button></form>";
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(Page("Grant authority", content), "text/html; charset=utf-8");
}

void OAuthService::HandleAuthorizeDecision(const httplib::Request& req, httplib::Response& res) {
    // Fields are read with operator[] on this local map, so a missing field reads as an empty
    // string.
    auto form = ParseForm(req.body);
    Pending pending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_pending.find(form["request_id"]);
        if (it == m_pending.end() || it->second.expires < Clock::now()) {
            if (it != m_pending.end()) m_pending.erase(it);
            return SendErrorPage(res, "invalid_request",
                                 "This authorisation request is unknown or has expired. "
                                 "Start again from the application.");
        }
        pending = it->second;
        // For any other decision the request is kept, so the form can be sent again until it
        // expires; an expired entry is erased when it is found.
        if (form["decision"] == "grant" || form["decision"] == "deny") m_pending.erase(it);
    }
    // 303 makes the browser follow this POST with a GET to the redirect URI.
    if (form["decision"] == "grant") return RedirectWithCode(res, pending, 303);
    if (form["decision"] == "deny") return RedirectDenied(res, pending, 303);
    SendErrorPage(res, "invalid_request", "decision must be grant or deny");
}

void OAuthService::RedirectWithCode(httplib::Response& res, const Pending& pending, int status) {
    Code code;
    code.clientId = pending.clientId;
    code.redirectUri = pending.redirectUri;
    code.scope = pending.scope;
    code.codeChallenge = pending.codeChallenge;
    code.vrn = m_config.vrn;
    code.expires = Clock::now() + std::chrono::seconds(m_config.codeLifetime);
    std::string value = RandomHex(16);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto now = Clock::now();
        // Expired codes are pruned whenever a new one is stored.
        for (auto it = m_codes.begin(); it != m_codes.end();) {
            it = it->second.expires < now ? m_codes.erase(it) : std::next(it);
        }
        m_codes[value] = code;
    }
    // The code first and the state last, as HMRC sends them.
    std::string query = "code=" + value;
    // state is URL-encoded because it goes back exactly as the client sent it.
    if (pending.hasState) query += "&state=" + UrlEncode(pending.state);
    res.set_redirect(AppendQuery(pending.redirectUri, query), status);
}

void OAuthService::RedirectDenied(httplib::Response& res, const Pending& pending, int status) {
    std::string query =
        "error=access_denied&error_description=user+denied+the+authorization"
        "&error_code=USER_DENIED_AUTHORIZATION";
    if (pending.hasState) query += "&state=" + UrlEncode(pending.state);
    res.set_redirect(AppendQuery(pending.redirectUri, query), status);
}

void OAuthService::IssueTokens(httplib::Response& res, const TokenInfo& info, bool withRefresh,
                               std::chrono::system_clock::time_point authorisedUntil) {
    std::string access = RandomHex(16);
    // Without a refresh token, refresh stays empty and is neither stored nor sent.
    std::string refresh = withRefresh ? RandomHex(16) : "";
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto now = Clock::now();
        for (auto it = m_access.begin(); it != m_access.end();) {
            it = it->second.expires < now ? m_access.erase(it) : std::next(it);
        }
        // The Refresh keeps the access token's value so that a later refresh can end it.
        m_access[access] = Access{info, now + std::chrono::seconds(m_config.tokenLifetime)};
        if (withRefresh) {
            m_refresh[refresh] =
                Refresh{info.clientId, info.scope, info.vrn, access, authorisedUntil};
        }
    }
    OrderedJson body;
    body["access_token"] = access;
    body["token_type"] = "bearer";
    // Comes from the same tokenLifetime as the stored expiry, so the reply matches what
    // Authenticate enforces.
    body["expires_in"] = m_config.tokenLifetime;
    if (withRefresh) body["refresh_token"] = refresh;
    body["scope"] = info.scope;
    SendJson(res, 200, body);
    res.set_header("Cache-Control", "no-store");
    res.set_header("Pragma", "no-cache");
}

void OAuthService::HandleToken(const httplib::Request& req, httplib::Response& res) {
    auto form = ParseForm(req.body);
    // Absent and empty fields both give null, so "client_id=" counts as missing.
    auto field = [&](const char* name) -> const std::string* {
        auto it = form.find(name);
        return it == form.end() || it->second.empty() ? nullptr : &it->second;
    };
    const std::string* clientId = field("client_id");
    const std::string* secret = field("client_secret");
    const std::string* grant = field("grant_type");
    if (!clientId) return SendOAuthError(res, 400, "invalid_request", "client_id is required");
    if (!secret) return SendOAuthError(res, 400, "invalid_request", "client_secret is required");
    // The client is checked before grant_type, so a wrong secret gives 401 even when grant_type is
    // missing.
    if (!SecretEquals(*clientId, m_config.clientId) ||
        !SecretEquals(*secret, m_config.clientSecret)) {
        return SendOAuthError(res, 401, "invalid_client", "invalid client id or secret");
    }
    if (!grant) return SendOAuthError(res, 400, "invalid_request", "grant_type is required");

    if (*grant == "authorization_code") {
        const std::string* redirectUri = field("redirect_uri");
        const std::string* codeText = field("code");
        const std::string* verifier = field("code_verifier");
        if (!redirectUri) {
            return SendOAuthError(res, 400, "invalid_request", "redirect_uri is required");
        }
        if (!codeText) {
            return SendOAuthError(res, 400, "invalid_request",
                                  "code is required for given grant_type");
        }
        Code code;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_codes.find(*codeText);
            if (it == m_codes.end()) {
                return SendOAuthError(res, 400, "invalid_request", "code is invalid");
            }
            code = it->second;
            m_codes.erase(it);  // single use, whatever the outcome
        }
        // An expired code and a code issued to another client get the same reply as an unknown
        // code.
        if (code.expires < Clock::now() || code.clientId != *clientId) {
            return SendOAuthError(res, 400, "invalid_request", "code is invalid");
        }
        if (*redirectUri != code.redirectUri) {
            return SendOAuthError(res, 400, "invalid_request", "redirect_uri is invalid");
        }
        if (!code.codeChallenge.empty()) {
            if (!verifier) {
                return SendOAuthError(res, 400, "invalid_request", "code_verifier is required");
            }
            if (!ValidVerifier(*verifier) ||
                !SecretEquals(S256Challenge(*verifier), code.codeChallenge)) {
                return SendOAuthError(res, 400, "invalid_grant", "code_verifier is invalid");
            }
        }
        TokenInfo info{TokenKind::kUser, code.clientId, code.scope, code.vrn};
        // The authorisation lifetime starts at the code exchange; a refresh carries the same
        // authorisedUntil forward, so refreshing never moves it later.
        return IssueTokens(res, info, true,
                           std::chrono::system_clock::now() + kAuthorisationLifetime);
    }

    if (*grant == "refresh_token") {
        const std::string* refreshText = field("refresh_token");
        if (!refreshText) {
            return SendOAuthError(res, 400, "invalid_request", "refresh_token is required");
        }
        Refresh refresh;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_refresh.find(*refreshText);
            if (it == m_refresh.end() || it->second.clientId != *clientId ||
                it->second.authorisedUntil < std::chrono::system_clock::now()) {
                return SendOAuthError(res, 400, "invalid_grant", "refresh_token is invalid");
            }
            refresh = it->second;
            // A refresh token works once, and refreshing ends the old access token at once.
            m_refresh.erase(it);
            m_access.erase(refresh.accessToken);
        }
        TokenInfo info{TokenKind::kUser, refresh.clientId, refresh.scope, refresh.vrn};
        return IssueTokens(res, info, true, refresh.authorisedUntil);
    }

    if (*grant == "client_credentials") {
        std::string scope;
        auto it = form.find("scope");
        // A missing scope normalises to "" and is accepted here; "hello" passes the loop below,
        // while "read:vat" is refused as userOnly.
        if (!NormaliseScopes(it == form.end() ? "" : it->second, &scope)) {
            return SendOAuthError(res, 400, "invalid_scope", "scope is invalid");
        }
        for (const auto& name : SplitScopes(scope)) {
            if (FindScope(name)->userOnly) {
                return SendOAuthError(res, 400, "invalid_scope", "scope is invalid");
            }
        }
        // Application tokens carry no VAT registration number and get no refresh token, so the
        // empty time point is never stored.
        TokenInfo info{TokenKind::kApplication, *clientId, scope, ""};
        return IssueTokens(res, info, false, {});
    }

    SendOAuthError(res, 400, "invalid_request", "unsupported grant_type");
}

OAuthService::Auth OAuthService::Authenticate(const httplib::Request& req, TokenInfo* info) const {
    // A missing header and a malformed one are told apart so RequireToken can send different
    // codes.
    if (!req.has_header("Authorization")) return Auth::kMissing;
    std::string header = req.get_header_value("Authorization");
    size_t space = header.find(' ');
    // The scheme goes through Lower before it is compared with "bearer", and the token is trimmed
    // of blanks on both sides.
    if (space == std::string::npos || Lower(header.substr(0, space)) != "bearer") {
        return Auth::kInvalid;
    }
    std::string token = header.substr(space + 1);
    while (!token.empty() && token.front() == ' ') token.erase(token.begin());
    while (!token.empty() && token.back() == ' ') token.pop_back();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_access.find(token);
    // A token whose expiry equals now is already refused here, while pruning only drops tokens
    // whose expiry is strictly earlier.
    if (it == m_access.end() || it->second.expires <= Clock::now()) return Auth::kInvalid;
    *info = it->second.info;
    return Auth::kOk;
}

bool OAuthService::RequireToken(const httplib::Request& req, httplib::Response& res,
                                TokenInfo* info) const {
    switch (Authenticate(req, info)) {
        case Auth::kOk:
            return true;
        case Auth::kMissing:
            SendError(res, 401, "MISSING_CREDENTIALS",
                      "Authentication information is not provided");
            break;
        case Auth::kInvalid:
            SendError(res, 401, "INVALID_CREDENTIALS",
                      "Invalid Authentication information provided");
            break;
    }
    // Sent for both failure kinds, after the error body.
    res.set_header("WWW-Authenticate", "Bearer realm=\"HMRC API Platform\"");
    return false;
}

void OAuthService::ExpireAccessTokens() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // One second in the past, so Authenticate refuses every current access token; refresh tokens
    // are left alone and can still get new access tokens.
    auto past = Clock::now() - std::chrono::seconds(1);
    for (auto& [token, access] : m_access) access.expires = past;
}

bool OAuthService::SetAuthorizeMode(const std::string& mode) {
    // An unknown mode returns false and leaves the current one in place.
    if (mode != "page" && mode != "grant" && mode != "deny") return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mode = mode;
    return true;
}

}  // namespace sandbox
