// The HTTPS transport against the offline sandbox: TLS, statuses and their texts, headers, the
// response limit, transport failures and what reaches the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.h"

namespace orvane_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each row pairs a status and a raw reply body with the message text the client derives from them.
// A 400 takes error_description over message, or else the whole body. A 403 takes the inner errors
// entry's code and message first, then the top-level code and message, then the message alone, and
// finally just "Error 403". Statuses outside the table echo the body as it came, so a 204 with an
// empty body ends in ", ".
TEST(StatusText, EveryRowOfTheTable) {
    // body is the reply exactly as received; text is the expected result, including its leading
    // tab.
    struct Case {
        int status;
        const char* body;
        const char* text;
    } cases[] = {
        {301, "", "\tStatus Code 301 = UNEXPECTED Permanent ReDirect"},
        {308, "", "\tStatus Code 308 = UNEXPECTED Permanent ReDirect"},
        {302, "", "\tStatus Code 302 = UNEXPECTED Temporary ReDirect"},
        {303, "", "\tStatus Code 303 = UNEXPECTED Temporary ReDirect"},
        {307, "", "\tStatus Code 307 = UNEXPECTED Temporary ReDirect"},
        {400,
         R"({"error":"invalid_grant","error_description":"refresh_token is invalid","message":"m"})",
         "\tERROR 400 = refresh_token is invalid"},
        {400, R"({"code":"VRN_INVALID","message":"The provided VRN is invalid"})",
         "\tERROR 400 = The provided VRN is invalid"},
        {400, "plain words", "\tERROR 400 = plain words"},
        {401, "{}", "\tStatus Code 401 = Authentication Failure (re-authorise required)"},
        {403,
         R"({"code":"BUSINESS_ERROR","message":"Business validation error","errors":[{"code":"DUPLICATE_SUBMISSION","message":"Already submitted."}]})",
         "\tError 403, DUPLICATE_SUBMISSION, Already submitted."},
        {403, R"({"code":"CLIENT_OR_AGENT_NOT_AUTHORISED","message":"Not authorised."})",
         "\tError 403, CLIENT_OR_AGENT_NOT_AUTHORISED, Not authorised."},
        {403, R"({"message":"Only a message"})", "\tError 403, Only a message"},
        {403, "", "\tError 403"},
        {404, "{}", "\tNo Data Available (this is ok to ignore)"},
        {503, "{}", "\tError 503 = Service Unavailable (Scheduled Maintenance)"},
        {504, "{}", "\tError 504 = Timeout (Comms Error, Retry Later)"},
        {204, "", "\tUNEXPECTED ERROR 204, "},
        {500, R"({"code":"X"})", "\tUNEXPECTED ERROR 500, {\"code\":\"X\"}"},
    };
    // The status is streamed into the failure message so a failing row can be told apart from the
    // other 400 and 403 rows.
    for (const Case& c : cases) EXPECT_EQ(orvane::StatusText(c.status, c.body), c.text) << c.status;
}

// An empty URL, or one that begins with a space or a tab, is refused before any connection is
// tried. Initialise and TestHelloWorld both fail with the same status, and the client stays
// uninitialised.
TEST_F(ClientFixture, IncompleteHostStopsBeforeAnyNetwork) {
    for (const char* url : {"", " api.example", "\tapi.example"}) {
        // The client is built only after the URL is written, so each pass tests just that URL.
        mox_text_copy(settings.URL, url);
        orvane::Interface client(settings);
        // Cleared so that LastStatus can only come from this pass.
        ui.status.clear();
        EXPECT_FALSE(client.Initialise());
        EXPECT_FALSE(client.TestHelloWorld());
        EXPECT_EQ(ui.LastStatus(), "User Settings (URL) for HMRC Access are incomplete");
        EXPECT_FALSE(client.IsInitialised());
    }
}

