// The offline HMRC sandbox itself, spoken to over TLS verified against its own CA.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/sandbox.h"
#include "support/wait.h"

namespace {

using Json = nlohmann::json;
using orvane_test::HttpReply;
using orvane_test::Sandbox;

// Every hello and VAT call sends this Accept value. Without it, or with plain application/json, a
// VAT call is answered 406 ACCEPT_HEADER_INVALID.
constexpr const char* kAccept = "Accept: application/vnd.hmrc.1.0+json";
// The token endpoint takes its parameters as a URL-encoded form, so every post to it carries this
// type.
constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded";
// The redirect address the sandbox's client is registered with. A code is only exchanged when the
// token request repeats this address; another port is refused as redirect_uri is invalid.
constexpr const char* kRedirect = "http://localhost:1965";

// A business with fixed dates: two quarters filed or open before "today", one running.
const std::vector<std::string> kBusiness = {
    "--today",      "2026-12-16",
    "--obligation", "26A1,2026-01-01,2026-03-31,2026-05-07,2026-05-01",
    "--obligation", "26A2,2026-04-01,2026-06-30,2026-08-07",
    "--obligation", "26A3,2026-07-01,2026-09-30,2026-11-07",
    "--obligation", "26A4,2026-10-01,2026-12-31,2027-02-07",
};

// Parses without exceptions. A body that is empty or not JSON gives a discarded value, which
// compares unequal to any expected object, so the comparison fails instead of the test aborting.
Json Body(const HttpReply& reply) { return Json::parse(reply.body, nullptr, false); }

// Header lines for an authorised call: the HMRC Accept line first, then the bearer token, then any
// extra lines in the order given, such as a Gov-Test-Scenario.
std::vector<std::string> Bearer(const std::string& token, std::vector<std::string> more = {}) {
    std::vector<std::string> lines = {kAccept, "Authorization: Bearer " + token};
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
}

// Example replies shipped with the sandbox tool, found relative to the test data folder.
std::string ExamplePath(const std::string& name) {
    return std::string(ORVANE_TEST_DATA_DIR) + "/../../tools/hmrc-sandbox/examples/" + name;
}

// A missing or unreadable file gives empty text and so a discarded value, which makes the
// comparison fail rather than throw.
Json Example(const std::string& name) {
    std::ifstream in(ExamplePath(name));
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str(), nullptr, false);
}

// The client's id and secret as form fields. Callers append the grant type and its own fields
// after an ampersand.
std::string Credentials(const Sandbox& sandbox) {
    return "client_secret=" + sandbox.ClientSecret() + "&client_id=" + sandbox.ClientId();
}

// The state is fixed so tests can check it is echoed as the last parameter of the redirect. extra
// is appended after the redirect address, for example a PKCE challenge.
std::string AuthoriseUrl(const Sandbox& sandbox, const std::string& scope,
                         const std::string& extra = "") {
    return "/oauth/authorize?response_type=code&client_id=" + sandbox.ClientId() +
           "&scope=" + scope + "&state=30de877c&redirect_uri=" + kRedirect + extra;
}

// True when text has the shape: '@' a lower-case hex digit, '%' a digit, '^' one of '#',
// digits and capitals; any other character stands for itself.
bool HasShape(const std::string& text, const std::string& shape) {
    // Lengths must match first, so each character pairs with exactly one position of the shape:
    // "%%%%" takes "2026" but not "202a" or "20261".
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool digit = c >= '0' && c <= '9';
        bool ok = c == shape[i];
        // A placeholder replaces the literal match, so a shape character stands for itself only
        // when it is none of '@', '%' and '^'.
        if (shape[i] == '@') ok = digit || (c >= 'a' && c <= 'f');
        if (shape[i] == '%') ok = digit;
        if (shape[i] == '^') ok = digit || c == '#' || (c >= 'A' && c <= 'Z');
        if (!ok) return false;
    }
    return true;
}

// The shape of 32 lower-case hex digits, used for codes and tokens.
const std::string kHex32(32, '@');
// The shape of a granted redirect: the code comes first, right after the question mark, and the
// fixed state comes last.
const std::string kGranted = "http://localhost:1965?code=" + kHex32 + "&state=30de877c";

std::string CodeOf(const std::string& location) {
    // Only a "code=" that starts a parameter counts. In a refused redirect the first match sits
    // inside error_code=, after an underscore, so an empty string is returned rather than the
    // error code's value. Only the first occurrence is looked at.
    size_t at = location.find("code=");
    if (at == std::string::npos || (at > 0 && location[at - 1] != '?' && location[at - 1] != '&')) {
        return "";
    }
    at += 5;
    // When no ampersand follows, find gives npos and substr takes the rest of the text.
    return location.substr(at, location.find('&', at) - at);
}

// The return the product sends: amounts with two decimals, totals in whole pounds.
Json SampleReturn(const std::string& periodKey) {
    // The figures agree with each other: the total is 1050.50 + 0.00 = 1050.50 and the net is
    // 1050.50 - 250.25 = 800.25. This lets the validation tests break one field at a time.
    return Json::parse(R"({"periodKey":")" + periodKey + R"(",
        "vatDueSales": 1050.50, "vatDueAcquisitions": 0.00, "totalVatDue": 1050.50,
        "vatReclaimedCurrPeriod": 250.25, "netVatDue": 800.25,
        "totalValueSalesExVAT": 5253, "totalValuePurchasesExVAT": 1251,
        "totalValueGoodsSuppliedExVAT": 0, "totalAcquisitionsExVAT": 0, "finalised": true})");
}

// Each test starts its own sandbox through Start, and the helpers then address that sandbox's own
// VRN.
class SandboxTest : public ::testing::Test {
protected:
    void Start(std::vector<std::string> args = kBusiness) {
        // A later Start replaces, and so ends, an earlier sandbox of the same test.
        sandbox = std::make_unique<Sandbox>(args);
        // The sandbox's log is printed when it fails to start, which is where a bad command line
        // shows up.
        ASSERT_TRUE(sandbox->Started()) << sandbox->Log();
        ASSERT_FALSE(sandbox->ClientId().empty());
    }

    std::string UserToken(const std::string& scope = "read:vat write:vat") {
        // A user grant with the given scope, read and write VAT by default. An empty token is
        // reported together with the sandbox log.
        orvane_test::Tokens tokens = sandbox->UserTokens(scope);
        EXPECT_FALSE(tokens.accessToken.empty()) << sandbox->Log();
        return tokens.accessToken;
    }

    HttpReply Vat(const std::string& token, const std::string& rest,
                  std::vector<std::string> more = {}) {
        // rest begins with a slash, as in "/obligations?status=O". Extra header lines follow the
        // bearer lines.
        return sandbox->Get("/organisations/vat/" + sandbox->Vrn() + rest, Bearer(token, more));
    }

    HttpReply Submit(const std::string& token, const std::string& body,
                     std::vector<std::string> more = {}) {
        // The JSON content type is added after the caller's extra lines.
        more.push_back("Content-Type: application/json");
        return sandbox->Post("/organisations/vat/" + sandbox->Vrn() + "/returns", body,
                             Bearer(token, more));
    }

    // Null until Start runs.
    std::unique_ptr<Sandbox> sandbox;
};

// ---- start-up and TLS --------------------------------------------------------------------

TEST_F(SandboxTest, ServesHelloWorldOverTlsVerifiedAgainstItsOwnCa) {
    Start();
    // The hello world endpoint needs no token, only the Accept line.
    HttpReply reply = sandbox->Get("/hello/world", {kAccept});
    ASSERT_TRUE(reply.transportOk) << reply.error;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(Body(reply), Json::parse(R"({"message":"Hello World"})"));
    // The correlation id is 36 characters long, the length of a UUID written with its four
    // hyphens.
    EXPECT_EQ(reply.Header("x-correlationid").size(), 36u);
    EXPECT_EQ(reply.Header("x-content-type-options"), "nosniff");

    // The certificate names localhost too, and nothing verifies without the sandbox's CA.
    HttpReply byName = sandbox->Request(
        "GET", "https://localhost:" + std::to_string(sandbox->Port()) + "/hello/world", "",
        {kAccept});
    EXPECT_EQ(byName.status, 200) << byName.error;

    // A bare libcurl handle outside the helper, so none of the sandbox's CA is configured on it.
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr);
    std::string url = sandbox->BaseUrl() + "/hello/world";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // An empty CA bundle leaves nothing to trust, so the TLS handshake must fail.
    curl_easy_setopt(curl, CURLOPT_CAINFO, "/dev/null");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    // NOSIGNAL keeps libcurl from using signals for its timeout.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    EXPECT_NE(code, CURLE_OK);
}

TEST_F(SandboxTest, ReusesItsCaFromTheStateFolderOnTheNextRun) {
    // mkdtemp replaces the six X characters in place, so dir then holds the name of the folder it
    // created.
    char dir[] = "/tmp/orvane-sandbox-state-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string first;
    {
        Sandbox a({"--state-dir", dir});
        ASSERT_TRUE(a.Started()) << a.Log();
        std::ifstream in(a.CaFile());
        first.assign(std::istreambuf_iterator<char>(in), {});
    }
    Sandbox b({"--state-dir", dir});
    ASSERT_TRUE(b.Started()) << b.Log();
    std::ifstream in(b.CaFile());
    std::string second((std::istreambuf_iterator<char>(in)), {});
    // Checking that the first read is not empty keeps two failed reads from passing as equal.
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, second);
    EXPECT_EQ(b.Get("/hello/world", {kAccept}).status, 200);
    std::filesystem::remove_all(dir);
}

TEST(SandboxCommandLine, RefusesBadOptionsWithoutStarting) {
    // Each option is malformed in a different way: a VRN of five digits, an obligation with only a
    // key and a start, a status outside HTTP's range, and an option that does not exist.
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"--vrn", "12345"},
                                               {"--obligation", "26A1,2026-01-01"},
                                               {"--fail", "path=/x,status=9999"},
                                               {"--no-such-option"}}) {
        Sandbox sandbox(args);
        EXPECT_FALSE(sandbox.Started()) << args[0];
        // Every refusal is logged with the tool's "hmrc-sandbox:" prefix.
        EXPECT_NE(sandbox.Log().find("hmrc-sandbox:"), std::string::npos) << sandbox.Log();
    }
}

// ---- OAuth ---------------------------------------------------------------------------------

