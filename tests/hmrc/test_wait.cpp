// The wait seam: what the core tells the user interface while HMRC is slow, and what a cancel
// does to a download, a token request and a submission (offline sandbox, delayed replies).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "hmrc/vat_return.h"
#include "mox/date.h"
#include "settings/periods.h"
#include "support/wait.h"

namespace orvane_test {
namespace {

using orvane::VatPeriod;
using orvane::WaitAnswer;
using orvane::WaitProgress;
using orvane::WaitStep;

// ---- The seam without a network ------------------------------------------------------------

// An interface that does not override the wait seam, as a plain headless one.
class QuietUi : public orvane::UserInterface {
public:
    bool HasMainWindow() const override { return false; }
    void ShowStatus(std::wstring_view) override {}
    void ShowErrorBox(std::wstring_view) override {}
    bool AskYesNo(std::wstring_view, std::wstring_view) override { return false; }
    void OpenUrl(const std::string&) override {}
    void SelectDisplay(orvane::DisplayType) override {}
};

TEST(WaitSeam, HeadlessDefaultGoesOn) {
    WaitProgress progress;
    progress.what = L"Downloading Latest Obligations";
    progress.elapsed = std::chrono::milliseconds(5000);
    orvane::InstallUserInterface(nullptr);
    EXPECT_EQ(orvane::Waiting(progress), WaitAnswer::GoOn);
    orvane::WaitEnded();  // nothing installed: nothing happens

    QuietUi quiet;
    orvane::InstallUserInterface(&quiet);
    EXPECT_EQ(orvane::Waiting(progress), WaitAnswer::GoOn);
    orvane::WaitEnded();
    orvane::InstallUserInterface(nullptr);
}

TEST(WaitSeam, InnermostStepNamesTheWait) {
    EXPECT_EQ(WaitStep::Current(), L"Waiting for HMRC");
    {
        WaitStep outer(L"Submitting the VAT return", L"Being sent");
        EXPECT_EQ(WaitStep::Current(), L"Submitting the VAT return");
        EXPECT_EQ(WaitStep::CurrentWhileSending(), L"Being sent");
        {
            WaitStep inner(L"Downloading Payments");
            EXPECT_EQ(WaitStep::Current(), L"Downloading Payments");
            EXPECT_EQ(WaitStep::CurrentWhileSending(), L"Downloading Payments");
        }
        EXPECT_EQ(WaitStep::Current(), L"Submitting the VAT return");
    }
    EXPECT_EQ(WaitStep::Current(), L"Waiting for HMRC");
}

// ---- Slow replies ----------------------------------------------------------------------------

// "YYYY-MM-DD" of a day.
std::string Iso(DayNumber day) {
    std::int32_t y = 0, m = 0, d = 0;
    SplitDate(day, &y, &m, &d, nullptr);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
    return text;
}

// The business registered 200 days ago; its first quarter is open.
class SlowReplies : public SandboxFixture {
protected:
    const DayNumber kStart = Today() - 200;

    std::vector<std::string> SandboxArgs() const override {
        return {"--auto-grant", "--obligation",
                "25A1," + Iso(kStart) + "," + Iso(kStart + 89) + "," + Iso(kStart + 127)};
    }

    void SetUp() override {
        SandboxFixture::SetUp();
        if (HasFatalFailure()) return;
        UseSandboxTokens();
        if (HasFatalFailure()) return;
        settings.VatRegistration = kStart;
        VatPeriod open;
        open.Kind = 'O';
        mox_text_copy(open.PeriodKey, "25A1");
        open.Start = kStart;
        open.End = kStart + 89;
        open.Due = kStart + 127;
        open.Status = 'O';
        orvane::AddPeriod(open, settings);
        settings.Values.Date = Today();
        settings.Values.Value[4 + 1] = 100;
        settings.Values.Value[4 + 3] = 100;
        settings.Values.Value[4 + 5] = 100;
        client->CreateDeviceId();  // made and saved by the first request otherwise
        ASSERT_TRUE(orvane::SaveSettings(settings));
        ASSERT_TRUE(sandbox->ClearRequests());
    }

