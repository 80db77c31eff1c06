/*
 * Gathers this Linux machine's facts from system calls and small system files: the user through
 * getpwuid_r, the adapters that are up through getifaddrs, the system name and version from
 * os-release, the maker and model from the DMI fields and then the device tree. The file readers
 * take a root path, so the same code can read a copied file tree instead of the live one. A single
 * global pointer chooses which provider the queries reach; while it is null they reach a
 * function-local static LinuxPlatformFacts.
 */
#include "hmrc/platform_facts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

#include "mox/date.h"

namespace orvane {

namespace {

// Not owned; null means the default provider answers.
PlatformFacts* g_installed = nullptr;

// Reads at most 4096 bytes; an unopenable file gives "", exactly as an empty one does.
std::string ReadSmallFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text;
    char c;
    while (text.size() < 4096 && in.get(c)) text.push_back(c);
    return text;
}

// Every byte up to 0x20 counts as blank, control characters and zero bytes included, so "  Dell
// Inc.\n" becomes "Dell Inc.".
std::string Trimmed(std::string text) {
    auto blank = [](unsigned char c) { return c <= 0x20; };
    while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && blank(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

std::string OsRelease() {
    std::string text = ReadSmallFile("/etc/os-release");
    // The second file is read only when the first is missing or empty.
    if (text.empty()) text = ReadSmallFile("/usr/lib/os-release");
    return text;
}

std::string KernelRelease() {
    utsname name{};
    if (uname(&name) != 0) return {};
    return name.release;
}

}  // namespace

// The first matching line wins. The key must be followed directly by '=', so "NAME" never takes
// "NAME_X=..." or "PRETTY_NAME=...". "NAME=" with nothing after it returns "", the same as an
// absent key.
std::string OsReleaseValue(const std::string& content, const std::string& key) {
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        if (end == std::string::npos) end = content.size();
        std::string line = Trimmed(content.substr(pos, end - pos));
        // After the last line pos passes the end, which ends the loop.
        pos = end + 1;
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 ||
            line[key.size()] != '=')
            continue;
        std::string value = line.substr(key.size() + 1);
        // Quotes are removed only when the same quote opens and closes the value:
        // VERSION_ID="22.04" gives 22.04. Escapes inside are left as they are.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

bool LinuxPlatformFacts::UserName(std::string& name) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system sets no limit; 16384 bytes are tried then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // The buffer doubles on each ERANGE until it reaches 1 MiB. Any other failure, or no entry for
    // the user, leaves found null.
    while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < 1024 * 1024) {
        buffer.resize(buffer.size() * 2);
    }
    // An empty name counts as unknown.
    if (found == nullptr || found->pw_name == nullptr || found->pw_name[0] == '\0') return false;
    name = found->pw_name;
    return true;
}

int LinuxPlatformFacts::NetworkAdapters(std::vector<NetworkAdapter>& adapters) {
    adapters.clear();
    ifaddrs* list = nullptr;
    // The error number is returned, and adapters stays empty.
    if (getifaddrs(&list) != 0) return errno;
    // Keyed by interface index: the kernel's numbering is the stable order of the adapters.
    std::map<unsigned, NetworkAdapter> byIndex;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
        // Adapters that are down are skipped, and so is loopback.
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
        unsigned index = if_nametoindex(a->ifa_name);
        // 0 means the name no longer resolves to an interface.
        if (index == 0) continue;
        // getifaddrs lists an interface once per address, so its first entry creates the adapter
        // and later entries fill in the same one.
        NetworkAdapter& adapter = byIndex[index];
        adapter.Name = a->ifa_name;
        // Only the first IPv4 address of an adapter is kept.
        if (a->ifa_addr->sa_family == AF_INET && adapter.Ipv4.empty()) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
                adapter.Ipv4 = text;
        } else if (a->ifa_addr->sa_family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            // At most six bytes are copied; a shorter hardware address leaves the remaining bytes
            // zero.
            std::size_t n = std::min<std::size_t>(ll->sll_halen, sizeof adapter.Mac);
            std::memcpy(adapter.Mac, ll->sll_addr, n);
        }
    }
    freeifaddrs(list);
    // The map yields ascending interface indexes, which gives the output its order.
    for (auto& [index, adapter] : byIndex) adapters.push_back(std::move(adapter));
    return 0;
}

