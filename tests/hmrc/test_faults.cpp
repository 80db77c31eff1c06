// Faults of the network and of HMRC's service, injected by the offline sandbox into a real
// download: error statuses, a refused refresh, slow, cut, dropped and oversized replies, and
// certificates that must not be trusted. Each must end with the user told exactly why, the
// period history, the tokens and the settings file as they were, and a client that still works.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "hmrc/vat_return.h"
#include "mox/date.h"
#include "settings/periods.h"

namespace orvane_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr int kDefaultTimeout = 30;      // seconds without a byte before the client gives up
constexpr int kReplyTimeoutSeconds = 1;  // the same, for the tests of slow replies

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a failed download must leave as it was.
struct Kept {
    std::vector<std::string> history;
    std::string accessToken, refreshToken, scope;
    std::int32_t accessDate = 0, refreshDate = 0, expiry = 0;
    std::string file;

    bool operator==(const Kept&) const = default;
};

void PrintTo(const Kept& k, std::ostream* os) {
    *os << "{history " << k.history.size() << " entries, access " << k.accessToken.substr(0, 4)
        << ", refresh " << k.refreshToken.substr(0, 4) << ", file " << k.file.size() << " bytes}";
}

// A business with a history of its own, authorised with fresh tokens that were saved, so that
// the next download reuses the token and the injected fault meets the download itself.
class Faults : public SandboxFixture {
protected:
    void SetUp() override {
        SandboxFixture::SetUp();
        if (HasFatalFailure()) return;
        UseSandboxTokens();
        if (HasFatalFailure()) return;
        settings.AccessTokenExpiry = 14400;
        AddEntry('O', "19A1", MakeDayNumber(2019, 1, 1), 'F');
        AddEntry('O', "19A2", MakeDayNumber(2019, 4, 1), 'O');
        AddEntry('L', "", MakeDayNumber(2019, 1, 1), 0);
        client->CreateDeviceId();  // made and saved once, by the first request otherwise
        ASSERT_TRUE(orvane::SaveSettings(settings));
        EXPECT_EQ(client->ReplyTimeout(), kDefaultTimeout);
        ASSERT_TRUE(sandbox->ClearRequests());
        ui.status.clear();
        ui.boxes.clear();
    }

    void AddEntry(char kind, const char* key, DayNumber start, char status) {
        orvane::VatPeriod entry;
        entry.Kind = kind;
        mox_text_copy(entry.PeriodKey, key);
        entry.Start = start;
        entry.End = start + 89;
        entry.Status = status;
        orvane::AddPeriod(entry, settings);
    }

    Kept Now() const {
        Kept k;
        for (const orvane::VatPeriod* p = settings.Periods; p != nullptr; p = p->Next) {
            char line[96];
            std::snprintf(line, sizeof line, "%c %s %c %d %d", p->Kind, p->PeriodKey,
                          p->Status ? p->Status : '-', p->Start, p->End);
            k.history.push_back(line);
        }
        k.accessToken = settings.AccessToken;
        k.refreshToken = settings.RefreshToken;
        k.scope = settings.AccessScope;
        k.accessDate = settings.AccessTokenDate;
        k.refreshDate = settings.RefreshTokenDate;
        k.expiry = settings.AccessTokenExpiry;
        k.file = ReadAll(settings.SettingsPath);
        return k;
    }

    std::string ObligationsPath() const {
        return "/organisations/vat/" + sandbox->Vrn() + "/obligations";
    }

    FailureRule OnObligations() const {
        FailureRule rule;
        rule.path = ObligationsPath();
        return rule;
    }

    // After the fault has passed, the same client downloads again (refreshing its token).
    void ExpectRecovery() {
        ASSERT_TRUE(sandbox->ClearFailures());
        ui.status.clear();
        EXPECT_TRUE(client->GetObligations(0, nullptr)) << ui.LastStatus();
        bool replaced = false;
        for (const orvane::VatPeriod* p = settings.Periods; p != nullptr; p = p->Next)
            replaced = replaced || (p->Kind == 'O' && std::string(p->PeriodKey) != "19A1" &&
                                    std::string(p->PeriodKey) != "19A2");
        EXPECT_TRUE(replaced) << "the sandbox's obligations arrived";
    }
};