TEST_F(SandboxTest, GrantPageRedirectsWithTheCodeFirstAndTheStateLast) {
    Start();
    // Without auto-grant, the authorise request answers 200 with a page asking for the grant.
    HttpReply page = sandbox->Get(AuthoriseUrl(*sandbox, "read:vat+write:vat"));
    ASSERT_EQ(page.status, 200);
    // The page names the application, both VAT scopes in words, and the VRN.
    for (const char* text : {"Orvane Bridge", "Grant authority", "View your VAT information",
                             "Change your VAT information", "123456782"}) {
        EXPECT_NE(page.body.find(text), std::string::npos) << text;
    }

    // Authorise submits the page's decision and returns the redirect location.
    std::string granted = sandbox->Authorise(AuthoriseUrl(*sandbox, "read:vat+write:vat"), true);
    EXPECT_TRUE(HasShape(granted, kGranted)) << granted;
    // A refusal redirects with the error fields and still ends with the state.
    std::string refused = sandbox->Authorise(AuthoriseUrl(*sandbox, "read:vat"), false);
    EXPECT_EQ(refused,
              "http://localhost:1965?error=access_denied&error_description=user+denied+the+"
              "authorization&error_code=USER_DENIED_AUTHORIZATION&state=30de877c");
}

TEST_F(SandboxTest, AutoGrantRedirectsAtOnceAndEachCodeIsNew) {
    // With auto-grant, the authorise request redirects at once with 302 and shows no page.
    Start({"--auto-grant"});
    HttpReply first = sandbox->Get(AuthoriseUrl(*sandbox, "read:vat"));
    HttpReply second = sandbox->Get(AuthoriseUrl(*sandbox, "read:vat"));
    ASSERT_EQ(first.status, 302);
    EXPECT_TRUE(HasShape(first.Header("location"), kGranted));
    // Two requests for the same scope get different codes.
    EXPECT_NE(CodeOf(first.Header("location")), CodeOf(second.Header("location")));

    // The authorise mode can be switched while the sandbox runs; in deny mode the sandbox answers
    // with an access_denied redirect.
    ASSERT_TRUE(sandbox->SetAuthorizeMode("deny"));
    HttpReply refused = sandbox->Get(AuthoriseUrl(*sandbox, "read:vat"));
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(refused.Header("location").find("http://localhost:1965?error=access_denied&"), 0u);
}

TEST_F(SandboxTest, BadAuthorisationRequestsGetAnErrorPageNotARedirect) {
    Start({"--auto-grant"});
    struct Case {
        std::string query;
        std::string error;
    } cases[] = {
        {"response_type=code&client_id=nobody&scope=read:vat&redirect_uri=http://localhost:1965",
         "invalid_request"},
        {"response_type=code&client_id=CLIENT&scope=read:vat&redirect_uri=https://evil.example/",
         "invalid_request"},
        {"response_type=token&client_id=CLIENT&scope=read:vat&redirect_uri=http://localhost:1965",
         "unsupported_response_type"},
        {"response_type=code&client_id=CLIENT&scope=bogus&redirect_uri=http://localhost:1965",
         "invalid_scope"},
        {"response_type=code&client_id=CLIENT&scope=read:vat&redirect_uri=http://localhost:1965"
         "&code_challenge=abcdefghijabcdefghijabcdefghijabcdefghij123&code_challenge_method=plain",
         "invalid_request"},
    };
    for (auto& c : cases) {
        // The placeholder is replaced by the real client id, which is known only once the sandbox
        // runs. The first case has no placeholder and so sends an unknown id.
        size_t client = c.query.find("CLIENT");
        if (client != std::string::npos) c.query.replace(client, 6, sandbox->ClientId());
        HttpReply reply = sandbox->Get("/oauth/authorize?" + c.query);
        // For an unknown client, a foreign redirect address, a token response type, an unknown
        // scope or a plain challenge method, the answer is 400 with no Location. Nothing goes to
        // the redirect address, and the body names the OAuth error.
        EXPECT_EQ(reply.status, 400) << c.query;
        EXPECT_TRUE(reply.Header("location").empty()) << c.query;
        EXPECT_NE(reply.body.find(c.error), std::string::npos) << c.query;
    }
}

TEST_F(SandboxTest, CodeGrantGivesHmrcsTokenReplyAndTheCodeWorksOnce) {
    Start({"--auto-grant"});
    // A fresh code from the auto-grant redirect, covering both VAT scopes.
    std::string code =
        CodeOf(sandbox->Get(AuthoriseUrl(*sandbox, "read:vat+write:vat")).Header("location"));
    ASSERT_FALSE(code.empty());
    std::string form =
        Credentials(*sandbox) +
        "&grant_type=authorization_code&redirect_uri=http://localhost:1965&code=" + code;
    HttpReply reply = sandbox->Post("/oauth/token", form, {kForm});
    ASSERT_EQ(reply.status, 200) << reply.body;
    Json json = Body(reply);
    EXPECT_EQ(json["token_type"], "bearer");
    // 14400 seconds, four hours; a refresh gives the same lifetime.
    EXPECT_EQ(json["expires_in"], 14400);
    // The scope comes back space-separated, though the authorise URL joined the scopes with '+'.
    EXPECT_EQ(json["scope"], "read:vat write:vat");
    EXPECT_TRUE(HasShape(json["access_token"].get<std::string>(), kHex32));
    EXPECT_TRUE(HasShape(json["refresh_token"].get<std::string>(), kHex32));

    // The same form fails the second time: a code is used up by its first exchange.
    HttpReply again = sandbox->Post("/oauth/token", form, {kForm});
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(Body(again),
              Json::parse(R"({"error":"invalid_request","error_description":"code is invalid"})"));
}

TEST_F(SandboxTest, TokenEndpointRefusesAsHmrcDoes) {
    Start({"--auto-grant"});
    const std::string ok = Credentials(*sandbox);
    struct Case {
        std::string form;
        long status;
        const char* error;
        const char* description;
    } cases[] = {
        {"client_secret=" + sandbox->ClientSecret() + "&grant_type=client_credentials", 400,
         "invalid_request", "client_id is required"},
        {"client_id=" + sandbox->ClientId() + "&grant_type=client_credentials", 400,
         "invalid_request", "client_secret is required"},
        {"client_secret=wrong&client_id=" + sandbox->ClientId() + "&grant_type=client_credentials",
         401, "invalid_client", "invalid client id or secret"},
        {ok, 400, "invalid_request", "grant_type is required"},
        {ok + "&grant_type=password", 400, "invalid_request", "unsupported grant_type"},
        {ok + "&grant_type=authorization_code&redirect_uri=http://localhost:1965", 400,
         "invalid_request", "code is required for given grant_type"},
        {ok + "&grant_type=authorization_code&code=abc", 400, "invalid_request",
         "redirect_uri is required"},
        {ok + "&grant_type=authorization_code&redirect_uri=http://localhost:1965&code=abc", 400,
         "invalid_request", "code is invalid"},
        {ok + "&grant_type=refresh_token&refresh_token=abc", 400, "invalid_grant",
         "refresh_token is invalid"},
        {ok + "&grant_type=client_credentials&scope=bogus", 400, "invalid_scope",
         "scope is invalid"},
        {ok + "&grant_type=client_credentials&scope=read:vat", 400, "invalid_scope",
         "scope is invalid"},
    };
    // Each form lacks or spoils one thing, which shows the order of the checks: client id, then
    // secret, then grant type. For an authorization code, the code is checked before the redirect
    // address, then the code's value. A wrong secret alone gives 401 invalid_client; every other
    // case is 400. Client credentials refuse both an unknown scope and a user scope such as
    // read:vat.
    for (const auto& c : cases) {
        HttpReply reply = sandbox->Post("/oauth/token", c.form, {kForm});
        EXPECT_EQ(reply.status, c.status) << c.form;
        Json json = Body(reply);
        // value() gives "" when the field is absent, so a missing field fails the comparison.
        EXPECT_EQ(json.value("error", ""), c.error) << c.form;
        EXPECT_EQ(json.value("error_description", ""), c.description) << c.form;
    }

    // A real code sent with another redirect address is refused.
    std::string code = CodeOf(sandbox->Get(AuthoriseUrl(*sandbox, "read:vat")).Header("location"));
    HttpReply moved = sandbox->Post(
        "/oauth/token",
        ok + "&grant_type=authorization_code&redirect_uri=http://localhost:2965&code=" + code,
        {kForm});
    EXPECT_EQ(moved.status, 400);
    EXPECT_EQ(Body(moved).value("error_description", ""), "redirect_uri is invalid");
}

TEST_F(SandboxTest, CodeVerifierIsCheckedWhenAChallengeWasGiven) {
    Start({"--auto-grant"});
    // BASE64URL(SHA-256(verifier)), worked out independently of the sandbox.
    const std::string verifier = "dBjftJeZ4CVP-mJ92IZ1ySrxIX7ybDsuIRy7KBbmdI4";
    const std::string challenge = "q4XMHZ4pFsBrBY1V6hsnco39hWU_5ZPGVqO7blXXCKM";
    struct Case {
        std::string verifierField;
        long status;
        const char* error;
    } cases[] = {
        {"&code_verifier=" + verifier, 200, ""},
        {"&code_verifier=" + std::string(43, 'a'), 400, "invalid_grant"},
        {"", 400, "invalid_request"},
    };
    // Each case fetches a new code, since a code works only once. The matching verifier gets 200,
    // a wrong verifier of the same 43-character length gets invalid_grant, and a missing verifier
    // gets invalid_request.
    for (const auto& c : cases) {
        // The challenge is sent with method S256.
        std::string location =
            sandbox
                ->Get(AuthoriseUrl(*sandbox, "read:vat",
                                   "&code_challenge=" + challenge + "&code_challenge_method=S256"))
                .Header("location");
        std::string form =
            Credentials(*sandbox) +
            "&grant_type=authorization_code&redirect_uri=http://localhost:1965&code=" +
            CodeOf(location) + c.verifierField;
        HttpReply reply = sandbox->Post("/oauth/token", form, {kForm});
        EXPECT_EQ(reply.status, c.status) << c.verifierField;
        EXPECT_EQ(Body(reply).value("error", ""), c.error) << c.verifierField;
    }
}

TEST_F(SandboxTest, CodesExpire) {
    // Codes live for one second in this run.
    Start({"--auto-grant", "--code-lifetime", "1"});
    std::string code = CodeOf(sandbox->Get(AuthoriseUrl(*sandbox, "read:vat")).Header("location"));
    // 1.3 seconds leaves a margin past the one-second lifetime.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    HttpReply reply = sandbox->Post(
        "/oauth/token",
        Credentials(*sandbox) +
            "&grant_type=authorization_code&redirect_uri=http://localhost:1965&code=" + code,
        {kForm});
    EXPECT_EQ(reply.status, 400);
    // An expired code is reported the same way as an unknown one.
    EXPECT_EQ(Body(reply).value("error_description", ""), "code is invalid");
}

