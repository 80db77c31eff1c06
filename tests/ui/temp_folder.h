// A private folder per test that is the current folder (application log, diagnostics section),
// the user's configuration folder and the home of the settings file, with known installation
// settings and fresh process-wide state. Needs no GUI.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/user_interface.h"
#include "mox/date.h"
#include "mox/text.h"
#include "settings/install.h"
#include "settings/periods.h"
#include "settings/protect.h"
#include "settings/settings.h"

namespace orvane_test {

class TempFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/orvane-ui-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ASSERT_EQ(::chdir(folder_.c_str()), 0);
        ::setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
        orvane::ForgetProtectionKey();
        orvane::InstallSettings install;
        install.Production = {"api.service.hmrc.gov.uk", "prodClientId", "prod-secret"};
        install.Sandbox = {"127.0.0.1:8443", "sandClientId", "sand-secret"};
        orvane::SetInstallation(install);
        orvane::Startup() = orvane::StartupFlags();
        orvane::UsingSandbox = false;
        orvane::FullLogging = false;
        orvane::SetDefaults(orvane::GlobalSettings());
        orvane::GlobalSettings().Values = orvane::VatReturnValues();
    }

    void TearDown() override {
        orvane::ClearPeriods(orvane::GlobalSettings());
        orvane::ClearPenalties(orvane::GlobalSettings());
        orvane::ClearPenaltyDetails(orvane::GlobalSettings());
        (void)::chdir("/");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    std::string SettingsFile() const { return Path("Orvane_VATBridge.ini"); }

    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

    static void WriteFile(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }

    // A settings file of this program with the given lines in its main section (they win over
    // the automatic downloads, all off by default) and its "HMRC" section.
    static std::string SettingsText(const std::string& main, const std::string& hmrc = "") {
        // The first of two equal keys counts, so main's lines go before the defaults.
        return "[Orvane_VATBridge]\nVersion=v2.1\nApplication=Orvane Bridge\nDate=01-JAN-2024\n" +
               main +
               "AutoFetch=-1\nAutoFetchObligations=0\nAutoFetchLiabilities=0\n"
               "AutoFetchPayments=0\nAutoFetchPenalties=0\n"
               "[CSV]\nImportFormat=2\n[HMRC]\n" +
               hmrc;
    }

    // Registration details that make the settings complete.
    static std::string CompleteMain() { return "VatNumber=123456789\nVatRegistration=19000\n"; }

    // A token authorised days ago for scope.
    static std::string Token(int daysAgo, const std::string& scope = "read:vat write:vat") {
        return "AccessToken=tok123456\nAccessScope=" + scope +
               "\nAccessCodeDate=" + std::to_string(Today() - daysAgo) + "\n";
    }

    std::string folder_;
};

}  // namespace orvane_test