// These values pass the blank check but are not bare host names: one has a path, one has user info
// and one has a non-numeric port. They fail at the connect stage, with an error number and the
// call's name at the front of the status.
TEST_F(ClientFixture, HostThatIsNotAHostNameIsRefused) {
    for (const char* url : {"api.example/path", "user@api.example", "api.example:notaport"}) {
        mox_text_copy(settings.URL, url);
        orvane::Interface client(settings);
        EXPECT_FALSE(client.Initialise()) << url;
        EXPECT_THAT(ui.LastStatus(), StartsWith("Error 3 in WinHttpConnect, ")) << url;
    }
}

// Runs each test against a started sandbox with a ready client and access to its recorded requests
// and the log.
class Transport : public SandboxFixture {
protected:
    // A bare GET of /hello/world up to its status.
    bool HelloStatus() {
        // The && chain stops at the first step that fails. The response body is left unread, so
        // callers can still inspect the headers before calling GetResponseData.
        return client->Initialise() && client->CreateRequest("GET", "/hello/world") &&
               client->AddHeader("\tAPI Version =", "Accept: application/vnd.hmrc.1.0+json") &&
               client->SendRequest() && client->GetRequestStatus();
    }
};

// The first call opens a connection and the second reuses it, so ReusedConnection reads false and
// then true. The sandbox records both requests, and their header names are looked up in lower
// case.
TEST_F(Transport, HelloWorldOverVerifiedTlsReusingTheConnection) {
    ASSERT_TRUE(client->TestHelloWorld());
    EXPECT_EQ(ui.LastStatus(), R"({"message":"Hello World"})");
    EXPECT_FALSE(client->ReusedConnection());
    ASSERT_TRUE(client->TestHelloWorld());
    EXPECT_TRUE(client->ReusedConnection());

    auto requests = RequestsTo("/hello/world");
    ASSERT_EQ(requests.size(), 2u);
    const auto& headers = requests[0].headers;
    EXPECT_EQ(headers.at("accept"), "application/vnd.hmrc.1.0+json");
    EXPECT_EQ(headers.at("user-agent"), "Orvane");
    // A hello-world call sends neither a token nor the gov-client fraud headers.
    EXPECT_EQ(headers.count("authorization"), 0u);
    EXPECT_EQ(headers.count("gov-client-connection-method"), 0u);

    std::string log = LogText();
    EXPECT_THAT(log, HasSubstr("Interface::Initialise"));
    EXPECT_THAT(log, HasSubstr("\tInit WinHttp Connect to <" + sandbox->Host() + ">"));
    EXPECT_THAT(log, HasSubstr("Testing for Hello World"));
    EXPECT_THAT(log, HasSubstr("Create GET /hello/world"));
    // The log joins the "Data Response" label and the body with no separator.
    EXPECT_THAT(log, HasSubstr("\tData Response{\"message\":\"Hello World\"}"));
}

// ResponseHeaders gives the raw header block, starting with the status line.
TEST_F(Transport, ResponseHeadersAndHeaderLookUp) {
    ASSERT_TRUE(HelloStatus());
    std::string headers = client->ResponseHeaders();
    EXPECT_THAT(headers, StartsWith("HTTP/1.1 200"));
    EXPECT_THAT(headers, HasSubstr("\r\n"));
    // The first "\n" must sit just after the first "\r", so the lines end in CRLF and not in a
    // bare LF.
    EXPECT_EQ(headers.find("\n"), headers.find("\r\n") + 1);

    // Name lookup ignores case. A 36-character id fits in 40 bytes.
    char id[40] = {};
    EXPECT_TRUE(client->GetHeaderValue("X-Correlationid", id));
    EXPECT_EQ(std::strlen(id), 36u);
    // A 9-byte buffer holds 8 characters plus the terminator, so the value is cut to its first 8
    // characters and the call still returns true.
    char small[9] = {};
    EXPECT_TRUE(client->GetHeaderValue("x-correlationid", small));
    EXPECT_EQ(std::string(small), std::string(id).substr(0, 8));  // cut to fit
    // A header that is not found returns false and empties the buffer instead of leaving "stale"
    // in it.
    char none[40] = "stale";
    EXPECT_FALSE(client->GetHeaderValue("Receipt-ID", none));
    EXPECT_STREQ(none, "");
    // The body is read only after the header lookups, and the request is then closed.
    ASSERT_TRUE(client->GetResponseData());
    client->CloseRequest();

    // A found header is logged as "Name = <value>". A missing one is logged as the name followed
    // directly by "Header Not Found".
    std::string log = LogText();
    EXPECT_THAT(log, HasSubstr(std::string("X-Correlationid = <") + id + ">"));
    EXPECT_THAT(log, HasSubstr("Receipt-IDHeader Not Found"));
}