TEST_F(SandboxTest, RefreshTokenWorksOnceAndEndsTheOldAccessToken) {
    Start();
    // UserTokens yields both tokens even without auto-grant.
    orvane_test::Tokens tokens = sandbox->UserTokens("read:vat write:vat");
    ASSERT_FALSE(tokens.refreshToken.empty());
    // The first access token works before the refresh.
    EXPECT_EQ(Vat(tokens.accessToken, "/obligations?status=O").status, 200);

    std::string form =
        Credentials(*sandbox) + "&grant_type=refresh_token&refresh_token=" + tokens.refreshToken;
    HttpReply refreshed = sandbox->Post("/oauth/token", form, {kForm});
    ASSERT_EQ(refreshed.status, 200) << refreshed.body;
    Json json = Body(refreshed);
    EXPECT_EQ(json["scope"], "read:vat write:vat");
    EXPECT_EQ(json["expires_in"], 14400);
    // A refresh hands out a new refresh token as well.
    EXPECT_NE(json["refresh_token"], tokens.refreshToken);

    HttpReply old = Vat(tokens.accessToken, "/obligations?status=O");
    // The refresh ends the old access token at once.
    EXPECT_EQ(old.status, 401);
    EXPECT_EQ(Body(old)["code"], "INVALID_CREDENTIALS");
    EXPECT_EQ(Vat(json["access_token"], "/obligations?status=O").status, 200);
    // Sending the same refresh token a second time fails with invalid_grant.
    EXPECT_EQ(Body(sandbox->Post("/oauth/token", form, {kForm})).value("error", ""),
              "invalid_grant");
}

TEST_F(SandboxTest, HelloEndpointsCheckTokenKindAndScope) {
    Start();
    // One application token through client credentials, and two user tokens with different scopes.
    std::string app = sandbox->ApplicationTokens("hello").accessToken;
    std::string user = UserToken("hello");
    std::string vatUser = UserToken("read:vat");
    ASSERT_FALSE(app.empty());
    struct Case {
        const char* path;
        std::vector<std::string> headers;
        long status;
        std::string expected;  // the message, or the error code
    } cases[] = {
        {"/hello/world", {kAccept}, 200, "Hello World"},
        {"/hello/world", {"Accept: application/json"}, 406, "ACCEPT_HEADER_INVALID"},
        {"/hello/application", Bearer(app), 200, "Hello Application"},
        {"/hello/application", {kAccept}, 401, "MISSING_CREDENTIALS"},
        {"/hello/user", Bearer(user), 200, "Hello User"},
        {"/hello/user", Bearer(app), 401, "INVALID_CREDENTIALS"},
        {"/hello/user", Bearer(vatUser), 403, "INVALID_SCOPE"},
        {"/hello/user", Bearer("0123456789abcdef0123456789abcdef"), 401, "INVALID_CREDENTIALS"},
    };
    // The hello endpoints check, in order: the Accept line, that a token is present, and that it
    // is the right kind (an application token on the user endpoint gets 401). For a user token
    // they also check its scope (read:vat on the user endpoint gets 403). An unknown token of the
    // right shape gets 401 too.
    for (const auto& c : cases) {
        HttpReply reply = sandbox->Get(c.path, c.headers);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.expected;
        Json json = Body(reply);
        // A success carries message, and a failure carries code.
        EXPECT_EQ(c.status == 200 ? json.value("message", "") : json.value("code", ""), c.expected);
    }
    // The XML form of the Accept value gives the message as XML.
    HttpReply xml = sandbox->Get("/hello/world", {"Accept: application/vnd.hmrc.1.0+xml"});
    EXPECT_EQ(xml.body, "<message>Hello World</message>");
}

// ---- VAT: common checks -------------------------------------------------------------------

TEST_F(SandboxTest, VatCallsCheckAcceptTokenScopeAndVrn) {
    Start();
    std::string token = UserToken();
    std::string readOnly = UserToken("read:vat");
    std::string app = sandbox->ApplicationTokens("hello").accessToken;
    // Paths for the sandbox's own VRN.
    const std::string base = "/organisations/vat/" + sandbox->Vrn();
    struct Case {
        std::string method, path;
        std::vector<std::string> headers;
        long status;
        const char* code;
    } cases[] = {
        {"GET", base + "/obligations?status=O", {kAccept}, 401, "MISSING_CREDENTIALS"},
        {"GET", base + "/obligations?status=O", Bearer("ffff"), 401, "INVALID_CREDENTIALS"},
        {"GET", base + "/obligations?status=O", Bearer(app), 401, "INVALID_CREDENTIALS"},
        {"GET",
         base + "/obligations?status=O",
         {"Authorization: Bearer " + token},
         406,
         "ACCEPT_HEADER_INVALID"},
        {"GET",
         base + "/obligations?status=O",
         {"Accept: application/json", "Authorization: Bearer " + token},
         406,
         "ACCEPT_HEADER_INVALID"},
        {"GET", "/organisations/vat/12345/obligations?status=O", Bearer(token), 400, "VRN_INVALID"},
        {"GET", "/organisations/vat/999999999/obligations?status=O", Bearer(token), 403,
         "CLIENT_OR_AGENT_NOT_AUTHORISED"},
        {"GET", base + "/obligations?status=O", Bearer(token, {"Gov-Test-Scenario: NO_SUCH"}), 400,
         "RULE_INCORRECT_GOV_TEST_SCENARIO"},
        {"POST", base + "/returns", Bearer(readOnly, {"Content-Type: application/json"}), 403,
         "INVALID_SCOPE"},
        {"GET", base + "/nothing-here", Bearer(token), 404, "MATCHING_RESOURCE_NOT_FOUND"},
    };
    // The cases show the order of the checks: credentials come before the Accept line, since a
    // good token without Accept gets 406 but no token gets 401. A malformed VRN gets 400, a
    // well-formed VRN that is not granted 403, an unknown scenario 400, a read-only token posting
    // a return 403, and an unknown path 404.
    for (const auto& c : cases) {
        HttpReply reply =
            sandbox->Request(c.method, c.path, SampleReturn("26A2").dump(), c.headers);
        EXPECT_EQ(reply.status, c.status) << c.path << " " << c.code;
        EXPECT_EQ(Body(reply).value("code", ""), c.code) << c.path;
        // Every answer carries a correlation id, errors included.
        EXPECT_FALSE(reply.Header("x-correlationid").empty());
        if (c.status == 401) {
            // Every 401 names the bearer realm in WWW-Authenticate.
            EXPECT_EQ(reply.Header("www-authenticate"), "Bearer realm=\"HMRC API Platform\"");
        }
    }

    // ExpireTokens ends the tokens already issued, so a token that worked now reads as invalid
    // credentials.
    ASSERT_TRUE(sandbox->ExpireTokens());
    EXPECT_EQ(Body(Vat(token, "/obligations?status=O")).value("code", ""), "INVALID_CREDENTIALS");
}

// ---- obligations ----------------------------------------------------------------------------

TEST_F(SandboxTest, ObligationQueriesAreValidatedAsHmrcDoes) {
    Start();
    std::string token = UserToken();
    struct Case {
        const char* query;
        long status;
        const char* message;
    } cases[] = {
        {"", 400, "INVALID_DATE_FROM"},
        {"?status=O", 200, ""},
        {"?status=F", 400, "MISSING_DATE_RANGE"},
        {"?status=X", 400, "INVALID_STATUS"},
        {"?from=2026-01-01", 400, "INVALID_DATE_TO"},
        {"?to=2026-06-30", 400, "INVALID_DATE_FROM"},
        {"?from=2026-13-01&to=2026-12-01", 400, "INVALID_DATE_FROM"},
        {"?from=2026-1-01&to=2026-12-01", 400, "INVALID_DATE_FROM"},
        {"?from=2026-01-01&to=2026-02-30", 400, "INVALID_DATE_TO"},
        {"?from=2026-01-01&to=2026-12-01&status=A", 400, "INVALID_STATUS"},
        {"?from=2026-06-01&to=2026-06-01", 400, "INVALID_DATE_RANGE"},
        {"?from=2026-06-01&to=2026-05-01", 400, "INVALID_DATE_RANGE"},
        {"?from=2025-12-01&to=2026-12-01", 200, ""},
        {"?from=2025-12-01&to=2026-12-02", 400, "INVALID_DATE_RANGE"},
        {"?from=2026-01-01&to=2026-12-31&status=F", 200, ""},
    };
    // With no query at all, the from date is reported first. Status O stands alone, while F needs
    // a range. Dates must be real and written with two-digit months, and from must come before to.
    // A span of 365 days passes, and one day more fails.
    for (const auto& c : cases) {
        HttpReply reply = Vat(token, std::string("/obligations") + c.query);
        EXPECT_EQ(reply.status, c.status) << c.query;
        if (c.status == 400) {
            // A 400 here has just two fields, statusCode and message, not the code field the other
            // errors use.
            EXPECT_EQ(Body(reply), (Json{{"statusCode", 400}, {"message", c.message}})) << c.query;
        }
    }
}

TEST_F(SandboxTest, ObligationsOfTheBusinessFollowStatusAndDates) {
    Start();
    std::string token = UserToken();
    // Joins each obligation as periodKey:status followed by a space, in the order given.
    auto keys = [&](const std::string& query) {
        std::string out;
        Json json = Body(Vat(token, "/obligations" + query));
        for (const auto& item : json["obligations"]) {
            out += item["periodKey"].get<std::string>() + ":" + item["status"].get<std::string>() +
                   " ";
        }
        return out;
    };
    // Open obligations need no dates. They include 26A4, which is still running on the sandbox's
    // today.
    EXPECT_EQ(keys("?status=O"), "26A2:O 26A3:O 26A4:O ");
    // A range lists filed and open obligations alike; status F narrows it to the filed one.
    EXPECT_EQ(keys("?from=2026-01-01&to=2026-06-30"), "26A1:F 26A2:O ");
    EXPECT_EQ(keys("?from=2026-01-01&to=2026-12-31&status=F"), "26A1:F ");
    // The fifth field of an --obligation, where given, is the received date. 26A1 has one, so it
    // reads as filed and carries that date.
    Json filed = Body(Vat(token, "/obligations?from=2026-01-01&to=2026-03-31"))["obligations"][0];
    EXPECT_EQ(filed, Json::parse(R"({"start":"2026-01-01","end":"2026-03-31","due":"2026-05-07",
                                    "status":"F","periodKey":"26A1","received":"2026-05-01"})"));
    HttpReply none = Vat(token, "/obligations?from=2025-01-01&to=2025-06-30");
    // A range with no obligation gets 404 NOT_FOUND, not an empty list.
    EXPECT_EQ(none.status, 404);
    EXPECT_EQ(Body(none).value("code", ""), "NOT_FOUND");
}

