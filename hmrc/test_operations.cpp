// The sandbox's "Testing" menu: connection, token refresh, fraud-prevention headers and the
// reference scrambler.
#include <cstring>
#include <string>

#include "hmrc/api_contract.h"
#include "hmrc/interface.h"
#include "hmrc/json_scan.h"
#include "report/app_log.h"
#include "report/user_interface.h"

namespace orvane {

bool Interface::TestHelloWorld() {
    using namespace hmrc_api;
    if (!IsInitialised() && !Initialise()) return false;
    LogLine("Testing for Hello World");
    // The endpoint is open: no fraud headers, no token.
    if (!CreateRequest("GET", kHelloWorldPath) || !AddHeader(kAcceptLabel, kAcceptHeader) ||
        !SendRequest() || !GetRequestStatus() || !GetResponseData())
        return false;
    CloseRequest();
    ShowMessage(std::string_view(ResponseBuffer()), false);
    return true;
}

bool Interface::TestRefreshToken() {
    if (!IsInitialised() && !Initialise()) return false;
    LogLine("Testing for Refresh Token");
    if (!GetAccessToken(hmrc_api::kUnusedScope, kGrantRefresh)) return false;
    ShowMessage(std::string_view("Token Refreshed ok"), false);
    return true;
}

bool Interface::TestFraudHeaders() {
    using namespace hmrc_api;
    if (!IsInitialised() && !Initialise()) return false;
    LogLine("Testing Fraud Headers");
    if (!GetAccessToken(kHelloScope, kGrantClientCredentials)) return false;
    if (!CreateRequest("GET", kValidateFraudHeadersPath) ||
        !AddHeader(kAcceptLabel, kAcceptHeader) || !AddFraudHeaders() || !AddAuthorization() ||
        !SendRequest() || !GetRequestStatus() || !GetResponseData())
        return false;
    CloseRequest();

    char* reply = ResponseBuffer();
    JsonValueMatch code;
    if (!ScanJsonValue(reply, 0, kCodeKey, code)) {
        Report("Error cannot find <code>");
        return false;
    }
    reply[code.EndOffset()] = '\0';
    if (code.Value == kValidHeaders || code.Value == kValidHeadersAlt) {
        ShowMessage(std::string_view("Success"), false);
    } else {
        // The user sees the verdict: from the key "code" to the end of its value.
        ShowMessage(std::string_view(reply + code.KeyOffset), false);
    }
    return true;
}

bool Interface::TestEncryption() {
    std::string scrambled = ScrambleBytes(kEncryptionTestValue, m_scrambleKey);
    // The copy ends at the first zero byte, as a text would.
    std::string copy(scrambled.c_str());
    std::string restored = UnscrambleBytes(copy, m_scrambleKey);
    if (restored == kEncryptionTestValue) {
        ShowMessage(std::string_view("Success"), false);
        return true;
    }
    ShowMessage(std::string_view("ERROR "), true);
    return false;
}

}  // namespace orvane
