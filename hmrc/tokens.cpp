// OAuth 2.0 bearer tokens from HMRC's token endpoint. A newly obtained token is reused only by
// the first request after it (every successful send clears AccessTokenTime), on the same day and
// within three hours; every other request refreshes it first.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "hmrc/advice.h"
#include "hmrc/api_contract.h"
#include "hmrc/interface.h"
#include "hmrc/json_scan.h"
#include "mox/date.h"
#include "mox/text.h"
#include "report/app_log.h"
#include "report/user_interface.h"

namespace orvane {

namespace {

constexpr std::int32_t kReuseWindow = 1080000;  // three hours in hundredths of a second

// A form value as application/x-www-form-urlencoded requires: a code or token holding "+",
// "&" or "%" must reach the server as it is.
std::string FormValue(std::string_view value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (unsigned char c : value) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

// Overwrites a text that held credentials before its memory is given back.
void Wipe(std::string& text) {
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) p[i] = '\0';
    text.clear();
}

// The reply to a token request holds the tokens: once read, it does not stay in the buffer.
void WipeReply(Interface& api) {
    volatile char* p = api.ResponseBuffer();
    for (std::int32_t i = 0; i < api.ResponseCapacity(); ++i) p[i] = '\0';
}

std::int32_t LeadingNumber(std::string_view text) {
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        if (value > INT32_MAX) return INT32_MAX;
    }
    return static_cast<std::int32_t>(value);
}

}  // namespace

bool AccessTokenReusable(const Settings& s, DayNumber today, std::int32_t timeOfDay) {
    return s.AccessTokenTime > 0 && s.AccessTokenDate == today &&
           timeOfDay - s.AccessTokenTime <= kReuseWindow;
}

bool Interface::FailToken(const char* text) {
    LogLine(text);
    // The failure also gets a box of its own, with the advice for HMRC's refusal if there was
    // one; without a main window ShowMessage shows that box.
    std::string boxed = text;
    if (std::string advice = TakeTokenAdvice(); !advice.empty()) boxed += "\n\n" + advice;
    UserInterface* ui = InstalledUserInterface();
    if (ui != nullptr && ui->HasMainWindow()) {
        ShowMessage(std::string_view(text), true);
        ui->ShowErrorBox(WidenUtf8(boxed));
    } else {
        ShowMessage(std::string_view(boxed), true);
    }
    CloseRequest();
    return false;
}

bool Interface::GetAccessToken(const char* scope, GrantType grant) {
    using namespace hmrc_api;
    Settings& s = m_settings;
    LogLine("Interface::GetAccessToken");
    if (!CreateRequest("POST", kTokenPath)) return false;
    if (!AddHeader(kFormContentLabel, kFormContentHeader)) return false;

    if (grant == kGrantReuseOrRefresh) {
        DayNumber today = 0;
        std::int32_t now = 0;
        mox_local_now(&today, &now);
        if (AccessTokenReusable(s, today, now)) {
            LogLine("\t Current Token still usable");
            CloseRequest();
            return true;
        }
        LogLine("\t Refreshing");
        grant = kGrantRefresh;
    }

    std::string body =
        "client_secret=" + FormValue(s.ClientSecret) + "&client_id=" + FormValue(s.ClientId);
    switch (grant) {
        case kGrantClientCredentials:
            body += "&grant_type=client_credentials&scope=" + FormValue(scope ? scope : "");
            break;
        case kGrantAuthorizationCode:
            body += "&grant_type=authorization_code&redirect_uri=" +
                    FormValue(kRedirectBase + std::to_string(m_redirectPort)) +
                    "&code=" + FormValue(s.AccessCode);
            if (!m_codeVerifier.empty()) body += "&code_verifier=" + FormValue(m_codeVerifier);
            break;
        case kGrantRefresh:
            body += "&grant_type=refresh_token&refresh_token=" + FormValue(s.RefreshToken);
            break;
        default: {
            Wipe(body);
            char text[64];
            std::snprintf(text, sizeof text, "Error, unknown GrantType %d",
                          static_cast<int>(grant));
            return FailToken(text);
        }
    }

    (void)TakeTokenAdvice();  // only this request's refusal may explain its failure
    bool sent = SendRequest(body.c_str(), true);
    Wipe(body);
    // A request that never reached HMRC, or whose answer never arrived, is no refusal: the
    // tokens stay as they are. It is not sent again either, as HMRC may have spent the
    // refresh token or the code on it.
    auto unreached = [this, grant](const std::string& cause) {
        std::string text = "HMRC could not be reached: " + cause + ".";
        text += grant == kGrantRefresh ? " Your authorisation is kept; try again later."
                                       : " Try again later.";
        return FailToken(text.c_str());
    };
    if (!sent) {
        if (std::string cause = TransportFailure(); !cause.empty()) return unreached(cause);
        return false;
    }

    auto clearToken = [&s] {
        if (s.AccessToken[0] != '\0') s.Changed = true;
        s.AccessToken[0] = '\0';
    };
    if (!GetRequestStatus() || !GetResponseData()) {
        WipeReply(*this);
        if (std::string cause = TransportFailure(); !cause.empty()) return unreached(cause);
        clearToken();
        return FailToken("Error Getting Authority to access information, Please Re-Authorize");
    }
    CloseRequest();
    const bool read = ReadTokenReply(ResponseBuffer(), grant);
    WipeReply(*this);
    return read;
}