TEST_F(SandboxTest, EveryObligationsScenarioOfTheDialogAnswers) {
    Start();
    std::string token = UserToken();
    const char* scenarios[] = {
        "QUARTERLY_NONE_MET",       "QUARTERLY_ONE_MET",       "QUARTERLY_TWO_MET",
        "QUARTERLY_THREE_MET",      "QUARTERLY_FOUR_MET",      "MONTHLY_NONE_MET",
        "MONTHLY_ONE_MET",          "MONTHLY_TWO_MET",         "MONTHLY_THREE_MET",
        "MONTHLY_OBS_01_OPEN",      "MONTHLY_OBS_02_OPEN",     "MONTHLY_OBS_03_OPEN",
        "MONTHLY_OBS_04_OPEN",      "MONTHLY_OBS_05_OPEN",     "MONTHLY_OBS_06_OPEN",
        "MONTHLY_OBS_07_OPEN",      "MONTHLY_OBS_08_OPEN",     "MONTHLY_OBS_09_OPEN",
        "MONTHLY_OBS_10_OPEN",      "MONTHLY_OBS_11_OPEN",     "MONTHLY_OBS_12_OPEN",
        "MONTHLY_OBS_12_FULFILLED", "QUARTERLY_OBS_01_OPEN",   "QUARTERLY_OBS_02_OPEN",
        "QUARTERLY_OBS_03_OPEN",    "QUARTERLY_OBS_04_OPEN",   "QUARTERLY_OBS_04_FULFILLED",
        "MULTIPLE_OPEN_MONTHLY",    "MULTIPLE_OPEN_QUARTERLY", "OBS_SPANS_MULTIPLE_YEARS",
    };
    // A scenario header replaces the business's own obligations, so each scenario answers 200 for
    // a year in which the business has none.
    for (const char* scenario : scenarios) {
        HttpReply reply = Vat(token, "/obligations?from=2022-01-01&to=2022-12-31",
                              {std::string("Gov-Test-Scenario: ") + scenario});
        ASSERT_EQ(reply.status, 200) << scenario << " " << reply.body;
        Json list = Body(reply)["obligations"];
        ASSERT_FALSE(list.empty()) << scenario;
        for (const auto& item : list) {
            // Period keys are four characters of digits, capitals or '#'.
            EXPECT_TRUE(HasShape(item["periodKey"].get<std::string>(), "^^^^"));
            bool fulfilled = item["status"] == "F";
            // received is present exactly when the status is F.
            EXPECT_EQ(item.contains("received"), fulfilled) << scenario;
            // Dates are ISO text, so comparing the strings compares the days.
            EXPECT_LT(item["start"].get<std::string>(), item["end"].get<std::string>()) << scenario;
            EXPECT_LT(item["end"].get<std::string>(), item["due"].get<std::string>()) << scenario;
        }
    }
    // The NOT_FOUND scenario gets 404 even for the open status.
    HttpReply notFound = Vat(token, "/obligations?status=O", {"Gov-Test-Scenario: NOT_FOUND"});
    EXPECT_EQ(notFound.status, 404);
}

TEST_F(SandboxTest, CapturedObligationsScenariosMatchHmrcsData) {
    Start();
    std::string token = UserToken();
    // The same range and one scenario header each time, so the replies can match HMRC's examples
    // as they stand.
    auto get = [&](const char* scenario) {
        return Body(Vat(token, "/obligations?from=2017-01-01&to=2017-06-30",
                        {std::string("Gov-Test-Scenario: ") + scenario}));
    };
    EXPECT_EQ(get("QUARTERLY_ONE_MET"), Example("obligations.get.200.example-1.json"));
    EXPECT_EQ(get("MONTHLY_ONE_MET"), Example("obligations.get.200.example-2.json"));
    // With no quarter met, one open quarter is listed, under key 18A1.
    EXPECT_EQ(get("QUARTERLY_NONE_MET"),
              Json::parse(R"({"obligations":[{"start":"2017-01-01","end":"2017-03-31",
                  "due":"2017-05-07","status":"O","periodKey":"18A1"}]})"));
    Json four = get("QUARTERLY_FOUR_MET")["obligations"];
    ASSERT_EQ(four.size(), 4u);
    // The fourth quarter of the four-met scenario was received a day before it was due.
    EXPECT_EQ(four[3]["due"], "2018-02-07");
    EXPECT_EQ(four[3]["received"], "2018-02-06");
}

// ---- returns ----------------------------------------------------------------------------------

TEST_F(SandboxTest, SubmittedPeriodReadsAsFulfilledAndCanBeViewed) {
    Start();
    std::string token = UserToken();
    // A filed return is answered 201.
    HttpReply receipt = Submit(token, SampleReturn("26A2").dump());
    ASSERT_EQ(receipt.status, 201) << receipt.body;
    // The receipt id has the shape of a version 4 UUID, with a 4 opening the third group.
    EXPECT_TRUE(HasShape(receipt.Header("receipt-id"), "@@@@@@@@-@@@@-4@@@-@@@@-@@@@@@@@@@@@"));
    // The timestamp header stops at seconds.
    EXPECT_TRUE(HasShape(receipt.Header("receipt-timestamp"), "%%%%-%%-%%T%%:%%:%%Z"));
    EXPECT_FALSE(receipt.Header("x-correlationid").empty());
    Json body = Body(receipt);
    // The form bundle number is twelve digits.
    EXPECT_TRUE(HasShape(body["formBundleNumber"].get<std::string>(), std::string(12, '%')));
    EXPECT_TRUE(body.contains("processingDate"));
    EXPECT_TRUE(body.contains("chargeRefNumber"));  // 800.25 is payable

    Json listed = Body(Vat(token, "/obligations?from=2026-04-01&to=2026-06-30"))["obligations"][0];
    EXPECT_EQ(listed["status"], "F");
    // The received date is the sandbox's fixed today from --today, not the real day.
    EXPECT_EQ(listed["received"], "2026-12-16");

    Json expected = SampleReturn("26A2");
    // The view returns the figures as sent, without finalised.
    expected.erase("finalised");
    HttpReply view = Vat(token, "/returns/26A2");
    EXPECT_EQ(view.status, 200);
    EXPECT_EQ(Body(view), expected);

    Json liabilities =
        Body(Vat(token, "/liabilities?from=2026-04-01&to=2026-12-16"))["liabilities"];
    ASSERT_EQ(liabilities.size(), 1u);
    EXPECT_EQ(liabilities[0]["outstandingAmount"], 800.25);

    HttpReply again = Submit(token, SampleReturn("26A2").dump());
    EXPECT_EQ(again.status, 403);
    // A second return for the period is refused with 403, and the reason is wrapped in errors.
    EXPECT_EQ(Body(again)["errors"][0]["code"], "DUPLICATE_SUBMISSION");
}

TEST_F(SandboxTest, ReturnsOfOpenRunningAndUnknownPeriods) {
    Start();
    std::string token = UserToken();
    // 26A4 ends after the sandbox's today, so it cannot be filed yet.
    HttpReply early = Submit(token, SampleReturn("26A4").dump());
    EXPECT_EQ(early.status, 403);
    EXPECT_EQ(Body(early).value("code", ""), "TAX_PERIOD_NOT_ENDED");

    HttpReply open = Vat(token, "/returns/26A3");
    EXPECT_EQ(open.status, 404);
    // An open period's return gets 404 with an empty body.
    EXPECT_TRUE(open.body.empty());
    EXPECT_EQ(Vat(token, "/returns/26A1").status, 200);  // filed before the run
    // A key of the allowed shape that names no obligation gets 404. The lower-case key below is
    // malformed and gets 400.
    EXPECT_EQ(Vat(token, "/returns/%23001").status, 404);

    HttpReply badKey = Vat(token, "/returns/26a1");
    EXPECT_EQ(badKey.status, 400);
    EXPECT_EQ(Body(badKey)["errors"][0]["code"], "PERIOD_KEY_INVALID");
    // The scenario refuses even a return that exists.
    HttpReply tooOld = Vat(token, "/returns/26A1", {"Gov-Test-Scenario: DATE_RANGE_TOO_LARGE"});
    EXPECT_EQ(tooOld.status, 403);
    EXPECT_EQ(Body(tooOld)["errors"][0]["code"], "DATE_RANGE_TOO_LARGE");
}

TEST_F(SandboxTest, ReturnBodiesAreValidatedLevelByLevel) {
    Start();
    std::string token = UserToken();
    // Builds the sample return with one field replaced, or removed when the value given is the
    // discarded marker.
    auto with = [](const char* field, const Json& value) {
        Json body = SampleReturn("26A2");
        if (value.is_discarded()) {
            body.erase(field);
        } else {
            body[field] = value;
        }
        return body.dump();
    };
    // A discarded json value marks a field to remove; no field is ever set to it.
    const Json missing = Json::value_t::discarded;
    struct Case {
        std::string body;
        long status;
        const char* code;
        const char* path;  // of the single error, or "" when wrapped
        size_t wrapped;    // number of wrapped errors
    } cases[] = {
        {with("vatDueSales", missing), 400, "MANDATORY_FIELD_MISSING", "/vatDueSales", 0},
        {with("finalised", missing), 400, "MANDATORY_FIELD_MISSING", "/finalised", 0},
        {with("vatDueSales", "1050.50"), 400, "INVALID_NUMERIC_VALUE", "/vatDueSales", 0},
        {with("periodKey", "26a2"), 400, "PERIOD_KEY_INVALID", "/periodKey", 0},
        {with("vatReclaimedCurrPeriod", 250.255), 400, "INVALID_MONETARY_AMOUNT",
         "/vatReclaimedCurrPeriod", 0},
        {with("netVatDue", -800.25), 400, "INVALID_MONETARY_AMOUNT", "/netVatDue", 0},
        {with("totalValueSalesExVAT", 5253.5), 400, "INVALID_MONETARY_AMOUNT",
         "/totalValueSalesExVAT", 0},
        {with("totalValueSalesExVAT", 99999999999999.0), 400, "INVALID_MONETARY_AMOUNT",
         "/totalValueSalesExVAT", 0},
        {with("totalVatDue", 1050.51), 400, "INVALID_REQUEST", "", 2},  // total and net wrong
        {with("netVatDue", 800.26), 400, "VAT_NET_VALUE", "/netVatDue", 0},
        {with("finalised", false), 403, "BUSINESS_ERROR", "", 1},
        {with("finalised", "yes"), 400, "INVALID_BOOLEAN_VALUE", "/finalised", 0},
        {"{\"periodKey\":\"26A2\",", 400, "INVALID_REQUEST", "", 0},
        {"[1,2]", 400, "INVALID_REQUEST", "", 0},
    };
    // The checks come in levels. A missing field, a wrong type or a malformed amount gives one
    // error with its path. Then come the sums: totalVatDue 1050.51 is wrong against 1050.50 + 0,
    // and it makes the net wrong against 1050.51 - 250.25 = 800.26, so two errors are wrapped.
    // netVatDue 800.26 alone gives VAT_NET_VALUE. Amounts allow two decimals and no minus sign,
    // and the ExVAT totals whole pounds only. finalised false is a 403 business error.
    for (const auto& c : cases) {
        HttpReply reply = Submit(token, c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        Json json = Body(reply);
        EXPECT_EQ(json.value("code", ""), c.code) << c.body;
        // The path is checked only when the case gives one.
        if (*c.path) {
            EXPECT_EQ(json.value("path", ""), c.path) << c.body;
        }
        // Without an errors array the count is 0, which covers text that is not a JSON object.
        EXPECT_EQ(json.contains("errors") ? json["errors"].size() : 0u, c.wrapped) << c.body;
    }
    // Two bad fields are both reported.
    Json twoBad = SampleReturn("26A2");
    twoBad.erase("vatDueSales");
    twoBad["netVatDue"] = "x";
    Json json = Body(Submit(token, twoBad.dump()));
    ASSERT_EQ(json.value("code", ""), "INVALID_REQUEST");
    // Both errors are wrapped, in the order of the fields in the return.
    EXPECT_EQ(json["errors"][0]["path"], "/vatDueSales");
    EXPECT_EQ(json["errors"][1]["path"], "/netVatDue");

    // Nothing of that reached the business: the period is still open.
    EXPECT_EQ(Submit(token, SampleReturn("26A2").dump()).status, 201);
}

TEST_F(SandboxTest, SubmissionScenariosAnswerWithoutFilingAnything) {
    Start();
    std::string token = UserToken();
    struct Case {
        const char* scenario;
        long status;
        const char* code;
    } cases[] = {
        {"INVALID_VRN", 400, "VRN_INVALID"},
        {"INVALID_PERIODKEY", 400, "PERIOD_KEY_INVALID"},
        {"INVALID_PAYLOAD", 400, "INVALID_REQUEST"},
        {"DUPLICATE_SUBMISSION", 403, "BUSINESS_ERROR"},
        {"TAX_PERIOD_NOT_ENDED", 403, "TAX_PERIOD_NOT_ENDED"},
    };
    for (const auto& c : cases) {
        // Each scenario answers its own error for a valid return, whatever the body.
        HttpReply reply = Submit(token, SampleReturn("26A2").dump(),
                                 {std::string("Gov-Test-Scenario: ") + c.scenario});
        EXPECT_EQ(reply.status, c.status) << c.scenario;
        EXPECT_EQ(Body(reply).value("code", ""), c.code) << c.scenario;
    }
    // The view still finds no return, so none of the scenarios filed one.
    EXPECT_EQ(Vat(token, "/returns/26A2").status, 404);
}

// HMRC's reply to a second return for a period it holds.
const Json kDuplicate = Json::parse(
    R"({"code":"BUSINESS_ERROR","message":"Business validation error","errors":[{"code":)"
    R"("DUPLICATE_SUBMISSION","message":"The VAT return was already submitted for the given )"
    R"(period."}]})");