// Faults with one shape: the download fails with exactly these messages and changes nothing.
TEST_F(Faults, DownloadFailsWithItsMessageAndKeepsEverything) {
    struct Case {
        const char* name;
        FailureRule rule;
        std::vector<std::string> shown;
        // At most this many reached the sandbox: a GET is asked once more after a 503, and
        // libcurl sends a GET once more on a new connection when a kept one turns out closed
        // before any reply; never more.
        std::size_t requests = 1;
        int replyTimeout = kDefaultTimeout;  // seconds
    };
    auto status = [this](int code, std::optional<std::string> body = std::nullopt) {
        FailureRule r = OnObligations();
        r.status = code;
        r.body = std::move(body);
        return r;
    };
    auto action = [this](const char* what, long bytes, int times = 1) {
        FailureRule r = OnObligations();
        r.action = what;
        r.bytes = bytes;
        r.times = times;
        return r;
    };
    FailureRule unavailable = status(503);
    unavailable.times = 2;
    unavailable.retryAfter = 0;
    // A reply of known length, cut after 5 of its 18 bytes.
    FailureRule truncated = action("truncate", 5);
    truncated.status = 200;
    truncated.body = R"({"obligations":[]})";
    FailureRule slow = OnObligations();
    slow.delayMs = (kReplyTimeoutSeconds + 2) * 1000;
    // Dropped every time, so that a GET sent again on a new connection fails the same way.
    FailureRule dropped = action("drop", 0, -1);

    const std::vector<Case> cases = {
        // The status bar keeps HMRC's text; the error box adds the advice for HMRC's code.
        {"500",
         status(500),
         {"\tUNEXPECTED ERROR 500, "
          R"({"code":"INTERNAL_SERVER_ERROR","message":"An internal server error occurred"})",
          "\tUNEXPECTED ERROR 500, "
          R"({"code":"INTERNAL_SERVER_ERROR","message":"An internal server error occurred"})"
          "\n\nHMRC's service had a fault: try again later. Before sending a return again, "
          "download the obligations to see whether HMRC received it."}},
        // Asked once more after the server's Retry-After, then reported.
        {"503 twice",
         unavailable,
         {"\tError 503 = Service Unavailable (Scheduled Maintenance)",
          "\tError 503 = Service Unavailable (Scheduled Maintenance)\n\nHMRC's service is not "
          "available at the moment: try again later."},
         2},
        {"504",
         status(504),
         {"\tError 504 = Timeout (Comms Error, Retry Later)",
          "\tError 504 = Timeout (Comms Error, Retry Later)\n\nHMRC's service did not answer in "
          "time: try again later. Before sending a return again, download the obligations to "
          "see whether HMRC received it."}},
        {"403 with detail",
         status(403),
         {"\tError 403, CLIENT_OR_AGENT_NOT_AUTHORISED, The client and/or agent is not "
          "authorised.",
          "\tError 403, CLIENT_OR_AGENT_NOT_AUTHORISED, The client and/or agent is not "
          "authorised.\n\nThis VAT number is not linked to the HMRC account that granted "
          "authority: authorise again with the business's own Government Gateway login."}},
        {"403 without detail", status(403, ""), {"\tError 403"}},
        {"400 with error_description",
         status(400, R"({"error":"invalid_request","error_description":"from is invalid",)"
                     R"("message":"not this one"})"),
         {"\tERROR 400 = from is invalid",
          "\tERROR 400 = from is invalid\n\nHMRC refused the request as sent: try again; if it "
          "happens again, check the redirect addresses registered for the application or tell "
          "the program's supplier."}},
        {"slow reply",
         slow,
         {"Error 28 in WinHttpReceiveResponse, Timeout was reached: Operation too slow. Less "
          "than 1 bytes/sec transferred the last 1 seconds."},
         1,
         kReplyTimeoutSeconds},
        {"dropped connection",
         dropped,
         {"Error 52 in WinHttpReceiveResponse, Server returned nothing (no headers, no data): "
          "Empty reply from server."},
         2},
        {"truncated body",
         truncated,
         {"Error 18 in WinHttpQueryDataAvailable, Transferred a partial file: transfer closed "
          "with 13 bytes remaining to read."}},
        {"oversized body",
         action("oversize", 1024 * 1024),
         {"Response too long, 0+1048576 is gtr than 4000, RETRY"}},
        // Beyond what the client takes in at all: the message still gives the real size.
        {"far oversized body",
         action("oversize", 40 * 1024 * 1024),
         {"Response too long, 0+41943040 is gtr than 6000, RETRY"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int32_t now = 0;
        mox_local_now(&settings.AccessTokenDate, &now);
        settings.AccessTokenTime = now > 0 ? now : 1;  // fresh: the fault meets the download
        ASSERT_TRUE(orvane::SaveSettings(settings));
        const Kept before = Now();
        ASSERT_TRUE(sandbox->ClearRequests());
        ASSERT_TRUE(sandbox->Fail(c.rule));
        ui.status.clear();
        ui.boxes.clear();
        client->SetReplyTimeout(c.replyTimeout);

        EXPECT_FALSE(client->GetObligations(0, nullptr));
        EXPECT_THAT(ui.Shown(), ElementsAreArray(c.shown));
        EXPECT_EQ(Now(), before);
        const std::size_t sent = RequestsTo(ObligationsPath()).size();
        EXPECT_GE(sent, 1u);
        EXPECT_LE(sent, c.requests) << "sent more often than allowed";
        client->SetReplyTimeout(kDefaultTimeout);
        ExpectRecovery();
    }
}

// A POST whose connection closes before any reply byte is never sent again: HMRC may already
// have acted on it (a second return would meet DUPLICATE_SUBMISSION although the first was
// filed; a refresh token works once). Each POST follows another request closely, so it would
// go out on that request's kept connection, the one libcurl would send it again from.
TEST_F(Faults, DroppedPostIsSentExactlyOnce) {
    orvane::UsingSandbox = false;  // the earliest open obligation of the history is filed
    settings.Values.Value[5] = 100;
    settings.Values.Value[7] = 100;
    settings.Values.Value[9] = 100;
    const std::string returns = "/organisations/vat/" + sandbox->Vrn() + "/returns";
    const std::string dropped =
        "Error 52 in WinHttpReceiveResponse, Server returned nothing (no headers, no data): "
        "Empty reply from server.";
    const std::string unreached =
        "HMRC could not be reached: Server returned nothing (no headers, no data): Empty reply "
        "from server. Your authorisation is kept; try again later.";
    // The connection closed after the body went out: the return may have been filed.
    const char* inDoubt =
        "HMRC may have received this return; the program will check before you send it again";
    struct Case {
        const char* name;
        bool submit;       // file the return, else download the obligations
        bool freshToken;   // the stored token is reused, else refreshed first
        std::string path;  // where the POST goes that is dropped
        std::vector<std::string> shown;
    } cases[] = {
        {"refresh before a download",
         false,
         false,
         "/oauth/token",
         {dropped, unreached, unreached}},
        {"refresh before a submission",
         true,
         false,
         "/oauth/token",
         {dropped, unreached, unreached}},
        {"submission right after a refresh", true, false, returns, {dropped, inDoubt}},
        {"submission with the stored token", true, true, returns, {dropped, inDoubt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The earliest open obligation (the sandbox's, after a download, are later ones).
        auto find = [this] {
            for (orvane::VatPeriod* p = settings.Periods; p != nullptr; p = p->Next)
                if (std::string(p->PeriodKey) == "19A0") return p;
            return static_cast<orvane::VatPeriod*>(nullptr);
        };
        if (find() == nullptr) AddEntry('O', "19A0", MakeDayNumber(2016, 1, 1), 'O');
        orvane::VatPeriod* open = find();
        ASSERT_NE(open, nullptr);
        std::int32_t now = 0;
        mox_local_now(&settings.AccessTokenDate, &now);
        ASSERT_TRUE(orvane::SaveSettings(settings));
        ASSERT_TRUE(client->TestHelloWorld()) << ui.LastStatus();  // the connection to keep
        settings.AccessTokenTime = c.freshToken ? (now > 0 ? now : 1) : 0;
        const std::string refreshToken = settings.RefreshToken;
        ASSERT_TRUE(sandbox->ClearRequests());
        FailureRule rule;
        rule.path = c.path;
        rule.method = "POST";
        rule.action = "drop";
        ASSERT_TRUE(sandbox->Fail(rule));
        ui.status.clear();
        ui.boxes.clear();
        ui.answers = {true};

        EXPECT_FALSE(c.submit ? orvane::SubmitVatReturn(*client, 0, nullptr)
                              : client->GetObligations(0, nullptr));
        EXPECT_THAT(ui.Shown(), ElementsAreArray(c.shown));
        EXPECT_EQ(RequestsTo(c.path).size(), 1u) << "the POST went out once";
        EXPECT_EQ(open->Status, 'O') << "no reply, no filed return";
        if (c.path == "/oauth/token") {
            EXPECT_EQ(settings.RefreshToken, refreshToken);
            EXPECT_STRNE(settings.AccessToken, "") << "no refusal, so the token is kept";
        }

        // The refresh token was not spent by a second request, so the client goes on with it.
        ASSERT_TRUE(sandbox->ClearFailures());
        ExpectRecovery();
        ASSERT_TRUE(sandbox->ClearRequests());
    }
}

// HMRC turns a download away for load: it is asked once more after the Retry-After, and the
// second answer counts.
TEST_F(Faults, ThrottledDownloadIsAskedOnceMore) {
    FailureRule throttled = OnObligations();
    throttled.status = 429;
    throttled.retryAfter = 1;
    ASSERT_TRUE(sandbox->Fail(throttled));
    EXPECT_TRUE(client->GetObligations(0, nullptr)) << ui.LastStatus();
    EXPECT_EQ(RequestsTo(ObligationsPath()).size(), 2u);
    EXPECT_THAT(ui.boxes, IsEmpty());
    EXPECT_NE(LogText().find("\tStatus 429, asking again in 1 s"), std::string::npos);
}

// Turned away twice: reported with its advice, after exactly one more try.
TEST_F(Faults, ThrottledTwiceIsReportedWithAdvice) {
    FailureRule throttled = OnObligations();
    throttled.status = 429;
    throttled.retryAfter = 0;
    throttled.times = -1;
    ASSERT_TRUE(sandbox->Fail(throttled));
    const Kept before = Now();
    EXPECT_FALSE(client->GetObligations(0, nullptr));
    const std::string text =
        "\tUNEXPECTED ERROR 429, "
        R"({"code":"MESSAGE_THROTTLED_OUT","message":"The application has reached its maximum )"
        R"(rate limit"})";
    EXPECT_THAT(ui.Shown(), ElementsAre(text, text + "\n\nHMRC is receiving too many requests "
                                                     "from this program: wait a minute and try "
                                                     "again."));
    EXPECT_EQ(RequestsTo(ObligationsPath()).size(), 2u);
    EXPECT_EQ(Now(), before);
}

// A submission is never sent twice, whatever HMRC answers.
TEST_F(Faults, RefusedSubmissionIsNotAskedAgain) {
    orvane::UsingSandbox = false;
    for (int status : {429, 503}) {
        SCOPED_TRACE(status);
        ASSERT_TRUE(sandbox->ClearRequests());
        FailureRule refused;
        refused.path = "/organisations/vat/" + sandbox->Vrn() + "/returns";
        refused.status = status;
        refused.retryAfter = 0;
        refused.times = -1;
        ASSERT_TRUE(sandbox->Fail(refused));
        std::int32_t now = 0;
        mox_local_now(&settings.AccessTokenDate, &now);
        settings.AccessTokenTime = now > 0 ? now : 1;
        ui.answers = {true};
        EXPECT_FALSE(orvane::SubmitVatReturn(*client, 0, nullptr));
        EXPECT_EQ(RequestsTo("/organisations/vat/" + sandbox->Vrn() + "/returns").size(), 1u);
        ASSERT_TRUE(sandbox->ClearFailures());
    }
}

// HMRC accepted the return, but its reply is lost on the way: the return is filed all the same,
// so the period must read as fulfilled and be saved, or the user would file it a second time.
TEST_F(Faults, AcceptedReturnWhoseReplyIsLostStaysFiled) {
    orvane::UsingSandbox = false;  // the earliest open obligation of the history is filed
    settings.Values.Value[5] = 100;
    settings.Values.Value[7] = 100;
    settings.Values.Value[9] = 100;
    struct Case {
        const char* action;
        long bytes;
        const char* failure;
    } cases[] = {
        {"truncate", 10,
         "Error 18 in WinHttpQueryDataAvailable, Transferred a partial file: transfer closed "
         "with 58 bytes remaining to read."},
        {"oversize", 5000, "Response too long, 0+5000 is gtr than 4000, RETRY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        orvane::VatPeriod* open = nullptr;
        for (orvane::VatPeriod* p = settings.Periods; p != nullptr; p = p->Next)
            if (std::string(p->PeriodKey) == "19A2") open = p;
        ASSERT_NE(open, nullptr);
        open->Status = 'O';
        open->Received = 0;
        std::int32_t now = 0;
        mox_local_now(&settings.AccessTokenDate, &now);
        settings.AccessTokenTime = now > 0 ? now : 1;
        ASSERT_TRUE(orvane::SaveSettings(settings));
        FailureRule rule;
        rule.path = "/organisations/vat/" + sandbox->Vrn() + "/returns";
        rule.status = 201;
        rule.body = R"({"processingDate":"2027-01-04T09:05:07.300Z","formBundleNumber":"1"})";
        rule.action = c.action;
        rule.bytes = c.bytes;
        ASSERT_TRUE(sandbox->Fail(rule));
        ui.status.clear();
        ui.answers = {true};

        EXPECT_TRUE(orvane::SubmitVatReturn(*client, 0, nullptr));
        EXPECT_THAT(ui.Shown(),
                    ElementsAre(c.failure, "VAT Submission Completed ok (reply not read)"));
        EXPECT_EQ(open->Status, 'F');
        EXPECT_EQ(open->Received, Today());
        EXPECT_FALSE(settings.Changed) << "saved at once";
        char line[64];
        std::snprintf(line, sizeof line, "=19A2 %d %d O %d F %d ", open->Start, open->End,
                      open->Due, open->Received);
        EXPECT_NE(ReadAll(settings.SettingsPath).find(line), std::string::npos) << line;
    }
}

// HMRC no longer accepts the token the client still holds: the download is refused, and the
// same token is kept for the refresh that follows.
TEST_F(Faults, UnauthorisedDownloadKeepsTheTokens) {
    ASSERT_TRUE(sandbox->ExpireTokens());
    const Kept before = Now();
    EXPECT_FALSE(client->GetObligations(0, nullptr));
    EXPECT_THAT(ui.Shown(),
                ElementsAre("\tStatus Code 401 = Authentication Failure (re-authorise required)",
                            "\tStatus Code 401 = Authentication Failure (re-authorise required)"
                            "\n\nHMRC did not accept the program's authority (it may have "
                            "expired or been withdrawn): authorise the program again."));
    EXPECT_EQ(Now(), before);
    ExpectRecovery();
}

// A refresh that HMRC refuses: its reason, then the call to authorise again, also in a box.
// The used access token is dropped (it could only be refused again); the refresh token, the
// history and the settings file stay as they were.
TEST_F(Faults, RefusedRefreshAsksForANewAuthorisation) {
    settings.AccessTokenTime = 0;  // used: the download must refresh first
    mox_text_copy(settings.RefreshToken, "not-a-refresh-token-of-this-sandbox");
    ASSERT_TRUE(orvane::SaveSettings(settings));
    Kept before = Now();

    EXPECT_FALSE(client->GetObligations(0, nullptr));
    const char* reauthorise = "Error Getting Authority to access information, Please Re-Authorize";
    EXPECT_THAT(ui.Shown(),
                ElementsAre("\tERROR 400 = refresh_token is invalid", reauthorise,
                            std::string(reauthorise) +
                                "\n\nThe program's authority has expired or was withdrawn: "
                                "authorise the program again."));
    EXPECT_STREQ(settings.AccessToken, "");
    before.accessToken = "";
    EXPECT_EQ(Now(), before);
    EXPECT_THAT(RequestsTo(ObligationsPath()), IsEmpty()) << "no download without a token";
    std::string log = LogText();
    EXPECT_EQ(log.find("not-a-refresh-token"), std::string::npos)
        << "the token stays out of the log";
}

// A refresh that fails on the way is no refusal by HMRC: the tokens and the settings file stay
// as they were, the user is told that HMRC could not be reached, and the request, which may
// have spent the refresh token, is not sent again.
TEST_F(Faults, RefreshFailingOnTheWayKeepsTheTokens) {
    const std::string kept = ". Your authorisation is kept; try again later.";
    auto onToken = [](const char* action) {
        FailureRule rule;
        rule.path = "/oauth/token";
        rule.action = action;
        return rule;
    };
    FailureRule cut = onToken("truncate");  // HMRC's 200 reply, cut after 5 bytes
    cut.status = 200;
    cut.body = R"({"access_token":"cut-access","refresh_token":"cut-refresh","expires_in":14400})";
    cut.bytes = 5;
    FailureRule slow = onToken("");
    // Far beyond the timeout: libcurl measures the speed over a few seconds, later under load.
    slow.delayMs = 10000;
    struct Case {
        const char* name;
        FailureRule rule;
        std::string platform;  // the transport's own message
        std::string cause;     // as it is quoted in "HMRC could not be reached"
        int replyTimeout = kDefaultTimeout;
    } cases[] = {
        {"connection closed before the reply", onToken("drop"),
         "Error 52 in WinHttpReceiveResponse, Server returned nothing (no headers, no data): "
         "Empty reply from server.",
         "Server returned nothing (no headers, no data): Empty reply from server"},
        {"no reply in time", slow,
         "Error 28 in WinHttpReceiveResponse, Timeout was reached: Operation too slow. Less "
         "than 1 bytes/sec transferred the last 1 seconds.",
         "Timeout was reached: Operation too slow. Less than 1 bytes/sec transferred the last 1 "
         "seconds",
         kReplyTimeoutSeconds},
        {"reply cut off", cut,
         "Error 18 in WinHttpQueryDataAvailable, Transferred a partial file: transfer closed "
         "with 73 bytes remaining to read.",
         "Transferred a partial file: transfer closed with 73 bytes remaining to read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.AccessTokenTime = 0;  // used: the download must refresh first
        ASSERT_TRUE(orvane::SaveSettings(settings));
        const Kept before = Now();
        ASSERT_TRUE(sandbox->ClearRequests());
        ASSERT_TRUE(sandbox->Fail(c.rule));
        ui.status.clear();
        ui.boxes.clear();
        client->SetReplyTimeout(c.replyTimeout);

        EXPECT_FALSE(client->GetObligations(0, nullptr));
        const std::string unreached = "HMRC could not be reached: " + c.cause + kept;
        EXPECT_THAT(ui.Shown(), ElementsAre(c.platform, unreached, unreached));
        EXPECT_EQ(Now(), before);
        EXPECT_EQ(RequestsTo("/oauth/token").size(), 1u) << "the refresh went out once";
        EXPECT_THAT(RequestsTo(ObligationsPath()), IsEmpty());
        client->SetReplyTimeout(kDefaultTimeout);
        ASSERT_TRUE(sandbox->ClearFailures());
    }
}

// Nothing listens where HMRC should be: nothing is sent, and the tokens stay.
TEST_F(Faults, RefreshWithoutAServerKeepsTheTokens) {
    settings.AccessTokenTime = 0;
    ASSERT_TRUE(orvane::SaveSettings(settings));
    const Kept before = Now();
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
    close(probe);  // a port that was free a moment ago, and nobody listens on it
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    mox_text_copy(settings.URL, host.c_str());
    orvane::Interface elsewhere(settings);

    EXPECT_FALSE(elsewhere.GetObligations(0, nullptr));
    const std::vector<std::string> shown = ui.Shown();
    ASSERT_EQ(shown.size(), 3u);  // the failure, then the status bar and the box
    EXPECT_THAT(shown[0], ::testing::StartsWith("Error 7 in WinHttpSendRequest, Couldn't connect "
                                                "to server"));
    EXPECT_THAT(shown[1], ::testing::StartsWith("HMRC could not be reached: Couldn't connect to "
                                                "server"));
    EXPECT_THAT(shown[1], ::testing::EndsWith(". Your authorisation is kept; try again later."));
    EXPECT_EQ(shown[2], shown[1]);
    mox_text_copy(settings.URL, sandbox->Host());
    EXPECT_EQ(Now(), before);
}

// Slowness within the reply timeout is only slowness.
TEST_F(Faults, SlowReplyWithinTheTimeoutIsRead) {
    client->SetReplyTimeout(5);
    FailureRule slow = OnObligations();
    slow.delayMs = 1500;
    ASSERT_TRUE(sandbox->Fail(slow));
    EXPECT_TRUE(client->GetObligations(0, nullptr)) << ui.LastStatus();
    EXPECT_THAT(ui.boxes, IsEmpty());
}

// A reply that hangs halfway through its body, longer than the timeout (libcurl measures the
// speed over a few seconds, so the stall is counted from the last byte of that window).
TEST_F(Faults, ReplyStallingHalfwayTimesOut) {
    FailureRule stall = OnObligations();
    stall.status = 200;
    stall.body = R"({"obligations":[]})";
    stall.action = "stall";
    stall.bytes = 5;
    stall.delayMs = 9000;
    ASSERT_TRUE(sandbox->Fail(stall));
    client->SetReplyTimeout(kReplyTimeoutSeconds);
    const Kept before = Now();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client->GetObligations(0, nullptr));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::milliseconds(stall.delayMs)) << "gave up before the rest came";
    EXPECT_THAT(ui.Shown(),
                ElementsAre(::testing::StartsWith(
                    "Error 28 in WinHttpQueryDataAvailable, Timeout was reached: Operation too "
                    "slow. Less than 1 bytes/sec transferred the last 1 seconds.")));
    EXPECT_EQ(Now(), before);
}

// The installation trusts a certificate authority that did not sign the sandbox's certificate:
// nothing is sent, and nothing changes.
TEST_F(Faults, UntrustedCertificateSendsNothing) {
    std::string otherCa = dir + "/other-ca.pem";
    {
        Sandbox other;
        ASSERT_TRUE(other.Started()) << other.Log();
        std::filesystem::copy_file(other.CaFile(), otherCa);
    }
    orvane::InstallSettings install;
    install.CAFile = otherCa;
    orvane::SetInstallation(install);
    orvane::Interface untrusting(settings);
    const Kept before = Now();
    const std::int32_t tokenTime = settings.AccessTokenTime;

    EXPECT_FALSE(untrusting.GetObligations(0, nullptr));
    EXPECT_THAT(ui.Shown(),
                ElementsAre("Error 60 in WinHttpSendRequest, SSL peer certificate or SSH remote "
                            "key was not OK: SSL certificate problem: unable to get local issuer "
                            "certificate."));
    EXPECT_EQ(Now(), before);
    EXPECT_EQ(settings.AccessTokenTime, tokenTime) << "nothing was sent, the token is unused";
    EXPECT_THAT(sandbox->Requests(), IsEmpty());
}

// A certificate signed by the trusted authority but issued for another host name.
class WrongHostFaults : public Faults {
protected:
    std::vector<std::string> SandboxArgs() const override {
        return {"--auto-grant", "--cert-host", "api.service.hmrc.gov.uk"};
    }
};

TEST_F(WrongHostFaults, CertificateForAnotherHostSendsNothing) {
    const Kept before = Now();
    const std::int32_t tokenTime = settings.AccessTokenTime;
    EXPECT_FALSE(client->GetObligations(0, nullptr));
    EXPECT_THAT(ui.Shown(),
                ElementsAre("Error 60 in WinHttpSendRequest, SSL peer certificate or SSH remote "
                            "key was not OK: SSL: no alternative certificate subject name "
                            "matches target host name '127.0.0.1'."));
    EXPECT_EQ(Now(), before);
    EXPECT_EQ(settings.AccessTokenTime, tokenTime);
    EXPECT_THAT(sandbox->Requests(), IsEmpty());
}

}  // namespace
}  // namespace orvane_test
