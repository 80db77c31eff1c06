#include "settings/install.h"

#include <sys/stat.h>

#include <mutex>

#include "mox/file.h"
#include "report/app_log.h"
#include "settings/ini_store.h"
#include "settings/protect.h"

namespace orvane {

namespace {

std::mutex installMutex;
bool installKnown = false;
InstallSettings installation;

void ReadEnvironment(const IniStore& ini, const char* section, ApiEnvironment* env) {
    if (ini.Has(section, "Host")) env->Host = ini.GetFull(section, "Host");
    if (ini.Has(section, "ClientId")) env->ClientId = ini.GetFull(section, "ClientId");
    if (ini.Has(section, "ClientSecret")) env->ClientSecret = ini.GetFull(section, "ClientSecret");
}

}  // namespace

bool ReadInstallSettings(const std::string& folder, InstallSettings* out) {
    *out = InstallSettings();
    IniStore ini;
    if (!ini.LoadFile(folder + "/" + kInstallFileName)) return false;
    ReadEnvironment(ini, "Production", &out->Production);
    ReadEnvironment(ini, "Sandbox", &out->Sandbox);
    if (ini.Has("Install", "SupportContact")) {
        out->SupportContact = ini.GetFull("Install", "SupportContact");
    }
    if (ini.Has("Install", "CAFile")) out->CAFile = ini.GetFull("Install", "CAFile");
    return true;
}

std::vector<std::string> InstallSearchFolders(const std::string& programFolder,
                                              const std::string& userConfigFolder) {
    std::vector<std::string> folders;
    if (!programFolder.empty()) folders.push_back(programFolder);
    if (!userConfigFolder.empty()) folders.push_back(userConfigFolder);
    folders.push_back(kSystemInstallFolder);
    return folders;
}

bool FindInstallSettings(const std::vector<std::string>& folders, InstallSettings* out,
                         std::string* found) {
    found->clear();
    for (const std::string& folder : folders) {
        // Any entry of that name counts, so an unreadable file is reported rather than
        // silently passed over for one further down the list.
        struct stat info {};
        if (::stat((folder + "/" + kInstallFileName).c_str(), &info) != 0) continue;
        *found = folder;
        return ReadInstallSettings(folder, out);
    }
    *out = InstallSettings();
    return true;
}

const InstallSettings& Installation() {
    std::lock_guard<std::mutex> lock(installMutex);
    if (!installKnown) {
        char folder[512] = {};
        mox_program_directory(folder, sizeof folder);
        // An unreadable file leaves the defaults, which carry no credentials: the first
        // request then fails with a clear message instead of the program refusing to start.
        std::string found;
        if (!FindInstallSettings(InstallSearchFolders(folder, UserConfigFolder(false)),
                                 &installation, &found)) {
            LogLine(std::string("Cannot read installation settings ") + found + "/" +
                    kInstallFileName);
        }
        installKnown = true;
    }
    return installation;
}

void SetInstallation(const InstallSettings& settings) {
    std::lock_guard<std::mutex> lock(installMutex);
    installation = settings;
    installKnown = true;
}

}  // namespace orvane