TEST_F(SandboxTest, ReceiptBodyCarriesAChargeReferenceOnlyWhenVatIsDue) {
    Start();
    std::string token = UserToken();
    HttpReply due = Submit(token, SampleReturn("26A2").dump());
    ASSERT_EQ(due.status, 201) << due.body;
    Json body = Body(due);
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys sorted, so this list is in alphabetical order whatever
    // order the sandbox wrote them in.
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"chargeRefNumber", "formBundleNumber",
                                              "paymentIndicator", "processingDate"}));
    // The processing date carries milliseconds, unlike the receipt-timestamp header.
    EXPECT_TRUE(HasShape(body.value("processingDate", ""), "%%%%-%%-%%T%%:%%:%%.%%%Z"));
    EXPECT_TRUE(HasShape(body.value("formBundleNumber", ""), "%%%%%%%%%%%%"));
    std::string indicator = body.value("paymentIndicator", "");
    // Either payment indicator may come back.
    EXPECT_TRUE(indicator == "BANK" || indicator == "DD") << indicator;
    // The charge reference is 16 characters long.
    EXPECT_EQ(body.value("chargeRefNumber", "").size(), 16u);
    // The signature header is still sent, with fixed text.
    EXPECT_EQ(due.Header("receipt-signature"), "This has been deprecated - DO NOT USE");
    EXPECT_TRUE(HasShape(due.Header("x-correlationid"), "@@@@@@@@-@@@@-4@@@-@@@@-@@@@@@@@@@@@"));

    // A repayment: more reclaimed than due.
    Json repayment = SampleReturn("26A3");
    // 100.00 due less 300.50 reclaimed is -200.50. netVatDue is sent as its size, 200.50, since a
    // negative net is refused.
    repayment["vatDueSales"] = 100.00;
    repayment["totalVatDue"] = 100.00;
    repayment["vatReclaimedCurrPeriod"] = 300.50;
    repayment["netVatDue"] = 200.50;
    HttpReply owed = Submit(token, repayment.dump());
    ASSERT_EQ(owed.status, 201) << owed.body;
    Json owedBody = Body(owed);
    // Money owed back to the business carries no charge reference.
    EXPECT_FALSE(owedBody.contains("chargeRefNumber")) << owed.body;
    EXPECT_TRUE(owedBody.contains("formBundleNumber"));
    // Each filed return gets its own receipt id.
    EXPECT_NE(owed.Header("receipt-id"), due.Header("receipt-id"));
}

TEST_F(SandboxTest, DuplicateSubmissionKeepsTheReturnFiledFirst) {
    Start();
    std::string token = UserToken();
    ASSERT_EQ(Submit(token, SampleReturn("26A2").dump()).status, 201);

    Json changed = SampleReturn("26A2");
    // Changing a whole-pound figure makes the second return differ from the first.
    changed["totalValueSalesExVAT"] = 9999;
    HttpReply again = Submit(token, changed.dump());
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(Body(again), kDuplicate);
    // The refusal carries no receipt id.
    EXPECT_TRUE(again.Header("receipt-id").empty());

    Json expected = SampleReturn("26A2");
    expected.erase("finalised");
    // The view still shows the first return, not the changed one.
    EXPECT_EQ(Body(Vat(token, "/returns/26A2")), expected);

    // A period filed before the run is held as well.
    HttpReply early = Submit(token, SampleReturn("26A1").dump());
    // 26A1 has a received date in kBusiness, so it counts as filed already and is refused the same
    // way.
    EXPECT_EQ(early.status, 403);
    EXPECT_EQ(Body(early), kDuplicate);
    HttpReply held = Vat(token, "/returns/26A1");
    EXPECT_EQ(held.status, 200);
    EXPECT_EQ(Body(held).value("periodKey", ""), "26A1");
}

TEST_F(SandboxTest, LostReplyLeavesTheReturnFiled) {
    Start();
    std::string token = UserToken();
    // A rule under which the POST is filed but never answered.
    orvane_test::FailureRule lose;
    lose.path = "/organisations/vat/*";
    lose.method = "POST";
    lose.action = "lose";
    ASSERT_TRUE(sandbox->Fail(lose));
    // Recording starts afresh, so the submission is the only request seen.
    ASSERT_TRUE(sandbox->ClearRequests());

    HttpReply lost = Submit(token, SampleReturn("26A2").dump());
    // The client sees a transport failure and no status.
    EXPECT_FALSE(lost.transportOk);
    EXPECT_EQ(lost.status, 0);
    EXPECT_TRUE(lost.body.empty());
    std::vector<orvane_test::RecordedRequest> requests = sandbox->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");

    // Yet the period reads as filed, the return can be viewed, and a second attempt is a
    // duplicate.
    Json listed = Body(Vat(token, "/obligations?from=2026-04-01&to=2026-06-30"))["obligations"][0];
    EXPECT_EQ(listed["status"], "F");
    Json expected = SampleReturn("26A2");
    expected.erase("finalised");
    HttpReply view = Vat(token, "/returns/26A2");
    EXPECT_EQ(view.status, 200);
    EXPECT_EQ(Body(view), expected);
    HttpReply again = Submit(token, SampleReturn("26A2").dump());
    EXPECT_EQ(again.status, 403);
    EXPECT_EQ(Body(again), kDuplicate);

    // With a delay the return is filed before the wait: a client that gives up during it has
    // filed the return all the same.
    lose.delayMs = 5000;
    // The same rule, now with a 5000 ms wait before the reply is lost.
    ASSERT_TRUE(sandbox->Fail(lose));
    // Written by the client thread and read here while that thread runs, so it must be atomic.
    std::atomic<bool> ended{false};
    // Written by the thread and read only after join.
    HttpReply late;
    std::thread client([&] {
        late = Submit(token, SampleReturn("26A3").dump());
        ended = true;
    });
    // Polls the view of 26A3 for up to 20 seconds, until it shows the return.
    bool filed =
        orvane_test::WaitFor([&] { return Vat(token, "/returns/26A3").status == 200; }, 20000);
    // Read before join, because after join ended is always true. If the return is visible while
    // the client is still waiting, it was filed before the delay ran out.
    bool filedWhileHeld = !ended;
    client.join();
    EXPECT_TRUE(filed);
    EXPECT_TRUE(filedWhileHeld);
    EXPECT_FALSE(late.transportOk);
    EXPECT_EQ(late.status, 0);

    orvane_test::FailureRule withStatus = lose;
    withStatus.status = 500;
    EXPECT_FALSE(sandbox->Fail(withStatus));  // a lost reply has no status
}

TEST_F(SandboxTest, ThrottledDownloadsCarryRetryAfter) {
    Start();
    std::string token = UserToken();
    orvane_test::FailureRule throttle;
    throttle.path = "/organisations/vat/*";
    throttle.method = "GET";
    // A 429 with a Retry-After of two seconds.
    throttle.status = 429;
    throttle.retryAfter = 2;
    ASSERT_TRUE(sandbox->Fail(throttle));

    HttpReply throttled = Vat(token, "/obligations?status=O");
    EXPECT_EQ(throttled.status, 429);
    EXPECT_EQ(throttled.Header("retry-after"), "2");
    EXPECT_EQ(Body(throttled).value("code", ""), "MESSAGE_THROTTLED_OUT");
    HttpReply next = Vat(token, "/obligations?status=O");
    // The rule had no times set and answered one request; the next request gets through.
    EXPECT_EQ(next.status, 200);
    // A normal reply carries no Retry-After.
    EXPECT_TRUE(next.Header("retry-after").empty());

    orvane_test::FailureRule bare = throttle;
    bare.status = 0;
    bare.delayMs = 10;
    EXPECT_FALSE(sandbox->Fail(bare));  // a Retry-After goes with a status
    // 86401 seconds is one more than a day, and the rule is refused.
    throttle.retryAfter = 86401;
    EXPECT_FALSE(sandbox->Fail(throttle));
}

