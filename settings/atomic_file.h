// Whole-file replacement that survives a crash or a full disk: the file at a path is either
// the old one or the new one, never a mixture or a torn write.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Writes data to the temporary file path + ".tmp" (locked, with the given mode), syncs it,
// renames it over path and syncs the folder. Returns 0, or the errno of the step that failed;
// on failure the temporary file is removed and path is untouched. A process killed during the
// write leaves at most that one temporary file, which the next write reuses.
int WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// The largest file ReadWholeFile reads: 1 MiB, far above any settings file.
inline constexpr long kWholeFileLimit = 1024 * 1024;

// Reads the whole file at path into *data. Only a regular file is read, never through a
// symbolic link (ELOOP), otherwise EINVAL; one above kWholeFileLimit gives EFBIG. Returns 0,
// or the errno of the failure (ENOENT for a missing file).
int ReadWholeFile(const std::string& path, std::string* data);

}  // namespace orvane
