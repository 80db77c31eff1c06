#include "settings/install.h"

#include <mutex>

#include "mox/file.h"
#include "settings/ini_store.h"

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

const InstallSettings& Installation() {
    std::lock_guard<std::mutex> lock(installMutex);
    if (!installKnown) {
        char folder[512] = {};
        mox_program_directory(folder, sizeof folder);
        // An unreadable file leaves the defaults, which carry no credentials: the first
        // request then fails with a clear message instead of the program refusing to start.
        ReadInstallSettings(folder, &installation);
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
