#include "ui/settings_displays.h"

#include <string>
#include <string_view>

#include "mox/text.h"
#include "settings/settings.h"
#include "settings/typed_values.h"
#include "ui/properties.h"

namespace orvane {

namespace {

// Settings texts are UTF-8; a byte run that is not (an old file) still shows, byte for byte.
wxString FieldText(const char* text) {
    wxString shown = wxString::FromUTF8(text);
    return shown.empty() && text[0] != '\0' ? wxString::From8BitData(text) : shown;
}

// Stores typed text into a fixed field, cut to fit without splitting a character.
template <std::size_t N>
void StoreFieldText(char (&field)[N], const wxString& typed) {
    const std::string text = typed.utf8_string();
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    // Back off over continuation bytes so that the cut never leaves half a character.
    if (n < text.size()) {
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    }
    mox_text_copy(field, std::string_view(text).substr(0, n));
}

bool RowIsTrue(const wxPGProperty* row) {
    return row != nullptr && row->GetValue().GetType() == "bool" && row->GetValue().GetBool();
}

}  // namespace

// ---- User settings -------------------------------------------------------------------------

void myUserSettingsDisplay::Populate() {
    const Settings& s = GlobalSettings();
    m_rowCount = 0;
    AddBlankRow();
    AddInfoRow("Company VAT Info", wxEmptyString);
    AddBlankRow();
    wxPGProperty* number = AddTextRow(ROW_VAT_NUMBER, "Number", FieldText(s.VatNumber), false,
                                      "VAT Registration Number");
    static_cast<myProperty*>(number)->m_kind = myProperty::kVatNumber;
    AddBlankRow();
    AddDateRow(ROW_VAT_REGISTRATION, "Registration Date", s.VatRegistration, false,
               wxString("Registration Date: ") + kTypedDateForms);
    AddBlankRow();
    AddBoolRow(ROW_AUTOFETCH_OBLIGATIONS, "AutoFetch Due Dates", s.AutoFetchObligations,
               "Auto Download History");
    AddBoolRow(ROW_AUTOFETCH_LIABILITIES, "AutoFetch Owed ", s.AutoFetchLiabilities,
               "Auto Download History");
    AddBoolRow(ROW_AUTOFETCH_PAYMENTS, "AutoFetch Paid", s.AutoFetchPayments,
               "Auto Download History");
    AddBoolRow(ROW_AUTOFETCH_PENALTIES, "Autofetch Fines", s.AutoFetchPenalties,
               "Auto Download History");
    AddBlankRow();
    if (UsingSandbox) {
        AddBoolRow(ROW_FULL_LOGGING, "Full Logging", FullLogging, "Diagnostic Trace");
        AddBoolRow(ROW_BYPASS_E19210, "Disable E19210", s.BypassE19210, "Bypass Error Check");
        AddBlankRow();
    }
}

void myUserSettingsDisplay::ApplyChange() {
    Settings& s = GlobalSettings();
    const bool on = RowIsTrue(m_changedProperty);
    switch (m_changedId) {
        case ROW_VAT_NUMBER: {
            // The row's check refused anything else; what is kept is the bare number, and the
            // row shows it so.
            std::string vrn;
            if (!ReadTypedVatNumber(m_changedValue.GetString().utf8_string(), vrn)) return;
            mox_text_copy(s.VatNumber, vrn);
            m_changedProperty->SetValue(wxString::FromAscii(s.VatNumber));
            break;
        }
        case ROW_VAT_REGISTRATION: {
            DayNumber day = 0;
            if (!ReadTypedDate(m_changedValue.GetString().utf8_string(), &day, 0)) day = 0;
            s.VatRegistration = day;
            // The row shows the day as it was understood, whatever form it was typed in.
            char shown[24] = {};
            FormatDate(shown, day, "DD-MMM-YYYY");
            m_changedProperty->SetValue(wxString::FromAscii(shown));
            break;
        }
        case ROW_AUTOFETCH_OBLIGATIONS:
            s.AutoFetchObligations = on;
            break;
        case ROW_AUTOFETCH_LIABILITIES:
            s.AutoFetchLiabilities = on;
            break;
        case ROW_AUTOFETCH_PAYMENTS:
            s.AutoFetchPayments = on;
            break;
        case ROW_AUTOFETCH_PENALTIES:
            s.AutoFetchPenalties = on;
            break;
        case ROW_FULL_LOGGING:
            FullLogging = on;
            break;
        case ROW_BYPASS_E19210:
            s.BypassE19210 = on;
            break;
        default:
            break;
    }

    // Registration details are written only once they are whole, so a half-typed setup never
    // reaches the file.
    if (s.VatRegistration <= 0 || static_cast<unsigned char>(s.VatNumber[0]) <= ' ') return;
    s.Changed = true;
    BackupSettings(s.SettingsPath);
    // The file is read back so that memory holds exactly what was stored. After a failed save
    // the file still holds the old settings, and reading it would throw the edit away.
    if (SaveSettings(s)) LoadSettings(s);
}

// ---- CSV settings --------------------------------------------------------------------------

void myCSVSettingsDisplay::Populate() {
    const Settings& s = GlobalSettings();
    m_rowCount = 0;
    AddBlankRow();
    AddTextRow(ROW_IMPORT_FILE, "Import File Name", FieldText(s.ImportFile), false,
               "Default name of Import file");
    AddBlankRow();
    AddBoolRow(ROW_TAB_DELIMITED, "Tab Delimited", s.ImportFormat == 2, "Tab or CSV");
    AddBlankRow();
    AddInfoRow("Field Positions", wxEmptyString);
    AddTextRow(
        ROW_CELL_VAT_ON_SALES, "VAT on Sales", FieldText(s.CellRef[5]), false,
        "export: <col><line> eg B1, lines from 0; workbook: [Sheet!]<col><row>, rows from 1");
    AddTextRow(
        ROW_CELL_VAT_RECLAIMED, "VAT Reclaimed", FieldText(s.CellRef[8]), false,
        "export: <col><line> eg B4, lines from 0; workbook: [Sheet!]<col><row>, rows from 1");
    AddTextRow(
        ROW_CELL_VALUE_OF_SALES, "Value of Sales", FieldText(s.CellRef[10]), false,
        "export: <col><line> eg B6, lines from 0; workbook: [Sheet!]<col><row>, rows from 1");
    AddTextRow(
        ROW_CELL_VALUE_OF_PURCHASES, "Value of Purchases", FieldText(s.CellRef[11]), false,
        "export: <col><line> eg B7, lines from 0; workbook: [Sheet!]<col><row>, rows from 1");
}

void myCSVSettingsDisplay::ApplyChange() {
    Settings& s = GlobalSettings();
    switch (m_changedId) {
        case ROW_IMPORT_FILE:
            StoreFieldText(s.ImportFile, m_changedValue.GetString());
            break;
        case ROW_TAB_DELIMITED:
            s.ImportFormat = RowIsTrue(m_changedProperty) ? 2 : 1;
            break;
        case ROW_CELL_VAT_ON_SALES:
            StoreFieldText(s.CellRef[5], m_changedValue.GetString());
            break;
        case ROW_CELL_VAT_RECLAIMED:
            StoreFieldText(s.CellRef[8], m_changedValue.GetString());
            break;
        case ROW_CELL_VALUE_OF_SALES:
            StoreFieldText(s.CellRef[10], m_changedValue.GetString());
            break;
        case ROW_CELL_VALUE_OF_PURCHASES:
            StoreFieldText(s.CellRef[11], m_changedValue.GetString());
            break;
        default:
            break;
    }
    s.Changed = true;
}

}  // namespace orvane