// For each failing status, TestHelloWorld returns false, StatusCode and MessageText keep the
// status and its text, and the request is closed. Every case shows its text to the user except
// 404, which is only logged.
TEST_F(Transport, ErrorStatusesAreLoggedShownAndCloseTheRequest) {
    struct Case {
        int status;
        const char* text;
        bool shown;
    } cases[] = {
        {400, "\tERROR 400 = Invalid request", true},
        {403,
         "\tError 403, CLIENT_OR_AGENT_NOT_AUTHORISED, The client and/or agent is not authorised.",
         true},
        {404, "\tNo Data Available (this is ok to ignore)", false},
        {503, "\tError 503 = Service Unavailable (Scheduled Maintenance)", true},
        {401, "\tStatus Code 401 = Authentication Failure (re-authorise required)", true},
    };
    for (const Case& c : cases) {
        FailureRule rule;
        rule.path = "/hello/world";
        rule.status = c.status;
        rule.times = 2;  // a 503 is asked once more before it counts
        rule.retryAfter = 0;
        ASSERT_TRUE(sandbox->Fail(rule));
        // Cleared so that the 404 check sees only this case's statuses.
        ui.status.clear();
        EXPECT_FALSE(client->TestHelloWorld()) << c.status;
        // Clearing the rule drops any unused count, so it cannot leak into the next case.
        ASSERT_TRUE(sandbox->ClearFailures());
        EXPECT_EQ(client->StatusCode(), c.status);
        EXPECT_EQ(std::string(client->MessageText()), c.text);
        if (c.shown) {
            EXPECT_EQ(ui.LastStatus(), c.text);
        } else {
            EXPECT_TRUE(ui.status.empty()) << ui.LastStatus();
        }
        EXPECT_TRUE(client->RequestHeaders().empty()) << "request closed";
        EXPECT_THAT(LogText(), HasSubstr(c.text));
    }
    // The sandbox's 503 reply body reaches the log as it was received.
    EXPECT_THAT(LogText(), HasSubstr(R"({"code":"SERVER_ERROR","message":"Service unavailable"})"));
}

// The sandbox refuses a return with finalised set to false by answering 403 with an errors array.
// The user sees the inner NOT_FINALISED code and its message, not the outer code.
TEST_F(Transport, ForbiddenWithAnErrorsArrayShowsTheInnerCodeAndMessage) {
    // User tokens with VAT read and write scopes. The access token is copied into the settings so
    // that AddAuthorization can send it.
    Tokens tokens = sandbox->UserTokens("read:vat write:vat");
    ASSERT_FALSE(tokens.accessToken.empty());
    mox_text_copy(settings.AccessToken, tokens.accessToken);
    std::string path = "/organisations/vat/" + sandbox->Vrn() + "/returns";
    const char* body =
        R"({"periodKey":"A001","vatDueSales":1.00,"vatDueAcquisitions":0.00,"totalVatDue":1.00,)"
        R"("vatReclaimedCurrPeriod":0.00,"netVatDue":1.00,"totalValueSalesExVAT":1,)"
        R"("totalValuePurchasesExVAT":0,"totalValueGoodsSuppliedExVAT":0,"totalAcquisitionsExVAT":0,)"
        R"("finalised":false})";
    // The headers are added in the order a submission uses: API version, fraud headers, token,
    // content type. Only then is the body sent.
    ASSERT_TRUE(client->Initialise());
    ASSERT_TRUE(client->CreateRequest("POST", path.c_str()));
    ASSERT_TRUE(client->AddHeader("\tAPI Version =", "Accept: application/vnd.hmrc.1.0+json"));
    ASSERT_TRUE(client->AddFraudHeaders());
    ASSERT_TRUE(client->AddAuthorization());
    ASSERT_TRUE(client->AddHeader("\tSubmission Hdr = ", "Content-Type: application/json"));
    ASSERT_TRUE(client->SendRequest(body));
    // GetRequestStatus fails on a 403, but StatusCode still reports it.
    EXPECT_FALSE(client->GetRequestStatus());
    EXPECT_EQ(client->StatusCode(), 403);
    EXPECT_EQ(ui.LastStatus(),
              "\tError 403, NOT_FINALISED, The return cannot be accepted without a declaration it "
              "is finalised.");
}