std::string LinuxPlatformFacts::OsFamily() {
    std::string name = OsReleaseValue(OsRelease(), "NAME");
    return name.empty() ? std::string("Linux") : name;
}

std::string LinuxPlatformFacts::OsVersion() {
    std::string version = OsReleaseValue(OsRelease(), "VERSION_ID");
    return version.empty() ? KernelRelease() : version;
}

// A text matches a placeholder only when the whole of it matches, ignoring case: "oem" matches,
// "OEM Board" does not.
bool IsFirmwarePlaceholder(std::string_view text) {
    // What firmware leaves in a field its maker never filled in.
    static constexpr std::string_view kPlaceholders[] = {"To Be Filled By O.E.M.",
                                                         "To Be Filled By OEM",
                                                         "System manufacturer",
                                                         "System Product Name",
                                                         "System Name",
                                                         "System Version",
                                                         "Default string",
                                                         "Not Applicable",
                                                         "Not Specified",
                                                         "Not Available",
                                                         "N/A",
                                                         "None",
                                                         "Unknown",
                                                         "OEM",
                                                         "O.E.M.",
                                                         "Undefined",
                                                         "Type1ProductConfigId"};
    for (std::string_view placeholder : kPlaceholders) {
        if (text.size() == placeholder.size() &&
            strncasecmp(text.data(), placeholder.data(), text.size()) == 0)
            return true;
    }
    // Nothing but blanks, dots, dashes and the like says nothing either.
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Bytes from 0x80 count as content, so names in UTF-8 pass.
        return std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80;
    });
}

namespace {

// The first of root's files (paths below root) that holds a usable value.
std::string FirstFact(const std::string& root, std::initializer_list<const char*> paths) {
    for (const char* path : paths) {
        // The path is appended to root, so root "" reads the live file system.
        std::string value = Trimmed(ReadSmallFile((root + path).c_str()));
        // A device-tree property ends with a zero byte; a list holds several, the first counts.
        value = Trimmed(value.substr(0, value.find('\0')));
        if (!IsFirmwarePlaceholder(value)) return value;
    }
    return {};
}

}  // namespace

std::string DeviceManufacturerUnder(const std::string& root) {
    std::string maker =
        FirstFact(root, {"/sys/class/dmi/id/sys_vendor", "/sys/class/dmi/id/board_vendor"});
    if (!maker.empty()) return maker;
    // A device tree names no maker as such; its first "compatible" entry begins with the
    // vendor's prefix ("raspberrypi,4-model-b").
    std::string compatible = FirstFact(
        root, {"/proc/device-tree/compatible", "/sys/firmware/devicetree/base/compatible"});
    // A compatible entry without a comma names no vendor.
    std::size_t comma = compatible.find(',');
    if (comma == std::string::npos) return {};
    compatible.resize(comma);
    return IsFirmwarePlaceholder(compatible) ? std::string() : compatible;
}

std::string DeviceModelUnder(const std::string& root) {
    // Each source is tried in turn, and the first value that is not a placeholder wins.
    return FirstFact(root, {"/sys/class/dmi/id/product_name", "/sys/class/dmi/id/board_name",
                            "/proc/device-tree/model", "/sys/firmware/devicetree/base/model"});
}

std::string LinuxPlatformFacts::DeviceManufacturer() { return DeviceManufacturerUnder(""); }

std::string LinuxPlatformFacts::DeviceModel() { return DeviceModelUnder(""); }

std::int64_t LinuxPlatformFacts::UtcNowMs() { return mox_clock_ms(); }

std::int32_t LinuxPlatformFacts::UtcOffsetSeconds() {
    // Milliseconds are truncated to whole seconds.
    std::time_t now = static_cast<std::time_t>(mox_clock_ms() / 1000);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) return 0;
    // tm_gmtoff counts seconds east of UTC: one hour ahead gives 3600. 0 is returned when the
    // conversion fails.
    return static_cast<std::int32_t>(local.tm_gmtoff);
}

void InstallPlatformFacts(PlatformFacts* facts) { g_installed = facts; }

LinuxPlatformFacts& DefaultPlatformFacts() {
    // Created on its first call and kept for the process, so a screen set on it stays visible
    // through InstalledPlatformFacts.
    static LinuxPlatformFacts facts;
    return facts;
}

PlatformFacts& InstalledPlatformFacts() {
    return g_installed != nullptr ? *g_installed : DefaultPlatformFacts();
}

}  // namespace orvane
