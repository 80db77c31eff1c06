// Access tokens: the reuse rule, the four grants against the offline sandbox, the replies that
// lack a key, the form encoding of the body, and what the log may show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "client_fixture.h"
#include "mox/date.h"

namespace orvane_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Times of day are hundredths of a second since midnight: 100 per second, 6000 per minute, 360000
// per hour, so 10 * 360000 is 10:00:00.
constexpr std::int32_t kTen = 10 * 360000;  // 10:00:00 in hundredths

// The cases pin the rule: a token obtained on day 20000 at 10:00 stays reusable that same day up
// to and including 10:00 + 1,080,000 hundredths (three hours, so 13:00:00.00); one hundredth
// later, or on any other day, it is refused.
TEST(AccessTokenReusable, SameDayWithinThreeHoursAndNotYetUsed) {
    orvane::Settings s;
    s.AccessTokenDate = 20000;
    s.AccessTokenTime = kTen;
    // Each case is the moment of asking, as a day number and a time in hundredths, with the
    // verdict expected then.
    struct Case {
        std::int32_t day;
        std::int32_t now;
        bool reusable;
    } cases[] = {
        {20000, kTen, true},
        {20000, 12 * 360000 + 59 * 6000 + 5900, true},  // 12:59:59
        {20000, kTen + 1080000, true},                  // 13:00:00.00 exactly
        {20000, kTen + 1080001, false},                 // 13:00:00.01
        {20000, 13 * 360000 + 100, false},              // 13:00:01
        {20001, 30 * 6000, false},                      // the next day, 00:30
    };
    // The time is streamed on failure so the failing case can be told apart.
    for (const Case& c : cases)
        EXPECT_EQ(orvane::AccessTokenReusable(s, c.day, c.now), c.reusable) << c.now;

    // Only forty minutes after the token was obtained, but on the next day number, so it is still
    // refused.
    s.AccessTokenTime = 23 * 360000 + 30 * 6000;  // yesterday 23:30, asked at 00:10 today
    EXPECT_FALSE(orvane::AccessTokenReusable(s, 20001, 10 * 6000));
    // A time of zero counts as spent, so it is refused even at the very moment it names.
    s.AccessTokenTime = 0;  // used, or obtained at midnight exactly
    EXPECT_FALSE(orvane::AccessTokenReusable(s, 20000, 0));
    EXPECT_FALSE(orvane::AccessTokenReusable(s, 20000, 100));
}

// Drives the sandbox's authorise page itself and collects every code and token it meets, so later
// checks can search the log for each of them.
class Tokens : public SandboxFixture {
protected:
    // The code the sandbox hands to the redirect address after the user grants scope.
    std::string Code(const std::string& scope = "read:vat write:vat") {
        // Only "hello" is sent as given; any other scope sends the encoded VAT pair. The redirect
        // address must match the port set in Authorise, or the exchange's redirect_uri would
        // differ.
        std::string url = sandbox->BaseUrl() +
                          "/oauth/authorize?response_type=code&client_id=" + sandbox->ClientId() +
                          "&scope=" + (scope == "hello" ? scope : "read%3Avat%20write%3Avat") +
                          "&state=42&redirect_uri=http://localhost:1965";
        std::string location = sandbox->Authorise(url);
        // Takes the text after "code=" up to the next '&' or the end: "...?code=abc&state=42"
        // gives "abc"; at + 5 skips "code=" itself. Returns empty when no code came back.
        std::size_t at = location.find("code=");
        if (at == std::string::npos) return {};
        std::size_t end = location.find('&', at);
        return location.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
    }

    // Authorises and exchanges the code: the user's first tokens.
    void Authorise() {
        std::string code = Code();
        ASSERT_FALSE(code.empty());
        // The code goes into the settings and the port is set before Initialise and the exchange,
        // because the authorization-code grant reads both from there.
        mox_text_copy(settings.AccessCode, code);
        seen.insert(code);
        client->SetRedirectPort(1965);
        ASSERT_TRUE(client->Initialise());
        ASSERT_TRUE(client->GetAccessToken("NotUsed", orvane::kGrantAuthorizationCode));
        Remember();
    }

    // Call after every grant: a token that a later grant replaces is then still checked against
    // the log.
    void Remember() {
        if (settings.AccessToken[0]) seen.insert(settings.AccessToken);
        if (settings.RefreshToken[0]) seen.insert(settings.RefreshToken);
    }

    // A set, so a token seen twice counts once.
    std::set<std::string> seen;  // every token and code of the test
};

