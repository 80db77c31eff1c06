// A private folder per test (see support/temp_folder.h) with fresh process-wide state: the
// start-up flags, the sandbox and logging switches and the settings record. Needs no GUI.
#pragma once

#include <string>

#include "mox/date.h"
#include "mox/text.h"
#include "report/user_interface.h"
#include "settings/periods.h"
#include "settings/settings.h"
#include "support/temp_folder.h"

namespace orvane_test {

class TempFolder : public TempFolderFixture {
protected:
    void SetUp() override {
        TempFolderFixture::SetUp();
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
        TempFolderFixture::TearDown();
    }

    std::string SettingsFile() const { return Path("Orvane_VATBridge.ini"); }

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
};

}  // namespace orvane_test
