#include "settings/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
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

// Why path (a file or a folder) cannot be trusted, or empty: it must belong to this user or to
// root and be writable by no one else.
std::string Untrusted(const std::string& path, const char* what) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::string(what) + " " + path + " not found";
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        return std::string(what) + " " + path + " belongs to another user";
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::string(what) + " " + path + " is writable by others";
    }
    return std::string();
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Why the file at path cannot be trusted, or empty. A file others could change, or one in a
// folder where others could put another in its place, could send the client secret and the
// tokens to any host.
std::string UntrustedFile(const std::string& path) {
    std::string why = Untrusted(FolderOf(path), "the folder");
    if (why.empty()) why = Untrusted(path, "the file");
    if (why.empty()) {
        // Through links: what is finally read must be as safe as its name.
        char real[PATH_MAX];
        if (::realpath(path.c_str(), real) == nullptr) return "the file " + path + " not found";
        why = Untrusted(FolderOf(real), "the folder");
        if (why.empty()) why = Untrusted(real, "the file");
    }
    return why;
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
                         std::string* found, std::vector<std::string>* skipped) {
    found->clear();
    auto skip = [skipped](const std::string& why) {
        if (skipped != nullptr) skipped->push_back(why);
    };
    for (const std::string& folder : folders) {
        // Any entry of that name counts, so an unreadable file is reported rather than
        // silently passed over for one further down the list.
        const std::string path = folder + "/" + kInstallFileName;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) continue;
        if (std::string why = UntrustedFile(path); !why.empty()) {
            skip("Installation settings " + path + " skipped, " + why);
            continue;
        }
        *found = folder;
        if (!ReadInstallSettings(folder, out)) return false;
        if (!out->CAFile.empty()) {
            if (std::string why = UntrustedFile(out->CAFile); !why.empty()) {
                skip("CA file " + out->CAFile + " skipped, " + why);
                out->CAFile.clear();
            }
        }
        return true;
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
        std::vector<std::string> skipped;
        if (!FindInstallSettings(InstallSearchFolders(folder, UserConfigFolder(false)),
                                 &installation, &found, &skipped)) {
            LogLine(std::string("Cannot read installation settings ") + found + "/" +
                    kInstallFileName);
        }
        for (const std::string& why : skipped) LogLine(why);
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
