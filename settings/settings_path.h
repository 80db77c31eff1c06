// Where the program keeps its files. A portable copy (its folder writable) keeps the settings
// file "Orvane_VATBridge.ini" beside itself and writes its working files (application log,
// dumps) into the folder it was started in. An installed copy (its folder not writable, or a
// system program folder such as /usr/bin) keeps the settings in the user's configuration
// folder and its working files in the user's state folder.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace orvane {

// Whether the program may keep files in a folder (given without a trailing slash).
using FolderTest = std::function<bool(const std::string& folder)>;
// Gives a folder of the user, made when missing; empty when the user has none.
using FolderSource = std::function<std::string()>;

// True for a system-wide program folder (/bin, /sbin, /usr/bin, /usr/sbin, /usr/games,
// /usr/local/bin, /usr/local/sbin, or any folder ending in one of the /usr ones, as in a
// staging root): a program there never writes beside itself, even when run as root.
bool IsSystemProgramFolder(const std::string& folder);

// The real test: the folder can be written and searched by this process and is not a system
// program folder.
bool ProgramFolderWritable(const std::string& folder);

// True when users other than the owner may write into folder (its group or others write bit
// is set): a file kept there can be replaced, or a link put in its place, by someone else.
bool FolderWritableByOthers(const std::string& folder);

// The user's state folder of the program: $XDG_STATE_HOME/orvane-bridge, or
// ~/.local/state/orvane-bridge. Empty when neither gives an absolute folder. With create,
// the folder is made (mode 0700, parents included) when missing, and empty when that fails.
std::string UserStateFolder(bool create);

// Decides the settings file path for a program folder. True with *path set; false with a
// message for the user in *message when the folder gives no usable path or the path would not
// fit a field of fieldSize characters (terminator included).
bool DecideSettingsPath(const std::string& programFolder, std::size_t fieldSize, std::string* path,
                        std::string* message);

// DecideSettingsPath with the writability test and the user's configuration folder supplied
// (DecideSettingsPath passes ProgramFolderWritable and UserConfigFolder(true)).
bool DecideSettingsPathWith(const std::string& programFolder, std::size_t fieldSize,
                            const FolderTest& writable, const FolderSource& userConfigFolder,
                            std::string* path, std::string* message);

// The folder the program's working files go to: empty when the program folder is writable
// (the working folder stays as started), else the user's state folder, else (no state folder)
// the user's configuration folder. Empty too when the user has neither: nothing better exists.
std::string DecideWorkingFolder(const std::string& programFolder, const FolderTest& writable,
                                const FolderSource& userStateFolder,
                                const FolderSource& userConfigFolder);

}  // namespace orvane