TEST_F(SandboxTest, ThrottleFromTheCommandLineSparesSubmissions) {
    std::vector<std::string> args = kBusiness;
    // A GET-only rule that answers 503 every time (times -1), with a Retry-After of 0.
    args.insert(args.end(), {"--fail",
                             "path=/organisations/vat/*,method=GET,status=503,"
                             "retry_after=0,times=-1"});
    Start(args);
    std::string token = UserToken();
    HttpReply unavailable = Vat(token, "/obligations?status=O");
    EXPECT_EQ(unavailable.status, 503);
    // A Retry-After of 0 is still sent.
    EXPECT_EQ(unavailable.Header("retry-after"), "0");
    // The rule names GET, so the POST of a return is filed as normal.
    EXPECT_EQ(Submit(token, SampleReturn("26A2").dump()).status, 201);

    // At start-up, a Retry-After on a drop with no status is refused, just as it is through Fail.
    Sandbox refused({"--fail", "path=*,action=drop,retry_after=1"});
    EXPECT_FALSE(refused.Started());
}

// ---- liabilities, payments, penalties ------------------------------------------------------

TEST_F(SandboxTest, LiabilityAndPaymentScenariosAndDateChecks) {
    Start();
    std::string token = UserToken();
    struct Case {
        const char* what;
        const char* query;
        const char* scenario;
        long status;
        size_t count;         // items when 200
        const char* message;  // error when 400
    } cases[] = {
        {"liabilities", "?from=2017-01-01&to=2017-12-31", "SINGLE_LIABILITY", 200, 1, ""},
        {"liabilities", "?from=2017-01-01&to=2017-12-31", "MULTIPLE_LIABILITIES", 200, 4, ""},
        {"liabilities", "?from=2017-01-01&to=2017-06-30", "MULTIPLE_LIABILITIES", 200, 2, ""},
        {"liabilities", "?from=2018-01-01&to=2018-12-31", "MULTIPLE_LIABILITIES_2018_19", 200, 4,
         ""},
        {"liabilities", "?from=2018-01-01&to=2018-12-31", "SINGLE_LIABILITY_2018_19", 200, 1, ""},
        {"payments", "?from=2017-01-01&to=2017-12-31", "SINGLE_PAYMENT", 200, 1, ""},
        {"payments", "?from=2017-01-01&to=2017-12-31", "MULTIPLE_PAYMENTS", 200, 6, ""},
        {"payments", "?from=2018-01-01&to=2018-12-31", "MULTIPLE_PAYMENTS_2018_19", 200, 6, ""},
        {"payments", "?from=2022-01-01&to=2022-12-31", "", 404, 0, ""},
        {"liabilities", "?to=2017-12-31", "", 400, 0, "DATE_FROM_INVALID"},
        {"liabilities", "?from=2016-04-05&to=2016-12-31", "", 400, 0, "DATE_FROM_INVALID"},
        {"payments", "?from=2026-01-01&to=2026-12-17", "", 400, 0, "DATE_TO_INVALID"},
        {"payments", "?from=2026-01-01", "", 400, 0, "DATE_TO_INVALID"},
        {"payments", "?from=2025-01-01&to=2026-01-01", "", 400, 0, "DATE_RANGE_INVALID"},
        {"liabilities", "?from=2025-06-01&to=2025-06-01", "", 400, 0, "DATE_RANGE_INVALID"},
    };
    // Each scenario narrows to its range: four liabilities over the year, two over its first half.
    // With no scenario the business has no payments, and the range gets 404. The earliest from
    // tried is too early, a to one day past the sandbox's today is too late, a missing date is
    // invalid, and equal dates are invalid. A span of 365 days is refused here, though the
    // obligations accept that span.
    for (const auto& c : cases) {
        std::vector<std::string> more;
        // The scenario header is sent only when the case names one.
        if (*c.scenario) more.push_back(std::string("Gov-Test-Scenario: ") + c.scenario);
        HttpReply reply = Vat(token, std::string("/") + c.what + c.query, more);
        EXPECT_EQ(reply.status, c.status) << c.what << c.query << " " << c.scenario;
        Json json = Body(reply);
        if (c.status == 200) {
            // The list is keyed by the same word as the path.
            EXPECT_EQ(json[c.what].size(), c.count) << c.scenario;
        }
        if (c.status == 400) {
            EXPECT_EQ(json.value("message", ""), c.message) << c.query;
        }
    }
    Json single = Body(Vat(token, "/liabilities?from=2017-01-01&to=2017-12-31",
                           {"Gov-Test-Scenario: SINGLE_LIABILITY"}));
    // The single liability in full, with its amounts as whole numbers.
    EXPECT_EQ(single,
              Json::parse(R"({"liabilities":[{"taxPeriod":{"from":"2017-01-01","to":"2017-02-01"},
        "type":"VAT Return Debit Charge","originalAmount":463872,"outstandingAmount":463872,
        "due":"2017-03-08"}]})"));
}

TEST_F(SandboxTest, PenaltiesScenariosAndFinancialDetails) {
    Start();
    std::string token = UserToken();
    // With no scenario, the penalties reply is HMRC's second example.
    EXPECT_EQ(Body(Vat(token, "/penalties")), Example("penalties.get.200.example-2.json"));
    // NO_PENALTIES gives an empty object.
    EXPECT_EQ(Body(Vat(token, "/penalties", {"Gov-Test-Scenario: NO_PENALTIES"})), Json::object());
    struct Case {
        const char* scenario;
        bool submissions;
        bool payments;
    } cases[] = {
        {"LATE_SUBMISSION", true, false},
        {"LATE_PAYMENT", false, true},
        {"MULTIPLE_PENALTIES", true, true},
        {"MULTIPLE_LATE_PAYMENT_PENALTIES", false, true},
        {"MULTIPLE_LATE_SUBMISSION_PENALTIES", true, false},
        {"THRESHOLD_LATE_SUBMISSION_PENALTIES", true, false},
        {"CHARGE_LATE_SUBMISSION_PENALTIES", true, false},
    };
    // Every scenario has totalisations, and its late submission and late payment parts appear
    // exactly as the scenario's name says.
    for (const auto& c : cases) {
        HttpReply reply =
            Vat(token, "/penalties", {std::string("Gov-Test-Scenario: ") + c.scenario});
        ASSERT_EQ(reply.status, 200) << c.scenario;
        Json json = Body(reply);
        EXPECT_TRUE(json.contains("totalisations")) << c.scenario;
        EXPECT_EQ(json.contains("lateSubmissionPenalty"), c.submissions) << c.scenario;
        EXPECT_EQ(json.contains("latePaymentPenalty"), c.payments) << c.scenario;
    }
    Json threshold =
        Body(Vat(token, "/penalties", {"Gov-Test-Scenario: THRESHOLD_LATE_SUBMISSION_PENALTIES"}));
    // The fourth late-submission detail of the threshold scenario is in the threshold category.
    EXPECT_EQ(threshold["lateSubmissionPenalty"]["details"][3]["penaltyCategory"], "threshold");

    // Every charge reference of the penalties opens its financial details.
    HttpReply details = Vat(token, "/financial-details/XS198765432109");
    EXPECT_EQ(details.status, 200);
    EXPECT_EQ(Body(details),
              Example("financial-details_penaltyChargeReference.get.200.example-1.json"));
    EXPECT_EQ(Vat(token, "/financial-details/XP123456789012").status, 200);
    // A malformed reference is refused as invalid.
    EXPECT_EQ(Body(Vat(token, "/financial-details/ABC")).value("code", ""),
              "CHARGE_REFERENCE_INVALID");
    // A well-formed reference that is unknown is not found.
    EXPECT_EQ(Body(Vat(token, "/financial-details/XA000000000000")).value("code", ""),
              "MATCHING_RESOURCE_NOT_FOUND");
}

// ---- fraud-prevention headers ----------------------------------------------------------------

std::map<std::string, std::string> DesktopHeaders() {
    // The full desktop set of fourteen headers, which the validator takes as valid. Values are
    // percent-encoded where the header's format asks for it. The same fourteen are listed as
    // missing when a request sends none.
    return {
        {"Gov-Client-Connection-Method", "DESKTOP_APP_DIRECT"},
        {"Gov-Client-Device-ID", "32353035-3230-4236-C030-393132333435"},
        {"Gov-Client-User-IDs", "os=alice"},
        {"Gov-Client-Timezone", "UTC+01:00"},
        {"Gov-Client-Local-IPs", "192.168.1.10,10.0.0.2"},
        {"Gov-Client-Local-IPs-Timestamp", "2027-01-04T09:05:07.300Z"},
        {"Gov-Client-MAC-Addresses", "00%3A1A%3A2B%3A3C%3A4D%3A5E"},
        {"Gov-Client-Screens", "width=1920&height=1080&scaling-factor=1&colour-depth=24"},
        {"Gov-Client-Window-Size", "width=1024&height=768"},
        {"Gov-Client-User-Agent",
         "os-family=Linux&os-version=6%2E1&device-manufacturer=bespoke&device-model=bespoke"},
        {"Gov-Client-Multi-Factor",
         "type=OTHER&timestamp=2027%2D01%2D04T09%3A05Z&unique-reference=a1b2"},
        {"Gov-Vendor-Version", "Orvane%20Bridge=v2%2E1"},
        {"Gov-Vendor-Product-Name", "Orvane%20Bridge"},
        {"Gov-Vendor-License-IDs", "Orvane%20Bridge=not%2Dapplicable"},
    };
}

// The validator's reply to DesktopHeaders() with header set to value (value nullptr: left out).
Json ValidateHeaders(Sandbox& sandbox, const std::string& token, const char* header,
                     const char* value) {
    auto headers = DesktopHeaders();
    // With header null, the set is sent unchanged.
    if (header) {
        if (value) {
            // Replaces the value, or adds a header the set lacks, such as Gov-Client-Public-IP.
            headers[header] = value;
        } else {
            headers.erase(header);
        }
    }
    std::vector<std::string> lines = Bearer(token);
    // The set is a std::map, so headers go out in order of name.
    for (const auto& [name, text] : headers) {
        // libcurl sends "Name;" for a header meant to be empty.
        lines.push_back(text.empty() ? name + ";" : name + ": " + text);
    }
    HttpReply reply = sandbox.Get("/test/fraud-prevention-headers/validate", lines);
    // The validator answers 200 even for invalid headers; its verdict is in the body.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return Body(reply);
}

// One value of a header and the validator's verdict on it.
struct Verdict {
    const char* value;
    const char* code;     // VALID_HEADERS, POTENTIALLY_INVALID_HEADERS or INVALID_HEADERS
    const char* finding;  // the one error or warning code, "" when valid
    const char* message;  // its message, "" when not checked
};

