/*
 * Checks text typed into grid rows against the row's kind before the grid accepts it. myProperty
 * stores the kind, and ValidateValue passes the variant's text to ValidationFailure.
 * ValidationFailure picks a number check, the typed-date reader or the VAT number reader by kind.
 * myDateProperty is a kDate row whose first value is a formatted day.
 */
#include "ui/properties.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <type_traits>

#include "settings/typed_values.h"

namespace orvane {

namespace {

// Only leading blanks are skipped here; ReadsAsSingleNumber handles trailing blanks itself.
std::string_view SkipBlanks(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return text.substr(i);
}

// A number of type T standing alone: blanks around it are fine, anything else after it is
// not. Read without the C locale's help, so a decimal comma never sneaks in. from_chars also
// reads "nan" and "inf", which are no amount anyone can file, so those are refused too.
template <typename T>
bool ReadsAsSingleNumber(std::string_view text) {
    text = SkipBlanks(text);
    // from_chars refuses a leading '+', so one is stripped here; " +12 " then reads as 12 with
    // only a blank after it.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return false;  // "+-5" is no number
    }
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow also comes back as an error, so a number too large for long is refused. "1,5" reads
    // as 1 and then fails the trailing check below.
    if (error != std::errc()) return false;
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(value)) return false;
    }
    return SkipBlanks(text.substr(static_cast<std::size_t>(end - text.data()))).empty();
}

}  // namespace

const char* ValidationFailure(int kind, const wxString& value) {
    // Non-ASCII characters become '_', which no number accepts.
    const std::string text(value.ToAscii('_').data());
    // Blank text passes both number kinds unchecked; dates and VAT numbers go to their readers as
    // typed, whatever they hold.
    const bool blank = SkipBlanks(text).empty();
    switch (kind) {
        case myProperty::kInteger:
            return blank || ReadsAsSingleNumber<long>(text) ? nullptr : "Invalid Integer Value";
        case myProperty::kReal:
            return blank || ReadsAsSingleNumber<double>(text) ? nullptr
                                                              : "Invalid Real Number Value";
        case myProperty::kDate: {
            DayNumber day = 0;
            return ReadTypedDate(value.utf8_string(), &day, 0) ? nullptr : kTypedDateHint;
        }
        case myProperty::kVatNumber: {
            std::string vrn;
            return ReadTypedVatNumber(value.utf8_string(), vrn) ? nullptr : kVatNumberHint;
        }
        // Plain text and any unknown kind accept everything.
        default:
            return nullptr;
    }
}

myProperty::myProperty(const wxString& label, const wxString& name, const wxString& value)
    : myProperty(label, name, value, kText) {}

// The delegated constructor stores an empty string, which SetValue then replaces with the double
// variant.
myProperty::myProperty(const wxString& label, const wxString& name, double value, bool disabled)
    : myProperty(label, name, wxString(), kReal) {
    SetValue(wxVariant(value));
    ChangeFlag(wxPG_PROP_DISABLED, disabled);
}

myProperty::myProperty(const wxString& label, const wxString& name, const wxString& value, int kind)
    : wxStringProperty(label, name, value), m_kind(kind) {}

bool myProperty::ValidateValue(wxVariant& value, wxPGValidationInfo& info) const {
    // MakeString turns the variant, including a double, into text, so every kind goes through the
    // same check.
    const char* failure = ValidationFailure(m_kind, value.MakeString());
    if (failure == nullptr) return true;
    info.SetFailureMessage(failure);
    return false;
}

namespace {

wxString DateText(DayNumber day) {
    char text[24] = {};
    FormatDate(text, day, "DD-MMM-YYYY");
    return wxString::FromAscii(text);
}

}  // namespace

myDateProperty::myDateProperty(const wxString& label, const wxString& name, DayNumber day)
    : myProperty(label, name, DateText(day), kDate) {}

}  // namespace orvane