TEST_F(Tokens, CodeExchangeStoresBothTokensAndSaves) {
    // Today and now are taken before authorising, so the stored time must be at or after now.
    DayNumber today = 0;
    std::int32_t now = 0;
    mox_local_now(&today, &now);
    Authorise();
    EXPECT_GT(std::strlen(settings.AccessToken), 4u);
    EXPECT_GT(std::strlen(settings.RefreshToken), 4u);
    EXPECT_STREQ(settings.AccessScope, "read:vat write:vat");
    EXPECT_EQ(settings.AccessTokenDate, today);
    EXPECT_EQ(settings.RefreshTokenDate, today);
    EXPECT_GE(settings.AccessTokenTime, now);
    // 14400 seconds, the sandbox's four hours, read from expires_in.
    EXPECT_EQ(settings.AccessTokenExpiry, 14400);
    // Changed is false, so the settings were written after the exchange.
    EXPECT_FALSE(settings.Changed) << "saved";

    auto requests = RequestsTo("/oauth/token");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/x-www-form-urlencoded");
    // The secret must be the body's first field.
    EXPECT_EQ(requests[0].body.find("client_secret="), 0u);
    EXPECT_THAT(
        requests[0].body,
        HasSubstr(
            "&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A1965&code="));

    std::string log = LogText();
    // The log may only show the masked form of each token.
    EXPECT_THAT(log, HasSubstr("\tAccess Token = " + orvane::MaskSecret(settings.AccessToken)));
    EXPECT_THAT(log, HasSubstr("\tRefresh Token = " + orvane::MaskSecret(settings.RefreshToken)));
    EXPECT_THAT(log, HasSubstr("\tAccess Scope = read:vat write:vat"));
    EXPECT_THAT(log, HasSubstr("\tExpires In = 14400"));
}

TEST_F(Tokens, NewTokenIsReusedOnceThenRefreshed) {
    Authorise();
    std::string first = settings.AccessToken;
    std::string firstRefresh = settings.RefreshToken;

    // A fresh, unused token passes the reuse rule, so no token request is made and the count stays
    // at one.
    ASSERT_TRUE(client->GetAccessToken("read:vat", orvane::kGrantReuseOrRefresh));
    EXPECT_EQ(std::string(settings.AccessToken), first);
    EXPECT_EQ(RequestsTo("/oauth/token").size(), 1u) << "reused without a request";
    EXPECT_THAT(LogText(), HasSubstr("\t Current Token still usable"));

    // A successful send zeroes AccessTokenTime, which the reuse rule reads as spent, so the next
    // call has to refresh.
    ASSERT_TRUE(client->TestHelloWorld());  // any successful send uses the token up
    EXPECT_EQ(settings.AccessTokenTime, 0);

    ASSERT_TRUE(client->GetAccessToken("read:vat", orvane::kGrantReuseOrRefresh));
    Remember();
    EXPECT_THAT(LogText(), HasSubstr("\t Refreshing"));
    EXPECT_NE(std::string(settings.AccessToken), first);
    EXPECT_NE(std::string(settings.RefreshToken), firstRefresh);
    EXPECT_GT(settings.AccessTokenTime, 0);
    auto requests = RequestsTo("/oauth/token");
    ASSERT_EQ(requests.size(), 2u);
    // The second token request is the refresh grant carrying the stored refresh token.
    EXPECT_THAT(requests[1].body, HasSubstr("&grant_type=refresh_token&refresh_token="));
    EXPECT_STREQ(settings.AccessScope, "read:vat write:vat") << "a refresh keeps the scope";

    // The refreshed token reaches the API.
    std::string path = "/organisations/vat/" + sandbox->Vrn() + "/obligations?status=O";
    // The request is built in this order: create, version header, fraud headers, authorization,
    // send, read status, close.
    ASSERT_TRUE(client->CreateRequest("GET", path.c_str()));
    ASSERT_TRUE(client->AddHeader("\tAPI Version =", "Accept: application/vnd.hmrc.1.0+json"));
    ASSERT_TRUE(client->AddFraudHeaders());
    ASSERT_TRUE(client->AddAuthorization());
    ASSERT_TRUE(client->SendRequest());
    EXPECT_TRUE(client->GetRequestStatus()) << ui.LastStatus();
    client->CloseRequest();
}

TEST_F(Tokens, StaleTokenIsRefreshed) {
    Authorise();
    std::string first = settings.AccessToken;
    // Moving the date back one day fails the same-day rule, so a refresh is forced.
    settings.AccessTokenDate -= 1;  // obtained yesterday
    ASSERT_TRUE(client->GetAccessToken("read:vat", orvane::kGrantReuseOrRefresh));
    EXPECT_NE(std::string(settings.AccessToken), first);
    Remember();
}

