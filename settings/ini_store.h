// An INI file held in memory: "[section]" lines and "key=value" lines, read once, changed key
// by key and written back as one atomic replacement.
//
// Semantics kept from the platform's private-profile files: section and key names compare
// without regard to case and blanks around names and values are ignored; the first of two
// equal keys counts. Writing a key replaces its line in place, or adds it after the last entry
// of its section; a new section goes to the end of the file; every other line (comments,
// keys no longer written, blank lines) stays as it is. A missing key reads as empty text.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orvane {

class IniStore {
public:
    // The longest value a bounded read returns (a 202-character buffer with its terminator).
    static constexpr std::size_t kValueLimit = 201;

    IniStore();
    ~IniStore();
    IniStore(const IniStore&) = delete;
    IniStore& operator=(const IniStore&) = delete;
    IniStore(IniStore&&) noexcept;
    IniStore& operator=(IniStore&&) noexcept;

    // Replaces the content with the file at path. A missing file gives an empty store and
    // true; any other failure gives false and errno in *error (when not null).
    bool LoadFile(const std::string& path, int* error = nullptr);
    // Replaces the content with text.
    void Parse(std::string_view text);

    // The value of key in section, cut to kValueLimit characters; empty when missing.
    std::string Get(std::string_view section, std::string_view key) const;
    // The value uncut.
    std::string GetFull(std::string_view section, std::string_view key) const;
    // The value read as a C integer (atoi): 0 when missing or not a number.
    int GetInt(std::string_view section, std::string_view key) const;
    // True when the key is present (an empty value counts as present).
    bool Has(std::string_view section, std::string_view key) const;

    // Writes key=value into section (see the class comment for where it goes).
    void Set(std::string_view section, std::string_view key, std::string_view value);
    void SetInt(std::string_view section, std::string_view key, long value);

    // The file text, with the line ends the file was read with ("\n" for a new store).
    std::string Text() const;
    // Writes Text() to path as one atomic replacement with the given mode; 0 or errno.
    int SaveFile(const std::string& path, unsigned mode = 0600) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orvane
