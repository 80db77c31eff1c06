// The crash handler: when the program faults (an invalid memory access, a division by zero, a
// stack overflow, an illegal instruction, a breakpoint), it appends a short report and the
// runtime library's event and stack dumps to "Orvane_Bridge_Error.log" beside the settings
// file, and ends the process through mox_exit. It reports at most once per process.
//
// The handler runs on an alternate signal stack, so a stack overflow is reported too. Each
// thread needs its own such stack: the thread that installs the handler gets one, and every
// thread the program starts later calls CrashHandlerThreadStart first.
#pragma once

#include <cstdint>

#include "settings/settings.h"

namespace orvane {

// The error log's name; it lives in the folder of the settings file.
inline constexpr const char* kErrorLogName = "Orvane_Bridge_Error.log";

// Keeps the process's memory (tokens, the client secret) out of core files and away from other
// processes of the user: no core file (the program writes its own crash report) and not
// dumpable, so /proc/<pid>/mem and ptrace are closed to them. Called first thing at start.
// True when both took effect.
bool KeepMemoryPrivate();

// Installs the handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGTRAP, with the error log in
// the folder of s.SettingsPath (the current folder when that is empty), gives the calling
// thread its alternate stack and prepares everything the report needs, so that the handler
// itself only formats into ready buffers and writes. Calling it again moves the error log and
// changes nothing else. False when the handler could not be installed.
bool InstallCrashHandler(const Settings& s = GlobalSettings());

// Gives the calling thread its alternate signal stack, released when the thread ends. A thread
// the program starts calls this first so that its stack overflow is reported too. True when
// the thread has one (also when it already had one).
bool CrashHandlerThreadStart();

// The path the report goes to ("" before InstallCrashHandler).
const char* CrashErrorLogPath();

// How a fault is named in the report: the code printed as a signed number and its name.
struct CrashCode {
    std::int32_t code;
    const char* name;
};

// The report's code for a signal and its si_code; stack_overflow marks a SIGSEGV whose fault
// lies at the end of the thread's stack. SIGSEGV: -1073741819 "Accvio" (-1073741571 "Stack");
// SIGFPE division: "DivByZero"; SIGTRAP: -2147483645 "BreakPt"; anything else "??".
CrashCode CrashCodeOf(int signal, int si_code, bool stack_overflow);

// Test seam: a function the handler calls after writing its own lines and before the dumps, so
// that tests can fault inside the report. The program never calls this.
void CrashHandlerSetReportHookForTest(void (*hook)());

}  // namespace orvane
