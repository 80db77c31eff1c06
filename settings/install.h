// Installation settings: the API host and OAuth client credentials of the sandbox and the
// production environment, the support contact and an optional extra bundle of trusted roots.
// They come from the first "Orvane_Install.ini" found beside the program, in the user's
// configuration folder or in /etc/orvane-bridge, else from built-in defaults (the public HMRC
// hosts, no credentials). Credentials are never compiled in and never logged.
//
//   [Production]            [Sandbox]                          [Install]
//   Host=api.service...     Host=test-api.service.hmrc.gov.uk   SupportContact=...
//   ClientId=...            ClientId=...                        CAFile=/path/to/roots.pem
//   ClientSecret=...        ClientSecret=...
#pragma once

#include <string>
#include <vector>

namespace orvane {

inline constexpr const char* kInstallFileName = "Orvane_Install.ini";

struct ApiEnvironment {
    std::string Host;  // host name, may carry ":port"
    std::string ClientId;
    std::string ClientSecret;
};

struct InstallSettings {
    ApiEnvironment Production{"api.service.hmrc.gov.uk", "", ""};
    ApiEnvironment Sandbox{"test-api.service.hmrc.gov.uk", "", ""};
    std::string SupportContact = "your Orvane Bridge supplier";
    std::string CAFile;  // extra PEM bundle of trusted roots; empty for the system's own
};

// Reads "Orvane_Install.ini" of folder over the defaults (keys missing from the file keep
// their defaults). A missing file gives the defaults and true; an unreadable one false.
bool ReadInstallSettings(const std::string& folder, InstallSettings* out);

// The folders searched for "Orvane_Install.ini", in order: the program's folder, the user's
// configuration folder (when the user has one) and kSystemInstallFolder.
std::vector<std::string> InstallSearchFolders(const std::string& programFolder,
                                              const std::string& userConfigFolder);

inline constexpr const char* kSystemInstallFolder = "/etc/orvane-bridge";

// Reads the file of the first folder that holds one (see ReadInstallSettings); *found gets
// that folder, or stays empty when none holds the file (the defaults and true). A file is used
// only when it and its folder belong to this user or root and no one else may write them;
// otherwise it is passed over, and so is an untrusted CAFile (left empty). Each one passed over
// adds a line saying why to *skipped, when given.
bool FindInstallSettings(const std::vector<std::string>& folders, InstallSettings* out,
                         std::string* found, std::vector<std::string>* skipped = nullptr);

// The installation settings of the process: found along InstallSearchFolders on first use.
const InstallSettings& Installation();

// Replaces the installation settings of the process (tests, tools).
void SetInstallation(const InstallSettings& settings);

}  // namespace orvane
