/*
 * Decides where the settings file and working files live. They stay beside the program when its
 * folder is writable and searchable and is not a system program folder; otherwise they go to the
 * user's XDG configuration or state folder. The With-form and DecideWorkingFolder take the folder
 * test and the user folder sources as callables. DecideSettingsPath passes the access() test and
 * UserConfigFolder(true), and other callers may pass their own. Folders are compared and joined
 * without trailing slashes.
 */
#include "settings/settings_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "settings/protect.h"
#include "settings/settings.h"

namespace orvane {

namespace {

// A lone "/" is kept so root is not emptied: "/opt/x//" becomes "/opt/x".
std::string WithoutTrailingSlashes(std::string folder) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

bool IsSystemProgramFolder(const std::string& folder) {
    const std::string f = WithoutTrailingSlashes(folder);
    if (f == "/bin" || f == "/sbin") return true;
    // The /usr ones also match inside a staging or unpacked package root (".../root/usr/bin").
    for (std::string_view tail :
         {"/usr/bin", "/usr/sbin", "/usr/games", "/usr/local/bin", "/usr/local/sbin"}) {
        // These are suffix tests, so they also match any folder that merely ends this way, such as
        // "/home/u/usr/bin".
        if (EndsWith(f, tail)) return true;
    }
    return false;
}

bool ProgramFolderWritable(const std::string& folder) {
    // The settings file is replaced through a temporary file beside it, so the folder must be
    // writable and searchable; root passes that test everywhere, hence the system folders.
    return !folder.empty() && ::access(folder.c_str(), W_OK | X_OK) == 0 &&
           !IsSystemProgramFolder(folder);
}

// True when group or others may write the folder; false also when stat fails.
bool FolderWritableByOthers(const std::string& folder) {
    struct stat info {};
    return ::stat(folder.c_str(), &info) == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string UserStateFolder(bool create) {
    return UserXdgFolder("XDG_STATE_HOME", ".local/state", create);
}

bool DecideSettingsPath(const std::string& programFolder, std::size_t fieldSize, std::string* path,
                        std::string* message) {
    return DecideSettingsPathWith(
        programFolder, fieldSize, ProgramFolderWritable, [] { return UserConfigFolder(true); },
        path, message);
}

bool DecideSettingsPathWith(const std::string& programFolder, std::size_t fieldSize,
                            const FolderTest& writable, const FolderSource& userConfigFolder,
                            std::string* path, std::string* message) {
    path->clear();
    message->clear();
    std::string folder = WithoutTrailingSlashes(programFolder);

    // A program installed system-wide keeps its settings with the user.
    if (folder.empty() || !writable(folder)) {
        std::string userFolder = userConfigFolder();
        if (userFolder.empty()) {
            *message = "Cannot keep the settings: the program folder <" + folder +
                       "> is not writable and there is no user configuration folder";
            return false;
        }
        folder = WithoutTrailingSlashes(userFolder);
    }
    // Root gives "/Orvane_VATBridge.ini" rather than a path starting "//".
    std::string candidate =
        folder == "/" ? "/" + std::string(kSettingsFileName) : folder + "/" + kSettingsFileName;
    // fieldSize counts the terminating zero, so with 204 the path may have at most 203 characters.
    if (candidate.size() + 1 > fieldSize) {
        *message = "The settings file path is longer than " + std::to_string(fieldSize - 1) +
                   " characters; install the program in a shorter folder: " + candidate;
        return false;
    }
    *path = candidate;
    return true;
}

std::string DecideWorkingFolder(const std::string& programFolder, const FolderTest& writable,
                                const FolderSource& userStateFolder,
                                const FolderSource& userConfigFolder) {
    const std::string folder = WithoutTrailingSlashes(programFolder);
    // An empty result means stay in the program folder. Otherwise the state folder is used, then
    // the configuration folder, and the result is empty when neither exists.
    if (!folder.empty() && writable(folder)) return std::string();
    std::string chosen = userStateFolder();
    if (chosen.empty()) chosen = userConfigFolder();
    return WithoutTrailingSlashes(chosen);
}

}  // namespace orvane
