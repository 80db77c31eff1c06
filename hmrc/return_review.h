// What the user is shown before the legal declaration of a submission: the period the return
// will be filed for, the nine boxes as money, where the figures came from and what looks
// doubtful; and the rule that a filed return viewed from HMRC is never filed again.
#pragma once

#include <string>
#include <string_view>

#include "mox/date.h"
#include "report/user_interface.h"
#include "settings/settings.h"

namespace orvane {

// A date as the program writes it, without the blank that pads a one-digit day: "1-JUL-2026".
std::string DateText(DayNumber day);

// An amount as money: "£2,450.00", "-£5.00"; without pence rounded to whole pounds ("£12,250").
std::string MoneyText(double amount, bool pence);

// Box 5 in words: "£1,619.50 to pay", "£828.50 to be repaid", "£0.00, nothing to pay".
std::string NetVatText(double box5);

// Why values must not be filed at all, or "": figures read from a return HMRC already holds
// (viewed with "Show VAT Return") are refused, naming that return's period.
std::string FiledReturnRefusal(const VatReturnValues& values);

// The doubt about box 5 of values changing sign against the previous return filed from this
// installation (the newest receipt of an earlier period), or "" when it keeps its sign or
// there is none to compare with.
std::string Box5SignDoubt(const Settings& s, const VatReturnValues& values);

// The review of s.Values about to be filed under periodKey; period is the history's obligation
// being filed (nullptr in the sandbox, where the typed key is looked up in the history).
ReturnReview MakeReturnReview(const Settings& s, std::string_view periodKey,
                              const VatPeriod* period);

}  // namespace orvane
