// The user's locale for the user interface: the date pickers show dates in the user's order
// (17/12/2025 on a British desktop), while every number the program reads, shows, writes to a
// file or sends to HMRC keeps "." as its decimal point and no grouping, under any locale.
#pragma once

namespace orvane {

// Takes the user's locale (LC_ALL, LC_*, LANG) for the user interface through the GUI library,
// then sets the C library's numeric category back to "C". Call once at start, before the
// program starts a thread. False when the system does not know the user's locale; the
// interface then keeps the "C" locale.
bool UseUserLocale();

}  // namespace orvane
