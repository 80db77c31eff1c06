// The settings layer's cases run in a private folder (see support/temp_folder.h) and see what
// the user would be shown through a recording user interface.
#pragma once

#include "settings/settings.h"
#include "support/recording_ui.h"
#include "support/temp_folder.h"

namespace orvane_test {

class TempFolderTest : public TempFolderFixture {
protected:
    RecordingUi ui_;
};

}  // namespace orvane_test