// The reply limit starts at 4000 bytes and grows by 2000 after each overlong reply. The limit is
// never reset after a success. Each capacity seen here is the limit rounded up to a multiple of
// 1024: 4000 gives 4096, 6000 gives 6144 and 10000 gives 10240.
TEST_F(Transport, ReplyLimitGrowsByTwoThousandOnEachRetry) {
    EXPECT_EQ(client->ResponseLimit(), 4000);
    EXPECT_EQ(client->ResponseCapacity(), 4096);

    // The oversize action pads the reply to the given number of bytes.
    FailureRule exact;
    exact.path = "/hello/world";
    exact.action = "oversize";
    exact.bytes = 4000;
    ASSERT_TRUE(sandbox->Fail(exact));
    // 4000 bytes is accepted because the check is "greater than", not "greater than or equal to".
    EXPECT_TRUE(client->TestHelloWorld()) << "exactly 4000 bytes fit";
    EXPECT_EQ(std::strlen(client->ResponseBuffer()), 4000u);

    FailureRule over = exact;
    over.bytes = 4001;
    over.times = 2;  // the retry gets the same long reply
    ASSERT_TRUE(sandbox->Fail(over));
    EXPECT_FALSE(client->TestHelloWorld());
    // The failed call raises the limit to 6000 for the next try.
    EXPECT_EQ(ui.LastStatus(), "Response too long, 0+4001 is gtr than 4000, RETRY");
    EXPECT_EQ(client->ResponseLimit(), 6000);
    EXPECT_EQ(client->ResponseCapacity(), 6144);
    // The second reply covered by the rule is the same 4001 bytes, and it now fits within 6000.
    EXPECT_TRUE(client->TestHelloWorld()) << "the retry fits";
    EXPECT_EQ(std::strlen(client->ResponseBuffer()), 4001u);
    EXPECT_THAT(ui.LastStatus(), StartsWith(R"({"message":"Hello World"})"));

    // A 9000-byte reply needs two raises, 6000 to 8000 and then 8000 to 10000. The third attempt
    // fits, so times is 3 to cover all three attempts.
    FailureRule huge = exact;
    huge.bytes = 9000;
    huge.times = 3;
    ASSERT_TRUE(sandbox->Fail(huge));
    EXPECT_FALSE(client->TestHelloWorld());
    EXPECT_EQ(ui.LastStatus(), "Response too long, 0+9000 is gtr than 6000, RETRY");
    EXPECT_FALSE(client->TestHelloWorld());
    EXPECT_EQ(ui.LastStatus(), "Response too long, 0+9000 is gtr than 8000, RETRY");
    EXPECT_TRUE(client->TestHelloWorld());
    EXPECT_EQ(client->ResponseCapacity(), 10240);
}

// A reply cut off after 5 bytes fails while the body is being read, and the status mentions
// "partial". A connection dropped with no reply fails while waiting for the response, and either
// of two error numbers is accepted there.
TEST_F(Transport, TransportFailuresNameTheCallAndTheCause) {
    FailureRule truncate;
    truncate.path = "/hello/world";
    truncate.action = "truncate";
    truncate.bytes = 5;
    ASSERT_TRUE(sandbox->Fail(truncate));
    EXPECT_FALSE(client->TestHelloWorld());
    EXPECT_THAT(ui.LastStatus(), StartsWith("Error 18 in WinHttpQueryDataAvailable, "));
    EXPECT_THAT(ui.LastStatus(), HasSubstr("partial"));

    FailureRule drop;
    drop.path = "/hello/world";
    drop.action = "drop";
    ASSERT_TRUE(sandbox->Fail(drop));
    EXPECT_FALSE(client->TestHelloWorld());
    EXPECT_THAT(ui.LastStatus(),
                ::testing::MatchesRegex("Error (52|56) in WinHttpReceiveResponse, .*\\."));

    // The connection survives none of that: the next request opens a new one.
    EXPECT_TRUE(client->TestHelloWorld());
}

