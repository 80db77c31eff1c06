// The application log: one plain-text file per day of program start, "OrvaneBridge_<day>.log"
// in the current folder, every entry a line that starts with the time " 9:05:03" and a blank.
// Opened on the first write ("Applic Log Opened"), closed at process exit. Safe from any
// thread: a whole entry is kept together under the lock "ApplicLog", each file operation
// runs under "ApplicLog2". When the file cannot be opened, the user is told once and every
// later write does nothing.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Opens the log if no open was tried yet.
void OpenLog();

// Starts an entry: the time stamp, a blank and text, no line end. False when there is no log.
bool WriteStamped(std::string_view text);

// Continues an entry with text as it is. False when there is no log.
bool WriteRaw(std::string_view text);

// Ends an entry and flushes the file.
void EndLine();

// Writes text and a line end as they are, unstamped, in one step, so another thread's entry
// cannot land between them. False when there is no log.
bool WriteRawLine(std::string_view text);

// Writes one whole entry.
void LogLine(std::string_view text);

// Writes one element of a parsed JSON reply: three blanks per level, the name and, when value
// is not null, a tab, " = " and the value.
void LogElement(int level, std::string_view name, const char* value);

// The log file name of this run, "OrvaneBridge_<UTC day of the start>.log".
std::string ApplicationLogFileName();

// A secret as it may be logged or shown: its first four characters, then one asterisk for
// every further character. Every token, authorisation code and secret goes through this.
std::string MaskSecret(std::string_view secret);

}  // namespace orvane
