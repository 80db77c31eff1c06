// Where the settings file lives: beside the program when its folder is writable, otherwise
// (a system-wide install) in the user's configuration folder; the name stays
// "Orvane_VATBridge.ini".
#pragma once

#include <cstddef>
#include <string>

namespace orvane {

// Decides the settings file path for a program folder. True with *path set; false with a
// message for the user in *message when the folder gives no usable path or the path would not
// fit a field of fieldSize characters (terminator included).
bool DecideSettingsPath(const std::string& programFolder, std::size_t fieldSize, std::string* path,
                        std::string* message);

}  // namespace orvane
