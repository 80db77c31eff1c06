// The facts about this machine, its user and its clock that the fraud-prevention headers
// describe. One provider is installed for the process: the Linux one by default, a fixed one in
// tests, and the GUI tells the installed provider the real screen once it knows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// One network adapter: its first IPv4 address and its hardware address.
struct NetworkAdapter {
    std::string Name;           // interface name, for the log only
    std::string Ipv4;           // dotted text, "" when the adapter has none
    unsigned char Mac[6] = {};  // first six bytes of the hardware address, zeros if none
};

// The primary display as the GUI reports it.
struct ScreenFacts {
    int Width = 1920;
    int Height = 1080;
    int ColourDepth = 24;  // bits per pixel
};

class PlatformFacts {
public:
    virtual ~PlatformFacts() = default;

    // The logged-on user's name; false when the system cannot tell.
    virtual bool UserName(std::string& name) = 0;
    // The adapters that are up, loopback excluded, in a stable order. Returns 0, or the
    // system's error number when the list cannot be read (ENOMEM when memory ran out).
    virtual int NetworkAdapters(std::vector<NetworkAdapter>& adapters) = 0;
    // Operating-system family and version, device manufacturer and model; "" when unknown
    // (the caller then uses its defaults).
    virtual std::string OsFamily() = 0;
    virtual std::string OsVersion() = 0;
    virtual std::string DeviceManufacturer() = 0;
    virtual std::string DeviceModel() = 0;
    // The primary display.
    virtual ScreenFacts Screen() = 0;
    // UTC now in milliseconds since 1970, and the local time's offset from UTC in seconds
    // (positive east of Greenwich).
    virtual std::int64_t UtcNowMs() = 0;
    virtual std::int32_t UtcOffsetSeconds() = 0;
};

// The facts of a Linux machine: getpwuid_r, getifaddrs, /etc/os-release (falling back to
// "Linux" and the kernel release), the DMI fields and the device tree, the runtime library's
// clock. The screen is a headless default until SetScreen tells the real one.
class LinuxPlatformFacts : public PlatformFacts {
public:
    bool UserName(std::string& name) override;
    int NetworkAdapters(std::vector<NetworkAdapter>& adapters) override;
    std::string OsFamily() override;
    std::string OsVersion() override;
    std::string DeviceManufacturer() override;
    std::string DeviceModel() override;
    ScreenFacts Screen() override { return m_screen; }
    std::int64_t UtcNowMs() override;
    std::int32_t UtcOffsetSeconds() override;

    // Called by the GUI with the primary display's size and colour depth.
    void SetScreen(const ScreenFacts& screen) { m_screen = screen; }

private:
    ScreenFacts m_screen;
};

// Installs the provider every later query goes to (nullptr restores the Linux one). The caller
// keeps ownership and keeps it alive while installed.
void InstallPlatformFacts(PlatformFacts* facts);
// The installed provider, the process's LinuxPlatformFacts when none is installed.
PlatformFacts& InstalledPlatformFacts();
// The process's own Linux provider (the GUI sets the screen on it).
LinuxPlatformFacts& DefaultPlatformFacts();

// Reads "KEY=value" lines of an os-release file: the value of key, unquoted; "" when absent.
std::string OsReleaseValue(const std::string& content, const std::string& key);

// True for a text that firmware leaves in a field its maker never filled in ("To Be Filled By
// O.E.M.", "System manufacturer", "Default string" and the like, in any case) and for one
// without a letter or digit.
bool IsFirmwarePlaceholder(std::string_view text);
// The device's manufacturer and model as the machine's firmware tells them, the file system
// taken from root ("" on the machine itself): the system's DMI fields, then the board's, then
// the device tree (ARM boards: the vendor prefix of its first "compatible" entry, its
// "model"). Placeholders are passed over; "" when no source has a real value.
std::string DeviceManufacturerUnder(const std::string& root);
std::string DeviceModelUnder(const std::string& root);

}  // namespace orvane