    std::string VatPath(const char* what) const {
        return "/organisations/vat/" + sandbox->Vrn() + "/" + what;
    }

    std::string SettingsFileText() const {
        std::ifstream in(settings.SettingsPath, std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    // "<kind> <key> <status>" per history entry, in list order.
    std::vector<std::string> History() const {
        std::vector<std::string> out;
        for (const VatPeriod* p = settings.Periods; p != nullptr; p = p->Next)
            out.push_back(std::string(1, p->Kind) + " " + p->PeriodKey + " " + p->Status);
        return out;
    }

    bool Delay(const std::string& path, const std::string& method, int ms) {
        FailureRule rule;
        rule.path = path;
        rule.method = method;
        rule.delayMs = ms;
        return sandbox->Fail(rule);
    }
};

// Every wait is told as W...W and then ends with one E: nothing is told after the end.
const std::regex kWholeWaits("^(W+E)+$");

TEST_F(SlowReplies, SeamIsToldThroughoutASlowDownloadAndNeverAfterIt) {
    ASSERT_TRUE(Delay(VatPath("obligations"), "GET", 1500));
    ASSERT_TRUE(client->GetObligations(0, nullptr)) << sandbox->Log();

    ASSERT_FALSE(ui.waits.empty());
    EXPECT_TRUE(std::regex_match(ui.waitEvents, kWholeWaits)) << ui.waitEvents;
    long longest = 0;
    for (const RecordingUi::Wait& wait : ui.waits) {
        EXPECT_EQ(wait.what, "Downloading Latest Obligations");
        EXPECT_TRUE(wait.cancellable);
        longest = std::max(longest, wait.elapsedMs);
    }
    EXPECT_GE(longest, 1000) << "told while the reply was held back";
    // About ten a second; far more than the one a second libcurl alone gives while idle.
    EXPECT_GE(ui.waits.size(), 5u);

    const std::size_t told = ui.waits.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ui.waits.size(), told);
    EXPECT_EQ(ui.LastStatus(), "");  // the download shows nothing of its own on success
}

TEST_F(SlowReplies, FastExchangeEndsItsWaitToo) {
    ASSERT_TRUE(client->GetObligations(0, nullptr)) << sandbox->Log();
    EXPECT_TRUE(std::regex_match(ui.waitEvents, kWholeWaits)) << ui.waitEvents;
}

// A cancelled download or token request ends at once, says "Cancelled" once, and leaves the
// history, the tokens and the settings file exactly as they were.
TEST_F(SlowReplies, CancelledDownloadOrTokenRequestChangesNothing) {
    struct Case {
        const char* name;
        std::string path;
        const char* method;
        bool refresh;  // the stored token is not reusable: a token request comes first
    } cases[] = {
        {"download", VatPath("obligations"), "GET", false},
        {"token request", "/oauth/token", "POST", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ui.status.clear();
        ui.boxes.clear();
        ui.waits.clear();
        ui.waitEvents.clear();
        ASSERT_TRUE(sandbox->ClearFailures());
        ASSERT_TRUE(Delay(c.path, c.method, 8000));
        if (c.refresh) settings.AccessTokenTime = 0;
        ASSERT_TRUE(orvane::SaveSettings(settings));
        const std::string fileBefore = SettingsFileText();
        const std::vector<std::string> historyBefore = History();
        const std::string access = settings.AccessToken;
        const std::string refresh = settings.RefreshToken;

        ui.cancelAfterMs = 300;
        const auto started = Clock::now();
        EXPECT_FALSE(client->GetObligations(0, nullptr));
        EXPECT_LT(ElapsedMs(started), 5000) << "not held for the 8 s of the reply";
        ui.cancelAfterMs = -1;

        EXPECT_EQ(ui.Shown(), std::vector<std::string>{"Cancelled"});
        EXPECT_TRUE(std::regex_match(ui.waitEvents, kWholeWaits)) << ui.waitEvents;
        EXPECT_EQ(History(), historyBefore);
        EXPECT_EQ(settings.AccessToken, access);
        EXPECT_EQ(settings.RefreshToken, refresh);
        EXPECT_EQ(SettingsFileText(), fileBefore);
        EXPECT_THAT(LogText(), ::testing::HasSubstr("Cancelled\n"));
    }
    // The next request goes through on a fresh connection.
    ASSERT_TRUE(sandbox->ClearFailures());
    EXPECT_TRUE(client->GetObligations(0, nullptr));
}

TEST_F(SlowReplies, SubmissionCancelledBeforeItsBodyGoesOutIsNotSent) {
    orvane::UsingSandbox = false;
    ui.answers = {true};
    ui.cancelAfterMs = 0;
    const std::string fileBefore = SettingsFileText();
    EXPECT_FALSE(orvane::SubmitVatReturn(*client, 0, nullptr));
    EXPECT_EQ(ui.Shown(), std::vector<std::string>{"Cancelled"});
    EXPECT_TRUE(RequestsTo(VatPath("returns")).empty());
    EXPECT_EQ(History(), std::vector<std::string>{"O 25A1 O"});
    EXPECT_EQ(SettingsFileText(), fileBefore);
}

TEST_F(SlowReplies, SubmissionWhoseBodyIsOnItsWayCannotBeCancelled) {
    orvane::UsingSandbox = false;
    ASSERT_TRUE(Delay(VatPath("returns"), "POST", 2000));
    ui.answers = {true};
    ui.cancelAfterMs = 300;  // the user keeps pressing Cancel
    EXPECT_TRUE(orvane::SubmitVatReturn(*client, 0, nullptr)) << sandbox->Log();

    EXPECT_EQ(RequestsTo(VatPath("returns")).size(), 1u);
    EXPECT_EQ(ui.LastStatus(), "VAT Submission Completed ok");
    EXPECT_EQ(History(), std::vector<std::string>{"O 25A1 F"});
    bool toldSending = false;
    for (const RecordingUi::Wait& wait : ui.waits) {
        if (wait.cancellable) {
            EXPECT_EQ(wait.what, "Submitting the VAT return");
        } else {
            EXPECT_EQ(wait.what, "The VAT return is being sent and can no longer be cancelled");
            toldSending = true;
        }
    }
    EXPECT_TRUE(toldSending);
    EXPECT_TRUE(std::regex_match(ui.waitEvents, kWholeWaits)) << ui.waitEvents;
}

// A peer that takes the connection and never says a word: the TLS handshake waits, and the
// wait is told and can be given up there too, not only once the request is out.
TEST_F(ClientFixture, HandshakeThatNeverEndsCanBeCancelled) {
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(silent, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(silent, 4), 0);
    ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    mox_text_copy(settings.URL, "127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    orvane::Interface client(settings);

    ui.cancelAfterMs = 500;
    const auto started = Clock::now();
    ASSERT_TRUE(client.Initialise());
    ASSERT_TRUE(client.CreateRequest("GET", "/hello/world"));
    EXPECT_FALSE(client.SendRequest());
    EXPECT_LT(ElapsedMs(started), 10000) << "not held until the connection times out";
    ::close(silent);

    EXPECT_EQ(ui.LastStatus(), "Cancelled");
    ASSERT_FALSE(ui.waits.empty());
    EXPECT_EQ(ui.waits.back().what, "Waiting for HMRC");
    EXPECT_GE(ui.waits.back().elapsedMs, 500);
    EXPECT_TRUE(std::regex_match(ui.waitEvents, kWholeWaits)) << ui.waitEvents;
}

}  // namespace
}  // namespace orvane_test
