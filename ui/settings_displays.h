// The two settings displays: the business's VAT registration, the start-up downloads and (in
// the sandbox) two diagnostic switches, saved at once; and where the import finds its file and
// which cells hold the figures, saved on exit.
#pragma once

#include <wx/window.h>

#include "ui/display.h"

namespace orvane {

// Row identifiers of the user settings display.
enum UserSettingsRow : int {
    ROW_VAT_NUMBER = 1001,
    ROW_VAT_REGISTRATION = 1002,
    ROW_AUTOFETCH_OBLIGATIONS = 1003,
    ROW_AUTOFETCH_LIABILITIES = 1004,
    ROW_AUTOFETCH_PAYMENTS = 1005,
    ROW_AUTOFETCH_PENALTIES = 1006,
    ROW_FULL_LOGGING = 1007,
    ROW_BYPASS_E19210 = 1008,
};

// Row identifiers of the CSV settings display.
enum CsvSettingsRow : int {
    ROW_IMPORT_FILE = 1009,
    ROW_TAB_DELIMITED = 1010,
    ROW_CELL_VAT_ON_SALES = 1011,
    ROW_CELL_VAT_RECLAIMED = 1012,
    ROW_CELL_VALUE_OF_SALES = 1013,
    ROW_CELL_VALUE_OF_PURCHASES = 1014,
};

// "HMRC Settings": VAT number, registration date, the four auto-fetch switches and, with
// UsingSandbox, "Full Logging" and "Disable E19210".
class myUserSettingsDisplay : public myDisplay {
public:
    explicit myUserSettingsDisplay(wxWindow* parent) : myDisplay(parent) {}

    void Populate() override;
    // Stores the edit; once the registration details are complete (VAT number and date), marks
    // the settings changed, backs the settings file up, saves it and reads it back. With
    // incomplete details the edit stays in memory only.
    void ApplyChange() override;
};

// "CSV Settings": import file name, tab-delimited switch and the four cell references. An edit
// marks the settings changed; they are written on exit or with the next save.
class myCSVSettingsDisplay : public myDisplay {
public:
    explicit myCSVSettingsDisplay(wxWindow* parent) : myDisplay(parent) {}

    void Populate() override;
    void ApplyChange() override;
};

}  // namespace orvane
