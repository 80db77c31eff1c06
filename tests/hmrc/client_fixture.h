// Shared by the HMRC client tests: fixed platform facts and a fixture that gives each test a
// fresh folder (the application log and the settings file land there), a settings record and a
// recording user interface.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hmrc/interface.h"
#include "hmrc/platform_facts.h"
#include "mox/date.h"
#include "mox/text.h"
#include "report/app_log.h"
#include "settings/install.h"
#include "settings/periods.h"
#include "settings/settings.h"
#include "support/recording_ui.h"
#include "support/sandbox.h"

namespace orvane_test {

// UTC milliseconds of a calendar instant.
inline std::int64_t UtcMs(int year, int month, int day, int hour, int minute, int second, int ms) {
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return static_cast<std::int64_t>(timegm(&parts)) * 1000 + ms;
}

// Platform facts a test can set field by field.
class FixedFacts : public orvane::PlatformFacts {
public:
    FixedFacts() {
        orvane::NetworkAdapter lan{"eth0", "192.168.1.10", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}};
        orvane::NetworkAdapter wan{"wlan0", "82.1.2.3", {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5}};
        adapters = {lan, wan};
        orvane::InstallPlatformFacts(this);
    }
    ~FixedFacts() override { orvane::InstallPlatformFacts(nullptr); }

    bool UserName(std::string& name) override {
        name = user;
        return userKnown;
    }
    int NetworkAdapters(std::vector<orvane::NetworkAdapter>& out) override {
        out = adapters;
        return adapterError;
    }
    std::string OsFamily() override { return osFamily; }
    std::string OsVersion() override { return osVersion; }
    std::string DeviceManufacturer() override { return manufacturer; }
    std::string DeviceModel() override { return model; }
    orvane::ScreenFacts Screen() override { return screen; }
    std::int64_t UtcNowMs() override { return nowMs; }
    std::int32_t UtcOffsetSeconds() override { return offset; }

    std::string user = "alice";
    bool userKnown = true;
    std::vector<orvane::NetworkAdapter> adapters;
    int adapterError = 0;
    std::string osFamily = "Debian GNU/Linux";
    std::string osVersion = "12";
    std::string manufacturer;
    std::string model;
    orvane::ScreenFacts screen{2560, 1440, 30};
    std::int64_t nowMs = UtcMs(2027, 1, 4, 9, 5, 7, 300);
    std::int32_t offset = 3600;
};

// A fresh working folder per test, a settings record with a settings file in it, and the
// recording user interface. The folder is entered before anything is logged, so the
// application log of the test is the one in it.
class ClientFixture : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvane-client-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        orvane::Startup().StartupComplete = true;  // messages go to the status bar as a rule
        orvane::SetDefaults(settings);
        mox_text_copy(settings.SettingsPath, (dir + "/Orvane_VATBridge.ini").c_str());
        ASSERT_TRUE(orvane::CreateSettingsFile(settings));
        orvane::UsingSandbox = true;
        settings.V3AntiFraud = true;
        settings.BypassE19210 = false;
        settings.Width = 1200;
        settings.Height = 800;
        mox_text_copy(settings.ClientId, "abcdefghijklmnopqrstuvwxyz12");
        mox_text_copy(settings.ClientSecret, "0f9e8d7c-6b5a-4c3d-9e2f-1a0b9c8d7e6f");
    }
    void TearDown() override {
        std::error_code ignored;
        if (chdir("/") == 0) std::filesystem::remove_all(dir, ignored);
    }

    // Everything the application log holds so far.
    std::string LogText() const {
        std::ifstream in(dir + "/" + orvane::ApplicationLogFileName());
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    std::string dir;
    orvane::Settings settings;
    RecordingUi ui;
};

// A client configured for a fresh offline sandbox (started with extraArgs), trusting its CA
// through the installation's CAFile, with fixed platform facts on a private address.
class SandboxFixture : public ClientFixture {
protected:
    virtual std::vector<std::string> SandboxArgs() const { return {"--auto-grant"}; }

    void SetUp() override {
        ClientFixture::SetUp();
        sandbox = std::make_unique<Sandbox>(SandboxArgs());
        ASSERT_TRUE(sandbox->Started()) << sandbox->Log();
        orvane::InstallSettings install;
        install.CAFile = sandbox->CaFile();
        install.SupportContact = "help@orvane.example";
        orvane::SetInstallation(install);
        mox_text_copy(settings.URL, sandbox->Host());
        mox_text_copy(settings.ClientId, sandbox->ClientId());
        mox_text_copy(settings.ClientSecret, sandbox->ClientSecret());
        mox_text_copy(settings.VatNumber, sandbox->Vrn());
        client = std::make_unique<orvane::Interface>(settings);
    }
    void TearDown() override {
        client.reset();
        sandbox.reset();
        ClientFixture::TearDown();
    }

    // The business is authorised: the sandbox's user tokens are in the settings as if just
    // received and saved, so the next operation reuses the access token.
    void UseSandboxTokens() {
        Tokens tokens = sandbox->UserTokens();
        ASSERT_FALSE(tokens.accessToken.empty()) << sandbox->Log();
        mox_text_copy(settings.AccessToken, tokens.accessToken);
        mox_text_copy(settings.RefreshToken, tokens.refreshToken);
        mox_text_copy(settings.AccessScope, tokens.scope);
        std::int32_t now = 0;
        mox_local_now(&settings.AccessTokenDate, &now);
        settings.AccessTokenTime = now > 0 ? now : 1;
        settings.RefreshTokenDate = settings.AccessTokenDate;
    }

    // Requests the sandbox received for path.
    std::vector<RecordedRequest> RequestsTo(const std::string& path) {
        std::vector<RecordedRequest> out;
        for (RecordedRequest& r : sandbox->Requests())
            if (r.path == path) out.push_back(std::move(r));
        return out;
    }

    FixedFacts facts;
    std::unique_ptr<Sandbox> sandbox;
    std::unique_ptr<orvane::Interface> client;
};

// A business authorised with the sandbox's tokens whose history holds one open quarter, 25A2
// (April to June 2025, due 7 August), with figures ready to file and no request recorded yet.
class OpenQuarterFixture : public SandboxFixture {
protected:
    std::vector<std::string> SandboxArgs() const override {
        return {"--auto-grant", "--obligation", "25A2,2025-04-01,2025-06-30,2025-08-07"};
    }

    void SetUp() override {
        SandboxFixture::SetUp();
        if (HasFatalFailure()) return;
        UseSandboxTokens();
        if (HasFatalFailure()) return;
        orvane::UsingSandbox = false;  // the earliest open obligation of the history is filed
        orvane::VatPeriod entry;
        entry.Kind = 'O';
        mox_text_copy(entry.PeriodKey, "25A2");
        entry.Start = MakeDayNumber(2025, 4, 1);
        entry.End = MakeDayNumber(2025, 6, 30);
        entry.Due = MakeDayNumber(2025, 8, 7);
        entry.Status = 'O';
        orvane::AddPeriod(entry, settings);
        const double boxes[] = {100, 0, 100, 350, -250, 1234.56, 500, 0, 0};
        for (int box = 1; box <= 9; ++box) settings.Values.Value[box + 4] = boxes[box - 1];
        ASSERT_TRUE(orvane::SaveSettings(settings));
        ASSERT_TRUE(sandbox->ClearRequests());
    }
};

}  // namespace orvane_test
