// The settings layer's cases run in a private folder (see support/temp_folder.h) and see what
// the user would be shown through a recording user interface.
#pragma once

#include <string>

#include "mox/text.h"
#include "settings/periods.h"
#include "settings/settings.h"
#include "support/recording_ui.h"
#include "support/temp_folder.h"

namespace orvane_test {

// A record whose whole history (99 liabilities) and VAT number are written with mark, so that
// a file read back shows at a glance which of two saves it holds.
inline void FillMarked(orvane::Settings& s, char mark) {
    orvane::ClearPeriods(s);
    for (int i = 0; i < 99; ++i) {
        orvane::VatPeriod e;
        e.Kind = 'L';
        e.Start = 19000 + i;
        mox_text_copy(e.Type, std::string(30, mark));
        orvane::AddPeriod(e, s);
    }
    mox_text_copy(s.VatNumber, std::string(12, mark));
}

class TempFolderTest : public TempFolderFixture {
protected:
    RecordingUi ui_;
};

// A production record with its defaults whose settings file lies in this case's folder.
class SettingsFolderTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        orvane::UsingSandbox = false;
        orvane::FullLogging = false;
        Fresh(s_);
        path_ = s_.SettingsPath;
    }

    // A record with its defaults and the settings file of this case's folder.
    void Fresh(orvane::Settings& s) {
        orvane::SetDefaults(s);
        mox_text_copy(s.SettingsPath, Path("Orvane_VATBridge.ini"));
    }

    orvane::Settings s_;
    std::string path_;
};

}  // namespace orvane_test