TEST_F(Tokens, RefusedRefreshClearsTheTokenAndAsksForAuthorisation) {
    Authorise();
    mox_text_copy(settings.RefreshToken, "not-a-refresh-token");
    // With mainWindow set, the failure is also shown in a box, which ui.boxes records.
    ui.mainWindow = true;
    EXPECT_FALSE(client->GetAccessToken("NotUsed", orvane::kGrantRefresh));
    EXPECT_STREQ(settings.AccessToken, "");
    // The next-to-last status line is the HTTP error with its description; the last line is the
    // message for the user.
    ASSERT_GE(ui.status.size(), 2u);
    EXPECT_EQ(orvane::NarrowUtf8(ui.status[ui.status.size() - 2]),
              "\tERROR 400 = refresh_token is invalid");
    EXPECT_EQ(ui.LastStatus(),
              "Error Getting Authority to access information, Please Re-Authorize");
    ASSERT_FALSE(ui.boxes.empty());
    // The box adds the advice for HMRC's code; the code itself stays out of the log.
    EXPECT_EQ(orvane::NarrowUtf8(ui.boxes.back()),
              "Error Getting Authority to access information, Please Re-Authorize\n\nThe "
              "program's authority has expired or was withdrawn: authorise the program again.");
    // The reply body stays out of the log, so HMRC's error code is absent from it.
    EXPECT_THAT(LogText(), Not(HasSubstr("invalid_grant")));  // the reply body stays out of the log
}

TEST_F(Tokens, UnexpectedTokenReplyIsNamedWithoutItsBody) {
    Authorise();
    // The sandbox answers the token request with 202 and a body that looks like tokens. That
    // status is treated as unexpected, and its line ends after ", " without the body.
    orvane_test::FailureRule rule;
    rule.path = "/oauth/token";
    rule.status = 202;
    rule.body = R"({"access_token":"leakedAccess99","refresh_token":"leakedRefresh99"})";
    ASSERT_TRUE(sandbox->Fail(rule));
    ui.mainWindow = true;
    EXPECT_FALSE(client->GetAccessToken("NotUsed", orvane::kGrantRefresh));
    bool named = false;
    // No status line may show the body, and one must name the status alone.
    for (const std::wstring& shown : ui.status) {
        EXPECT_THAT(orvane::NarrowUtf8(shown), Not(HasSubstr("leaked")));
        named = named || orvane::NarrowUtf8(shown) == "\tUNEXPECTED ERROR 202, ";
    }
    EXPECT_TRUE(named);
    EXPECT_THAT(LogText(), Not(HasSubstr("leaked")));
}

TEST_F(Tokens, ApplicationTokenReplacesTheUsersAndLeavesNoRefreshToken) {
    Authorise();
    std::string user = settings.AccessToken;
    // A client-credentials grant replaces the user's token and clears the refresh token and its
    // date.
    ASSERT_TRUE(client->GetAccessToken("hello", orvane::kGrantClientCredentials));
    Remember();
    EXPECT_NE(std::string(settings.AccessToken), user);
    EXPECT_STREQ(settings.AccessScope, "hello");
    EXPECT_STREQ(settings.RefreshToken, "");
    EXPECT_EQ(settings.RefreshTokenDate, 0);
    auto requests = RequestsTo("/oauth/token");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_THAT(requests[1].body, HasSubstr("&grant_type=client_credentials&scope=hello"));

    // Without a refresh token the next VAT request cannot get a token.
    ASSERT_TRUE(client->TestHelloWorld());
    // After the hello call spends the application token and no refresh token is left,
    // reuse-or-refresh fails and asks for authorisation again.
    EXPECT_FALSE(client->GetAccessToken("read:vat", orvane::kGrantReuseOrRefresh));
    EXPECT_EQ(ui.LastStatus(),
              "Error Getting Authority to access information, Please Re-Authorize");
}

// Per the cases, a reply missing its refresh token or expires_in keeps the new access token. A
// reply missing scope or the access token clears it and asks for authorisation again.
TEST_F(Tokens, RepliesMissingAKey) {
    struct Case {
        orvane::GrantType grant;
        const char* reply;
        const char* message;
        bool tokenKept;
    } cases[] = {
        {orvane::kGrantRefresh,
         R"({"access_token":"newAccess1234","expires_in":14400,"scope":"read:vat"})",
         "Error cannot find <refresh token>", true},
        {orvane::kGrantAuthorizationCode, R"({"access_token":"newAccess1234","expires_in":14400})",
         "Error cannot find <scope>, Re-Authorize", false},
        {orvane::kGrantRefresh, R"({"refresh_token":"r","expires_in":14400})",
         "Error cannot find <access token>, Re-Authorize", false},
        {orvane::kGrantClientCredentials, R"({"access_token":"newAccess1234","scope":"hello"})",
         "Error cannot find <expires_in>", true},
    };
    for (const Case& c : cases) {
        // Tokens and dates are reset for each case, so a case's outcome does not depend on the one
        // before it.
        mox_text_copy(settings.AccessToken, "oldAccess5678");
        mox_text_copy(settings.RefreshToken, "oldRefresh5678");
        settings.RefreshTokenDate = 19000;
        settings.AccessTokenDate = 19000;
        settings.AccessTokenTime = 4242;
        EXPECT_FALSE(client->ReadTokenReply(c.reply, c.grant));
        EXPECT_EQ(ui.LastStatus(), c.message);
        EXPECT_EQ(std::string(settings.AccessToken), c.tokenKept ? "newAccess1234" : "");
        // A refresh reply that lacks a refresh token clears the stored one and its date. In every
        // other case the stored time is left at 4242.
        if (c.grant == orvane::kGrantRefresh && c.tokenKept) {
            EXPECT_STREQ(settings.RefreshToken, "") << "the next call cannot refresh";
            EXPECT_EQ(settings.RefreshTokenDate, 0);
        } else {
            EXPECT_EQ(settings.AccessTokenTime, 4242) << "dates untouched";
        }
    }
    // Nothing of those failures was saved.
    std::ifstream in(settings.SettingsPath);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(file, Not(HasSubstr("newAccess1234")));
}