// Checks each verdict of a table for one header; the finding must name that header alone.
void ExpectVerdicts(Sandbox& sandbox, const char* header, std::initializer_list<Verdict> table) {
    // An application token with the hello scope is all the validator needs.
    std::string token = sandbox.ApplicationTokens("hello").accessToken;
    ASSERT_FALSE(token.empty()) << sandbox.Log();
    // The validator reports header names in lower case.
    std::string lower = header;
    for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    for (const Verdict& v : table) {
        Json json = ValidateHeaders(sandbox, token, header, v.value);
        std::string label = std::string(header) + ": " + v.value + " -> " + json.dump();
        EXPECT_EQ(json["code"], std::string(v.code)) << label;
        // A valid value must bring neither errors nor warnings.
        if (!*v.finding) {
            EXPECT_FALSE(json.contains("errors") || json.contains("warnings")) << label;
            continue;
        }
        // Only an INVALID_HEADERS verdict puts its finding under errors; a doubtful verdict uses
        // warnings.
        const char* list = std::string(v.code) == "INVALID_HEADERS" ? "errors" : "warnings";
        ASSERT_TRUE(json.contains(list)) << label;
        ASSERT_EQ(json[list].size(), 1u) << label;
        EXPECT_EQ(json[list][0]["code"], std::string(v.finding)) << label;
        // The finding names this one header and no other.
        EXPECT_EQ(json[list][0]["headers"], Json::array({lower})) << label;
        if (*v.message) {
            EXPECT_EQ(json[list][0]["message"], std::string(v.message)) << label;
        }
    }
}

TEST_F(SandboxTest, FraudHeaderValidationReportsEachHeader) {
    Start();
    std::string token = sandbox->ApplicationTokens("hello").accessToken;
    struct Case {
        const char* header;
        const char* value;  // nullptr: header left out
        const char* code;
        const char* finding;  // the error or warning code, "" for none
    } cases[] = {
        {nullptr, nullptr, "VALID_HEADERS", ""},
        {"Gov-Client-Device-ID", nullptr, "INVALID_HEADERS", "MISSING_HEADER"},
        {"Gov-Client-Timezone", "GMT", "INVALID_HEADERS", "INVALID_HEADER"},
        {"Gov-Client-Timezone", "", "INVALID_HEADERS", "EMPTY_HEADER"},
        {"Gov-Client-Local-IPs", "192.168.1.300", "INVALID_HEADERS", "INVALID_HEADER"},
        {"Gov-Client-Local-IPs-Timestamp", "2027-01-04T09:05:07Z", "INVALID_HEADERS",
         "INVALID_HEADER"},
        {"Gov-Client-MAC-Addresses", "00:1A:2B:3C:4D:5E", "INVALID_HEADERS", "INVALID_HEADER"},
        {"Gov-Client-Screens", "width=1920&height=1080&scaling-factor=1", "INVALID_HEADERS",
         "INVALID_HEADER"},
        {"Gov-Client-Window-Size", "width=0&height=768", "INVALID_HEADERS", "INVALID_HEADER"},
        {"Gov-Client-User-Agent",
         "os-family=Linux&os-version=&device-manufacturer=x&device-model=y", "INVALID_HEADERS",
         "INVALID_HEADER"},
        {"Gov-Client-User-Agent", "os-family=Linux&os-version=6&device-manufacturer=x",
         "POTENTIALLY_INVALID_HEADERS", "POTENTIALLY_INVALID_HEADER"},
        {"Gov-Client-Multi-Factor", "type=SMS&timestamp=2027%2D01%2D04T09%3A05Z&unique-reference=a",
         "INVALID_HEADERS", "INVALID_HEADER"},
        {"Gov-Client-Multi-Factor", "", "POTENTIALLY_INVALID_HEADERS", "EMPTY_HEADER"},
        {"Gov-Vendor-Product-Name", "Orvane Bridge", "INVALID_HEADERS", "INVALID_HEADER"},
        {"Gov-Client-Connection-Method", "WEB_APP_VIA_SERVER", "INVALID_HEADERS", "INVALID_HEADER"},
        {"Gov-Client-Public-IP", "203.0.113.6", "POTENTIALLY_INVALID_HEADERS", "UNEXPECTED_HEADER"},
    };
    // The first case sends the full set untouched. The rest show that a missing or malformed
    // header is an error. An empty Gov-Client-Timezone is an error, but an empty
    // Gov-Client-Multi-Factor is only a warning. A user agent lacking device-model is only a
    // warning, and an added Gov-Client-Public-IP is an unexpected-header warning.
    for (const auto& c : cases) {
        Json json = ValidateHeaders(*sandbox, token, c.header, c.value);
        std::string label =
            std::string(c.header ? c.header : "all") + "=" + (c.value ? c.value : "(none)");
        // Every reply carries specVersion 3.3.
        EXPECT_EQ(json["specVersion"], "3.3");
        EXPECT_EQ(json["code"], c.code) << label << " " << json.dump();
        if (!*c.finding) continue;
        // Whichever list is present holds the one finding.
        const Json& findings = json.contains("errors") ? json["errors"] : json["warnings"];
        ASSERT_EQ(findings.size(), 1u) << label << " " << json.dump();
        EXPECT_EQ(findings[0]["code"], c.finding) << label;
        // Reached only for cases with a finding, and each of those names a header, so c.header is
        // not null here.
        std::string lower = c.header;
        for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(findings[0]["headers"], Json::array({lower})) << label;
    }
}

// Shorthand for the verdict codes used in the tables below.
constexpr const char* kValid = "VALID_HEADERS";
constexpr const char* kDoubtful = "POTENTIALLY_INVALID_HEADERS";
constexpr const char* kInvalid = "INVALID_HEADERS";

TEST_F(SandboxTest, FraudValidatorTakesOnlyLocalAddressesAsLocalIps) {
    Start();
    const char* notLocal = "At least one of the values in the list is not a local IP address";
    // A list passes only when every entry is local: private IPv4 ranges, link-local addresses, and
    // unique-local IPv6, with a zone allowed only on link-local. Loopback, public, carrier-grade
    // NAT and unspecified addresses are refused as not local, and one such entry fails the whole
    // list. A value that does not parse is not an IP address at all, and that includes a zone on a
    // global IPv6 address. IPv6 colons and the zone's percent sign are percent-encoded.
    ExpectVerdicts(
        *sandbox, "Gov-Client-Local-IPs",
        {
            {"10.0.0.2", kValid, "", ""},
            {"172.16.0.5,172.31.255.254", kValid, "", ""},
            {"192.168.1.10", kValid, "", ""},
            {"169.254.10.20", kValid, "", ""},
            {"fd12%3A3456%3A789a%3A%3A1", kValid, "", ""},  // unique-local
            {"fe80%3A%3A1c2b%3A3cff%3Afe4d%3A5e6f", kValid, "", ""},
            {"fe80%3A%3A1c2b%3A3cff%3Afe4d%3A5e6f%25eth0", kValid, "", ""},  // with its zone
            {"192.168.1.10,fe80%3A%3A1", kValid, "", ""},
            {"127.0.0.1", kInvalid, "INVALID_HEADER", notLocal},
            {"%3A%3A1", kInvalid, "INVALID_HEADER", notLocal},
            {"82.1.2.3", kInvalid, "INVALID_HEADER", notLocal},
            {"192.168.1.10,82.1.2.3", kInvalid, "INVALID_HEADER", notLocal},
            {"172.32.0.1", kInvalid, "INVALID_HEADER", notLocal},
            {"100.64.0.1", kInvalid, "INVALID_HEADER", notLocal},  // carrier-grade NAT
            {"0.0.0.0", kInvalid, "INVALID_HEADER", notLocal},
            {"2a00%3A1450%3A4009%3A%3A200e", kInvalid, "INVALID_HEADER", notLocal},
            {"192.168.1.300", kInvalid, "INVALID_HEADER", "Value is not an IP address"},
            {"2a00%3A1450%3A%3A1%25eth0", kInvalid, "INVALID_HEADER",
             "Value is not an IP address"},  // a zone belongs to link-local addresses only
        });
}

TEST_F(SandboxTest, FraudValidatorDoubtsAnAllZeroMacAddress) {
    Start();
    const char* unrealistic = "Value is not a realistic MAC address";
    // An all-zero address, alone or in a list, is only doubtful. An address with a single nonzero
    // byte is valid. Three bytes is not a MAC address at all.
    ExpectVerdicts(
        *sandbox, "Gov-Client-MAC-Addresses",
        {
            {"00%3A1A%3A2B%3A3C%3A4D%3A5E", kValid, "", ""},
            {"00%3A00%3A00%3A00%3A00%3A01", kValid, "", ""},
            {"00%3A00%3A00%3A00%3A00%3A00", kDoubtful, "POTENTIALLY_INVALID_HEADER", unrealistic},
            {"00%3A1A%3A2B%3A3C%3A4D%3A5E,00%3A00%3A00%3A00%3A00%3A00", kDoubtful,
             "POTENTIALLY_INVALID_HEADER", unrealistic},
            {"00%3A1A%3A2B", kInvalid, "INVALID_HEADER", "Value is not a MAC address"},
        });
}

TEST_F(SandboxTest, FraudValidatorTakesMultiFactorTimesWithSecondsAndMilliseconds) {
    Start();
    const char* badTime = "Value for 'timestamp' is not in the format yyyy-MM-ddThh:mm[:ss[.sss]]Z";
    // Builds the header with only the time of day varying; colons and dots are percent-encoded.
    auto factor = [](const char* time) {
        return std::string("type=TOTP&timestamp=2027%2D01%2D04T") + time + "&unique-reference=a1";
    };
    const std::string minutes = factor("09%3A05Z");
    const std::string seconds = factor("09%3A05%3A07Z");
    const std::string millis = factor("09%3A05%3A07%2E300Z");
    const std::string tenths = factor("09%3A05%3A07%2E3Z");
    const std::string noZone = factor("09%3A05%3A07%2E300");
    const std::string badSecond = factor("09%3A05%3A60Z");
    const std::string hourOnly = factor("09Z");
    // Minutes, seconds and milliseconds with Z pass. A single fractional digit, a missing Z,
    // second 60 and an hour alone all fail the format.
    ExpectVerdicts(*sandbox, "Gov-Client-Multi-Factor",
                   {
                       {minutes.c_str(), kValid, "", ""},
                       {seconds.c_str(), kValid, "", ""},
                       {millis.c_str(), kValid, "", ""},
                       {tenths.c_str(), kInvalid, "INVALID_HEADER", badTime},
                       {noZone.c_str(), kInvalid, "INVALID_HEADER", badTime},
                       {badSecond.c_str(), kInvalid, "INVALID_HEADER", badTime},
                       {hourOnly.c_str(), kInvalid, "INVALID_HEADER", badTime},
                   });
}