bool Interface::ReadTokenReply(std::string_view reply, GrantType grant) {
    using namespace hmrc_api;
    Settings& s = m_settings;
    auto clearToken = [&s] {
        if (s.AccessToken[0] != '\0') s.Changed = true;
        s.AccessToken[0] = '\0';
    };
    std::string_view token;
    if (!ScanJsonValue(reply, kAccessTokenKey, token) || token.empty()) {
        clearToken();
        return FailToken("Error cannot find <access token>, Re-Authorize");
    }
    // A cut token would be refused by every later request: one too long is not kept.
    if (token.size() >= sizeof s.AccessToken) {
        clearToken();
        return FailToken("Error <access token> too long, Re-Authorize");
    }
    mox_text_copy(s.AccessToken, token);
    s.Changed = true;

    if (grant == kGrantClientCredentials || grant == kGrantAuthorizationCode) {
        std::string_view granted;
        if (!ScanJsonValue(reply, kScopeKey, granted)) {
            clearToken();
            return FailToken("Error cannot find <scope>, Re-Authorize");
        }
        mox_text_copy(s.AccessScope, granted);
    }

    std::string_view expires;
    if (!ScanJsonValue(reply, kExpiresInKey, expires)) {
        return FailToken("Error cannot find <expires_in>");
    }

    DayNumber today = 0;
    std::int32_t now = 0;
    mox_local_now(&today, &now);
    s.AccessTokenDate = today;
    s.AccessTokenTime = now;
    s.AccessTokenExpiry = LeadingNumber(expires);
    s.Changed = true;
    LogLine("\tAccess Token = " + MaskSecret(s.AccessToken));
    LogLine(std::string("\tAccess Scope = ") + s.AccessScope);
    LogLine("\tExpires In = " + std::string(expires));

    // Whatever the grant: an application token leaves no refresh token behind.
    s.RefreshToken[0] = '\0';
    s.RefreshTokenDate = 0;

    if (grant == kGrantAuthorizationCode || grant == kGrantRefresh) {
        std::string_view refresh;
        if (!ScanJsonValue(reply, kRefreshTokenKey, refresh) || refresh.empty()) {
            return FailToken("Error cannot find <refresh token>");
        }
        if (refresh.size() >= sizeof s.RefreshToken) {
            return FailToken("Error <refresh token> too long, Re-Authorize");
        }
        mox_text_copy(s.RefreshToken, refresh);
        s.RefreshTokenDate = today;
        LogLine("\tRefresh Token = " + MaskSecret(s.RefreshToken));
    }

    SaveSettings(s);
    return true;
}

}  // namespace orvane