TEST_F(Tokens, OverlongTokenIsRefusedNotCut) {
    // 250 characters is more than the token field accepts. The reply is refused and the field
    // emptied rather than cut short.
    std::string reply =
        R"({"access_token":")" + std::string(250, 'a') + R"(","expires_in":14400,"scope":"hello"})";
    mox_text_copy(settings.AccessToken, "old");
    EXPECT_FALSE(client->ReadTokenReply(reply, orvane::kGrantClientCredentials));
    EXPECT_STREQ(settings.AccessToken, "");
    EXPECT_EQ(ui.LastStatus(), "Error <access token> too long, Re-Authorize");
}

class TokensWithAwkwardSecret : public Tokens {
protected:
    // The sandbox's client secret holds characters that form encoding reserves.
    std::vector<std::string> SandboxArgs() const override {
        return {"--auto-grant", "--client-secret", "a+b&c%d=e f/g?h"};
    }
};

TEST_F(TokensWithAwkwardSecret, FormValuesArriveIntact) {
    ASSERT_STREQ(settings.ClientSecret, "a+b&c%d=e f/g?h");
    ASSERT_TRUE(client->Initialise());
    EXPECT_TRUE(client->GetAccessToken("hello", orvane::kGrantClientCredentials))
        << ui.LastStatus();
    auto requests = RequestsTo("/oauth/token");
    ASSERT_EQ(requests.size(), 1u);
    // Each reserved character arrives percent-encoded ('+' %2B, '&' %26, '%' %25, '=' %3D, space
    // %20, '/' %2F, '?' %3F), with the secret first and client_id after it.
    EXPECT_EQ(requests[0].body.find("client_secret=a%2Bb%26c%25d%3De%20f%2Fg%3Fh&client_id="), 0u)
        << requests[0].body;
    // Neither the raw nor the encoded secret may reach the log.
    EXPECT_THAT(LogText(), Not(HasSubstr("a+b&c%d=e f/g?h")));
    EXPECT_THAT(LogText(), Not(HasSubstr("a%2Bb%26c")));
}

TEST_F(Tokens, WholeRunLeavesNoSecretInTheLog) {
    // Full logging gives the most verbose log to search; it is switched off at the end.
    orvane::FullLogging = true;
    Authorise();
    ASSERT_TRUE(client->GetAccessToken("read:vat", orvane::kGrantReuseOrRefresh));
    ASSERT_TRUE(client->TestHelloWorld());
    ASSERT_TRUE(client->GetAccessToken("read:vat", orvane::kGrantReuseOrRefresh));
    Remember();
    ASSERT_TRUE(client->TestRefreshToken());
    Remember();
    ASSERT_TRUE(client->TestFraudHeaders());
    Remember();
    ASSERT_TRUE(client->TestEncryption());
    // The bogus token is added to the set before the refused refresh, so it is searched for as
    // well.
    mox_text_copy(settings.RefreshToken, "bogus-refresh-token-value");
    seen.insert(settings.RefreshToken);
    EXPECT_FALSE(client->TestRefreshToken());

    std::string log = LogText();
    ASSERT_THAT(log, HasSubstr("Testing Fraud Headers"));
    // At least eight distinct codes and tokens must have been gathered, so the search below covers
    // the whole run.
    EXPECT_GE(seen.size(), 8u);
    for (const std::string& secret : seen) EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
    EXPECT_THAT(log, Not(HasSubstr(sandbox->ClientSecret())));
    EXPECT_THAT(
        log,
        Not(HasSubstr(orvane::UniqueReference(sandbox->ClientSecret(), client->GetScrambleKey()))));
    EXPECT_THAT(log, Not(HasSubstr("client_secret")));
    EXPECT_THAT(log, Not(HasSubstr("access_token")));
    orvane::FullLogging = false;
}

}  // namespace
}  // namespace orvane_test
