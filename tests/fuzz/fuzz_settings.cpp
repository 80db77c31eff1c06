// Fuzz target: the INI store and the whole settings load. The input is a settings file. The
// store must read any text, write it back unchanged in meaning, and keep what a key write puts
// in; LoadSettings must read any file without harm, and what it read must survive a save and
// a second load.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "mox/text.h"
#include "settings/ini_store.h"
#include "settings/periods.h"
#include "settings/settings.h"

using namespace orvane;
using orvane_fuzz::Expect;

namespace {

// Texts as the store gives them back: blanks around a value do not count.
std::string_view Trimmed(std::string_view s) {
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

void CheckStore(const std::string& input) {
    IniStore ini;
    ini.Parse(input);
    // Reading and writing back is stable after one round: nothing drifts from save to save.
    const std::string once = ini.Text();
    IniStore again;
    again.Parse(once);
    Expect(again.Text() == once, "store text changes on a second round");

    static const char* const kKeys[][2] = {
        {"Orvane_VATBridge", "Version"}, {"Orvane_VATBridge", "VatNumber"},
        {"VatPeriods", "NumHistory"},    {"VatPeriods", "HIST_01"},
        {"CSV", "ImportFile"},           {"HMRC", "AccessToken"}};
    for (const auto& key : kKeys) {
        Expect(ini.Get(key[0], key[1]).size() <= IniStore::kValueLimit,
               "value longer than the limit");
        Expect(again.GetFull(key[0], key[1]) == ini.GetFull(key[0], key[1]),
               "a value changed on the way through the text");
    }

    // A key written with a value cut from the input reads back as written, also from the text.
    const std::string_view value(input.data(), input.size() < 300 ? input.size() : 300);
    for (const auto& key : kKeys) {
        ini.Set(key[0], key[1], value);
        std::string_view line = value.substr(0, value.find_first_of("\r\n"));
        std::string expected(Trimmed(line));
        Expect(ini.GetFull(key[0], key[1]) == expected, "a written key reads back otherwise");
    }
    IniStore written;
    written.Parse(ini.Text());
    for (const auto& key : kKeys) {
        Expect(written.GetFull(key[0], key[1]) == ini.GetFull(key[0], key[1]),
               "a written key reads back otherwise from the file");
    }
    ini.SetInt("Values", "Source", -2147483647L - 1);
    Expect(ini.GetInt("Values", "Source") == -2147483647 - 1, "an integer does not read back");
}

// The fields a save writes and a load reads as they are.
void ExpectSameStored(const Settings& a, const Settings& b) {
    // A value ends at a line end when it is written, so a carriage return inside a hand-edited
    // value does not come back.
    auto same = [](const char* x, const char* y) {
        std::string_view a(x), b(y);
        return Trimmed(a.substr(0, a.find('\r'))) == Trimmed(b.substr(0, b.find('\r')));
    };
    Expect(same(a.VatNumber, b.VatNumber), "VatNumber lost in save and load");
    Expect(same(a.UUID, b.UUID), "UUID lost in save and load");
    Expect(same(a.ImportFile, b.ImportFile), "ImportFile lost in save and load");
    Expect(same(a.AccessScope, b.AccessScope), "AccessScope lost in save and load");
    Expect(same(a.AccessToken, b.AccessToken), "AccessToken lost in save and load");
    Expect(same(a.RefreshToken, b.RefreshToken), "RefreshToken lost in save and load");
    Expect(same(a.AccessCode, b.AccessCode), "AccessCode lost in save and load");
    for (int slot : {5, 8, 10, 11}) {
        Expect(same(a.CellRef[slot], b.CellRef[slot]), "a cell reference lost in save and load");
    }
    Expect(a.Width == b.Width && a.Height == b.Height, "window size lost in save and load");
    Expect(a.VatRegistration == b.VatRegistration, "VatRegistration lost in save and load");
    Expect(a.ImportFormat == b.ImportFormat, "ImportFormat lost in save and load");
    Expect(a.AccessTokenDate == b.AccessTokenDate && a.AccessTokenTime == b.AccessTokenTime &&
               a.AccessTokenExpiry == b.AccessTokenExpiry && a.AccessCodeDate == b.AccessCodeDate &&
               a.RefreshTokenDate == b.RefreshTokenDate,
           "token dates lost in save and load");
    Expect(a.AutoFetchObligations == b.AutoFetchObligations &&
               a.AutoFetchLiabilities == b.AutoFetchLiabilities &&
               a.AutoFetchPayments == b.AutoFetchPayments &&
               a.AutoFetchPenalties == b.AutoFetchPenalties,
           "download switches lost in save and load");
    Expect(a.Values.Source == b.Values.Source && a.Values.StartDate == b.Values.StartDate &&
               a.Values.SentDate == b.Values.SentDate,
           "return values lost in save and load");
    Expect(std::strcmp(a.Version, b.Version) == 0, "Version lost in save and load");
}

void CheckLoad(const std::string& input) {
    const std::string path = orvane_fuzz::ScratchFolder() + "/Orvane_VATBridge.ini";
    if (!orvane_fuzz::WriteWholeFile(path, input)) orvane_fuzz::Fail("cannot write the input");

    Settings s;
    SetDefaults(s);
    mox_text_copy(s.SettingsPath, path);
    if (LoadSettings(s)) {
        Expect(s.Loaded, "loaded settings not marked loaded");
        Expect(CountPenalties(s) <= 9999, "more penalties than lines are read");
        Settings first = s;
        Expect(SaveSettings(s), "loaded settings cannot be saved");
        Settings reread;
        SetDefaults(reread);
        mox_text_copy(reread.SettingsPath, path);
        Expect(LoadSettings(reread), "a saved settings file does not load again");
        ExpectSameStored(first, reread);
        Expect(CountPeriods(reread) <= 100, "more periods than a save writes");
    }
    orvane_fuzz::RemoveTree(path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvane_fuzz::ScratchFolder();
    UsingSandbox = false;
    FullLogging = false;
    const std::string input = orvane_fuzz::AsText(data, size);
    CheckStore(input);
    CheckLoad(input);
    return 0;
}
