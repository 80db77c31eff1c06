// What every fuzz target shares: a private scratch folder for the files a target writes, and the
// application log kept from writing anything there, so that a run of millions of inputs neither
// fills the disk nor leaves anything behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane_fuzz {

// The scratch folder of this process (made on first use under $TMPDIR or /tmp, removed with
// everything in it when the process exits normally). Making it also makes it the current folder,
// points the user's configuration folder (the token key) into it, puts a link to /dev/null in
// the application log's place (which the log refuses to open) and fixes the installation settings,
// so no target touches a real file.
const std::string& ScratchFolder();

// Writes data to the file at path (replacing it). False when it cannot be written.
bool WriteWholeFile(const std::string& path, std::string_view data);

// Removes path and, for a folder, everything below it. Missing paths are fine.
void RemoveTree(const std::string& path);

// Ends the process with a message when an expectation of a target does not hold: libFuzzer and
// the replay tests both take the abort as a finding.
[[noreturn]] void Fail(const char* what);
inline void Expect(bool condition, const char* what) {
    if (!condition) Fail(what);
}

// The input as text: the bytes followed by a terminator (the input may hold zero bytes).
inline std::string AsText(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace orvane_fuzz
