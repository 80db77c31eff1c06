#include "settings/settings_path.h"

#include <unistd.h>

#include "settings/protect.h"
#include "settings/settings.h"

namespace orvane {

bool DecideSettingsPath(const std::string& programFolder, std::size_t fieldSize, std::string* path,
                        std::string* message) {
    path->clear();
    message->clear();
    std::string folder = programFolder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();

    // The file is replaced through a temporary file beside it, so its folder must be
    // writable; a program installed system-wide keeps its settings with the user instead.
    if (folder.empty() || ::access(folder.c_str(), W_OK | X_OK) != 0) {
        std::string userFolder = UserConfigFolder(true);
        if (userFolder.empty()) {
            *message = "Cannot keep the settings: the program folder <" + folder +
                       "> is not writable and there is no user configuration folder";
            return false;
        }
        folder = userFolder;
    }
    std::string candidate =
        folder == "/" ? "/" + std::string(kSettingsFileName) : folder + "/" + kSettingsFileName;
    if (candidate.size() + 1 > fieldSize) {
        *message = "The settings file path is longer than " + std::to_string(fieldSize - 1) +
                   " characters; install the program in a shorter folder: " + candidate;
        return false;
    }
    *path = candidate;
    return true;
}

}  // namespace orvane
