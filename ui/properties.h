// The property (row) types of the displays: a text row that checks what the user types by
// kind, a date row, a boolean row, and the context menu that remembers its row.
#pragma once

#include <wx/menu.h>
#include <wx/propgrid/propgrid.h>
#include <wx/propgrid/props.h>

#include "mox/date.h"

namespace orvane {

// A text row whose typed value is checked by kind before the grid accepts it.
class myProperty : public wxStringProperty {
public:
    enum Kind : int { kText = 0, kInteger = 1, kReal = 2, kDate = 3, kVatNumber = 4 };

    // A text row (kind 0).
    myProperty(const wxString& label, const wxString& name, const wxString& value);
    // An amount row (kind 2): the value is held as a floating-point variant, which the grid
    // shows with up to 14 significant digits and no trailing zeros (1234.50 shows 1234.5).
    myProperty(const wxString& label, const wxString& name, double value, bool disabled);

    // Refuses text that does not read as the row's kind, with "Invalid Integer Value",
    // "Invalid Real Number Value", "Invalid Date Value: " and the forms a date takes, or the
    // form of a VAT number. Empty text is accepted for a number and a date (where it means
    // today), not for a VAT number.
    bool ValidateValue(wxVariant& value, wxPGValidationInfo& info) const override;

    int m_kind = kText;

protected:
    myProperty(const wxString& label, const wxString& name, const wxString& value, int kind);
};

// The failure message for text of a kind, or nullptr when the text is acceptable. Non-ASCII
// characters count as "_" in numbers. Dates and VAT numbers are read as ReadTypedDate (today
// as the base day) and ReadTypedVatNumber read them.
const char* ValidationFailure(int kind, const wxString& text);

// A date row (kind 3) showing the day as "DD-MMM-YYYY"; day 0 shows empty.
class myDateProperty : public myProperty {
public:
    myDateProperty(const wxString& label, const wxString& name, DayNumber day);
};

// A boolean row with the library's default editor.
class myBoolProperty : public wxBoolProperty {
public:
    myBoolProperty(const wxString& label, const wxString& name, bool value)
        : wxBoolProperty(label, name, value) {}
};

// A display's context menu: remembers the row it was last opened on.
class myMenu : public wxMenu {
public:
    myMenu() = default;

    wxPGProperty* m_property = nullptr;
};

}  // namespace orvane