TEST_F(SandboxTest, FraudValidatorWarnsOfEmptyLicenceIds) {
    Start();
    // Here an empty header is only a warning, but an entry with an empty licence is an error.
    ExpectVerdicts(*sandbox, "Gov-Vendor-License-IDs",
                   {
                       {"Orvane%20Bridge=3f2a9c", kValid, "", ""},
                       {"", kDoubtful, "EMPTY_HEADER", ""},
                       {"Orvane%20Bridge=", kInvalid, "INVALID_HEADER", ""},
                   });
    // Other headers stay errors when empty.
    ExpectVerdicts(*sandbox, "Gov-Vendor-Version",
                   {{"", kInvalid, "EMPTY_HEADER", "Value is empty"}});
}

TEST_F(SandboxTest, FraudValidatorTakesOnlyRealTimeZoneOffsets) {
    Start();
    const char* unreal =
        "Value is not a real time zone offset: it must be from UTC-12:00 to UTC+14:00";
    const char* format = "Value is not in the format UTC±hh:mm";
    // Offsets run from UTC-12:00 to UTC+14:00, both ends included. A minute of 60 or a one-digit
    // hour fails the format. A well-formed two-digit hour that is out of range, such as 99, fails
    // the range check instead.
    ExpectVerdicts(*sandbox, "Gov-Client-Timezone",
                   {
                       {"UTC+00:00", kValid, "", ""},
                       {"UTC-12:00", kValid, "", ""},
                       {"UTC+14:00", kValid, "", ""},
                       {"UTC+05:45", kValid, "", ""},
                       {"UTC-03:30", kValid, "", ""},
                       {"UTC+14:01", kInvalid, "INVALID_HEADER", unreal},
                       {"UTC+15:00", kInvalid, "INVALID_HEADER", unreal},
                       {"UTC-12:30", kInvalid, "INVALID_HEADER", unreal},
                       {"UTC-13:00", kInvalid, "INVALID_HEADER", unreal},
                       {"UTC+99:00", kInvalid, "INVALID_HEADER", unreal},
                       {"UTC+05:60", kInvalid, "INVALID_HEADER", format},
                       {"UTC+5:00", kInvalid, "INVALID_HEADER", format},
                   });
}

TEST_F(SandboxTest, FraudHeaderValidationOfABareRequestListsEveryMissingHeader) {
    Start();
    std::string token = sandbox->ApplicationTokens("hello").accessToken;
    // A request with a token but none of the headers.
    Json json = Body(sandbox->Get("/test/fraud-prevention-headers/validate", Bearer(token)));
    EXPECT_EQ(json["code"], "INVALID_HEADERS");
    EXPECT_EQ(json["message"], "At least 1 header is invalid");
    // The missing headers are reported as one error that lists each of the fourteen.
    ASSERT_EQ(json["errors"].size(), 1u);
    EXPECT_EQ(json["errors"][0]["code"], "MISSING_HEADER");
    EXPECT_EQ(json["errors"][0]["headers"].size(), 14u);
    // Without a token, the validator answers 401.
    EXPECT_EQ(sandbox->Get("/test/fraud-prevention-headers/validate", {kAccept}).status, 401);
}

// ---- failure injection and recording ------------------------------------------------------------

TEST_F(SandboxTest, InjectedFailuresAnswerAsAskedAndThenStop) {
    Start();
    orvane_test::FailureRule unavailable;
    unavailable.path = "/hello/*";
    unavailable.status = 503;
    // times 2: the rule answers two requests, then stops.
    unavailable.times = 2;
    ASSERT_TRUE(sandbox->Fail(unavailable));
    for (int i = 0; i < 2; ++i) {
        HttpReply reply = sandbox->Get("/hello/world", {kAccept});
        EXPECT_EQ(reply.status, 503);
        // An injected 503 comes with SERVER_ERROR.
        EXPECT_EQ(Body(reply).value("code", ""), "SERVER_ERROR");
    }
    EXPECT_EQ(sandbox->Get("/hello/world", {kAccept}).status, 200);

    orvane_test::FailureRule postOnly;
    postOnly.path = "/oauth/token";
    postOnly.method = "POST";
    postOnly.status = 500;
    ASSERT_TRUE(sandbox->Fail(postOnly));
    // A POST-only rule lets a GET to the token endpoint answer as normal, here with 404.
    EXPECT_EQ(sandbox->Get("/oauth/token").status, 404);
    EXPECT_EQ(sandbox->Post("/oauth/token", "", {kForm}).status, 500);

    orvane_test::FailureRule oversize;
    oversize.path = "/hello/world";
    oversize.action = "oversize";
    // oversize pads the reply to exactly 10000 bytes, and the reply still parses to the same
    // message.
    oversize.bytes = 10000;
    ASSERT_TRUE(sandbox->Fail(oversize));
    HttpReply big = sandbox->Get("/hello/world", {kAccept});
    EXPECT_EQ(big.body.size(), 10000u);
    EXPECT_EQ(Body(big).value("message", ""), "Hello World");

    orvane_test::FailureRule truncate;
    truncate.path = "/hello/world";
    truncate.action = "truncate";
    ASSERT_TRUE(sandbox->Fail(truncate));
    HttpReply cut = sandbox->Get("/hello/world", {kAccept});
    EXPECT_FALSE(cut.transportOk);
    // truncate ends the reply early, which libcurl reports as a partial file.
    EXPECT_EQ(cut.curlCode, CURLE_PARTIAL_FILE) << cut.error;

    orvane_test::FailureRule drop;
    drop.path = "/hello/world";
    // drop closes the connection with no reply, so there is no status.
    drop.action = "drop";
    ASSERT_TRUE(sandbox->Fail(drop));
    HttpReply dropped = sandbox->Get("/hello/world", {kAccept});
    EXPECT_FALSE(dropped.transportOk);
    EXPECT_EQ(dropped.status, 0);

    orvane_test::FailureRule slow;
    slow.path = "/hello/world";
    slow.delayMs = 1500;
    ASSERT_TRUE(sandbox->Fail(slow));
    // A 1500 ms delay against a client limit of 300 ms, the fifth argument, ends in a timeout.
    HttpReply late = sandbox->Request("GET", "/hello/world", "", {kAccept}, 300);
    EXPECT_EQ(late.curlCode, CURLE_OPERATION_TIMEDOUT) << late.error;

    // Still serving after all that.
    EXPECT_EQ(sandbox->Get("/hello/world", {kAccept}).status, 200);
}

TEST_F(SandboxTest, FailuresFromTheCommandLineAndClearing) {
    // path=* with times -1 throttles every request until the failures are cleared.
    Start({"--fail", "path=*,status=429,times=-1"});
    HttpReply throttled = sandbox->Get("/hello/world", {kAccept});
    EXPECT_EQ(throttled.status, 429);
    // An injected 429 carries MESSAGE_THROTTLED_OUT.
    EXPECT_EQ(Body(throttled).value("code", ""), "MESSAGE_THROTTLED_OUT");
    EXPECT_EQ(sandbox->Get("/hello/world", {kAccept}).status, 429);
    ASSERT_TRUE(sandbox->ClearFailures());
    EXPECT_EQ(sandbox->Get("/hello/world", {kAccept}).status, 200);

    orvane_test::FailureRule nonsense;
    nonsense.path = "/x";  // neither a status, a delay nor an action
    EXPECT_FALSE(sandbox->Fail(nonsense));
}

TEST_F(SandboxTest, RecordsTheRequestsItReceived) {
    char file[] = "/tmp/orvane-sandbox-record-XXXXXX";
    // mkstemp creates and opens the file. It is closed at once, so only the sandbox writes to it.
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    Start({"--record", file});
    sandbox->Get("/hello/world?x=1&y=a%20b", {kAccept, "Gov-Test-Scenario: QUARTERLY_ONE_MET"});
    sandbox->Post("/oauth/token", "client_id=abc", {kForm});

    std::vector<orvane_test::RecordedRequest> requests = sandbox->Requests();
    ASSERT_EQ(requests.size(), 2u);  // control requests are not recorded
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/hello/world");
    EXPECT_EQ(requests[0].query, "x=1&y=a%20b");
    // params holds decoded values, so a%20b reads as "a b". Header names are stored in lower case.
    EXPECT_EQ(requests[0].params["y"], "a b");
    EXPECT_EQ(requests[0].headers["gov-test-scenario"], "QUARTERLY_ONE_MET");
    EXPECT_EQ(requests[0].headers["accept"], "application/vnd.hmrc.1.0+json");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, "client_id=abc");

    std::ifstream in(file);
    std::string line;
    size_t lines = 0;
    // The record file holds one JSON object per line, one line per request.
    while (std::getline(in, line)) {
        Json json = Json::parse(line, nullptr, false);
        EXPECT_TRUE(json.is_object()) << line;
        ++lines;
    }
    EXPECT_EQ(lines, 2u);

    // Clearing empties what Requests returns; the test itself removes the file.
    ASSERT_TRUE(sandbox->ClearRequests());
    EXPECT_TRUE(sandbox->Requests().empty());
    unlink(file);
}

TEST_F(SandboxTest, SurvivesGarbage) {
    Start();
    // Plain text on the TLS port, then a connection that says nothing and goes.
    for (const char* bytes : {"GET / HTTP/1.1\r\n\r\n", "\x16\x03\x01\xff\xff garbage", ""}) {
        // Each one connects raw to the TLS port and closes without completing a handshake.
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(sandbox->Port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        if (*bytes) {
            // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE and ending the test
            // process.
            EXPECT_GT(send(fd, bytes, strlen(bytes), MSG_NOSIGNAL), 0);
        }
        close(fd);
    }
    std::string token = UserToken();
    // 100000 nested opening brackets must get 400, and the sandbox must keep serving afterwards.
    std::string deep(100000, '[');
    EXPECT_EQ(Submit(token, deep).status, 400);
    // A body of 2 MiB is refused as too large, with 413.
    EXPECT_EQ(Submit(token, std::string(2 * 1024 * 1024, 'x')).status, 413);
    // A period key made of malformed bytes gets 400.
    EXPECT_EQ(Submit(token, "{\"periodKey\":\"\xff\xfe\"}").status, 400);
    // An unknown method gets some 4xx status.
    EXPECT_EQ(sandbox->Request("BREW", "/hello/world", "", {kAccept}).status / 100, 4);
    // Encoded control characters in the VRN get 400.
    EXPECT_EQ(sandbox->Get("/organisations/vat/%00%0A/obligations", Bearer(token)).status, 400);
    EXPECT_EQ(sandbox->Post("/oauth/token", "%%%&&&===", {kForm}).status, 400);
    // A grant form with an unknown request id gets 400.
    EXPECT_EQ(sandbox->Post("/oauth/authorize", "request_id=nope&decision=grant", {kForm}).status,
              400);
    // The sandbox is still serving after all of it.
    EXPECT_EQ(sandbox->Get("/hello/world", {kAccept}).status, 200);
    // Recording kept up through the garbage, and its last entry carries an empty body.
    EXPECT_EQ(sandbox->Requests().back().body.size(), 0u);  // the last one, a GET
}

}  // namespace