// Without a CA file, peer verification fails at send time. The sandbox records no request, so
// nothing got past the TLS handshake. A CA file that cannot be read fails earlier, in Initialise,
// and the status names the file.
TEST_F(Transport, PeerIsVerifiedAgainstTrustedRootsOnly) {
    orvane::InstallSettings install;  // no CAFile: the system's roots do not know the sandbox
    orvane::SetInstallation(install);
    // The installation is set before the client is built, so the new client uses it.
    orvane::Interface untrusting(settings);
    EXPECT_FALSE(untrusting.TestHelloWorld());
    EXPECT_THAT(ui.LastStatus(), StartsWith("Error 60 in WinHttpSendRequest, "));
    EXPECT_THAT(ui.LastStatus(), HasSubstr("certificate"));
    EXPECT_TRUE(RequestsTo("/hello/world").empty());

    install.CAFile = dir + "/missing.pem";
    orvane::SetInstallation(install);
    orvane::Interface unreadable(settings);
    EXPECT_FALSE(unreadable.Initialise());
    EXPECT_THAT(ui.LastStatus(), StartsWith("Error 77 in WinHttpOpen, "));
    EXPECT_THAT(ui.LastStatus(), HasSubstr("missing.pem"));
}

// A minimal system may lack the trusted roots altogether: the user learns what to install.
TEST_F(Transport, MissingSystemRootsSayWhatToInstall) {
    orvane::InstallSettings install;  // no CAFile: the system's roots alone
    orvane::SetInstallation(install);
    orvane::Interface bare(settings);
    const std::string missing = dir + "/ca-certificates.crt";
    bare.SetSystemRoots(missing);
    EXPECT_FALSE(bare.TestHelloWorld());
    EXPECT_EQ(ui.LastStatus(),
              "Error 77 in WinHttpSendRequest, Problem with the SSL CA cert (path? access "
              "rights?): error setting certificate file: " +
                  missing +
                  " (the system's root certificates are missing: install the ca-certificates "
                  "package).");
    EXPECT_TRUE(RequestsTo("/hello/world").empty());

    // Roots that are there but do not know the peer say nothing of the kind.
    bare.CloseRequest();
    orvane::Interface other(settings);
    // A second sandbox whose CA is not the first one's. Its CA becomes the system roots, so
    // verification of the first sandbox fails.
    Sandbox stranger;
    ASSERT_TRUE(stranger.Started()) << stranger.Log();
    // copy_file fails if the target already exists; here the target is the path the first half
    // found missing.
    std::filesystem::copy_file(stranger.CaFile(), missing);
    other.SetSystemRoots(missing);
    EXPECT_FALSE(other.TestHelloWorld());
    EXPECT_THAT(ui.LastStatus(), StartsWith("Error 60 in WinHttpSendRequest, "));
    EXPECT_THAT(ui.LastStatus(), Not(HasSubstr("ca-certificates")));
}

// Once the server is gone, connecting to its port fails at send time with its own error number.
// The failure is not a certificate error, because the CA is still valid.
TEST_F(Transport, NothingListeningIsASendFailure) {
    // The host and CA are copied before the sandbox is reset, because neither can be read from it
    // afterwards.
    std::string host = sandbox->Host();
    std::filesystem::copy_file(sandbox->CaFile(), dir + "/ca.pem");
    orvane::InstallSettings install;
    install.CAFile = dir + "/ca.pem";
    orvane::SetInstallation(install);
    sandbox.reset();  // the port is free now
    mox_text_copy(settings.URL, host);
    orvane::Interface lonely(settings);
    EXPECT_FALSE(lonely.TestHelloWorld());
    EXPECT_THAT(ui.LastStatus(), StartsWith("Error 7 in WinHttpSendRequest, "));
}

