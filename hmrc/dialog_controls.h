// The input controls of a request dialog as the HMRC operations see them: plain values in the
// dialog's order, so the operations stay free of the GUI. An operation receives a count and a
// pointer to the first control; a count of 0 means there was no dialog.
#pragma once

#include <cstdint>
#include <string>

namespace orvane {

struct DialogControl {
    enum class Kind { Choice, Date, Text };

    Kind kind = Kind::Text;
    std::int32_t index = -1;  // Choice: the selected entry, -1 when none
    std::string text;         // Choice: the selected entry's text; Text: the text (UTF-8)
    std::int32_t date = 0;    // Date: the DayNumber picked, 0 when none

    static DialogControl Choice(std::int32_t selected, std::string selectedText) {
        DialogControl c;
        c.kind = Kind::Choice;
        c.index = selected;
        c.text = std::move(selectedText);
        return c;
    }
    static DialogControl Date(std::int32_t day) {
        DialogControl c;
        c.kind = Kind::Date;
        c.date = day;
        return c;
    }
    static DialogControl Text(std::string value) {
        DialogControl c;
        c.kind = Kind::Text;
        c.text = std::move(value);
        return c;
    }
};

}  // namespace orvane