// A header value containing CRLF is refused, and the refusal closes the request, so a new one has
// to be created. Headers then go out in the order they were added, an empty value included. The
// token is sent as given.
TEST_F(Transport, HeadersGoOutAsGivenAndTheTokenOnlyMaskedInTheLog) {
    mox_text_copy(settings.AccessToken, "abcdEFGHijklMNOP");
    ASSERT_TRUE(client->Initialise());
    ASSERT_TRUE(client->CreateRequest("GET", "/hello/world"));
    ASSERT_TRUE(client->AddHeader("\tAPI Version =", "Accept: application/vnd.hmrc.1.0+json"));
    ASSERT_TRUE(client->AddHeader("\tEmpty =", "X-Empty-Value: "));
    ASSERT_TRUE(client->AddAuthorization());
    EXPECT_FALSE(client->AddHeader("\tBad =", "X-Bad: one\r\nX-Injected: two"));
    EXPECT_THAT(ui.LastStatus(), StartsWith("Error 43 in WinHttpAddRequestHeaders, "));
    EXPECT_TRUE(client->RequestHeaders().empty()) << "a failed add closes the request";

    ASSERT_TRUE(client->CreateRequest("GET", "/hello/world"));
    ASSERT_TRUE(client->AddHeader("\tAPI Version =", "Accept: application/vnd.hmrc.1.0+json"));
    ASSERT_TRUE(client->AddHeader("\tEmpty =", "X-Empty-Value: "));
    ASSERT_TRUE(client->AddAuthorization());
    EXPECT_THAT(client->RequestHeaders(),
                ::testing::ElementsAre("Accept: application/vnd.hmrc.1.0+json", "X-Empty-Value: ",
                                       "Authorization: Bearer abcdEFGHijklMNOP"));
    ASSERT_TRUE(client->SendRequest());
    ASSERT_TRUE(client->GetRequestStatus());
    client->CloseRequest();

    auto requests = RequestsTo("/hello/world");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer abcdEFGHijklMNOP");
    // The client adds no Expect header of its own.
    EXPECT_EQ(requests[0].headers.count("expect"), 0u);

    std::string log = LogText();
    // The log keeps the first 4 characters of the 16-character token and replaces each of the
    // other 12 with an asterisk.
    EXPECT_THAT(log, HasSubstr("\tAccessToken =Authorization: Bearer abcd************"));
    EXPECT_THAT(log, Not(HasSubstr("abcdEFGHijklMNOP")));
}

// A successful send resets AccessTokenTime in the shared settings to 0.
TEST_F(Transport, SuccessfulSendClearsTheTokenTime) {
    settings.AccessTokenTime = 123456;
    ASSERT_TRUE(client->TestHelloWorld());
    EXPECT_EQ(settings.AccessTokenTime, 0);
}

// With both flags off, only summary lines are logged, such as the test banner and the correlation
// id. The request and data lines need UsingSandbox or FullLogging. FullLogging is a global, so it
// is switched back off at the end.
TEST_F(Transport, DetailLinesOnlyWithSandboxOrFullLogging) {
    orvane::UsingSandbox = false;
    orvane::FullLogging = false;
    ASSERT_TRUE(client->TestHelloWorld());
    std::string quiet = LogText();
    EXPECT_THAT(quiet, HasSubstr("Testing for Hello World"));
    EXPECT_THAT(quiet, HasSubstr("X-Correlationid = <"));
    EXPECT_THAT(quiet, Not(HasSubstr("Create GET")));
    EXPECT_THAT(quiet, Not(HasSubstr("Data Response")));

    orvane::FullLogging = true;
    ASSERT_TRUE(client->TestHelloWorld());
    EXPECT_THAT(LogText(), HasSubstr("Create GET /hello/world"));
    orvane::FullLogging = false;
}

}  // namespace
}  // namespace orvane_test
