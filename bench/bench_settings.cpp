// Saving and loading a full settings file (99 history lines, 99 penalty lines, protected
// tokens), side by side with the per-key way of a private-profile interface, which reads and
// rewrites the whole file for every key. Targets: each under 1 ms, at least 50 times faster
// than its baseline.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "mox/text.h"
#include "settings/atomic_file.h"
#include "settings/ini_store.h"
#include "settings/periods.h"
#include "settings/settings.h"

namespace {

using Entry = std::tuple<std::string, std::string, std::string>;  // section, key, value

struct BenchFiles {
    BenchFiles() {
        // ORVANE_BENCH_DIR picks the file system (for example /dev/shm, to see the cost
        // without the disk's sync time); /tmp otherwise.
        const char* base = std::getenv("ORVANE_BENCH_DIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/orvane-bench-XXXXXX";
        folder = ::mkdtemp(pattern.data());
        ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
        ::chdir(folder.c_str());  // the application log, if anything logs, stays here
        path = folder + "/Orvane_VATBridge.ini";

        orvane::SetDefaults(full);
        mox_text_copy(full.SettingsPath, path);
        orvane::CreateSettingsFile(full);
        mox_text_copy(full.VatNumber, "GB123456789");
        full.VatRegistration = 17000;
        mox_text_copy(full.AccessToken, std::string(32, 'a'));
        mox_text_copy(full.RefreshToken, std::string(32, 'r'));
        mox_text_copy(full.AccessCode, std::string(32, 'c'));
        mox_text_copy(full.AccessScope, "read:vat write:vat");
        for (int i = 0; i < 99; ++i) {
            orvane::VatPeriod e;
            e.Kind = "OLP"[i % 3];
            e.Start = 18000 + i * 30;
            e.End = e.Start + 90;
            e.Status = 'F';
            e.OriginalAmount = 1234.56;
            char key[8];
            std::snprintf(key, sizeof key, "K%d", i % 100);
            mox_text_copy(e.PeriodKey, key);
            mox_text_copy(e.Type, "VAT Return Debit Charge");
            orvane::AddPeriod(e, full);
            orvane::AddPenalty(i % 5, "\"penaltyChargeReference\"", "\"XE000012345678\"",
                               i % 4 == 0, full);
        }
        orvane::SaveSettings(full);
        orvane::LoadSettings(full);  // marks the file as using the four download switches
        orvane::SaveSettings(full);

        std::string text;
        orvane::ReadWholeFile(path, &text);
        std::string section;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            std::string line = text.substr(pos, end - pos);
            pos = end == std::string::npos ? text.size() : end + 1;
            if (!line.empty() && line[0] == '[') {
                section = line.substr(1, line.find(']') - 1);
            } else if (std::size_t eq = line.find('='); eq != std::string::npos) {
                entries.emplace_back(section, line.substr(0, eq), line.substr(eq + 1));
            }
        }
    }
    ~BenchFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::string folder;
    std::string path;
    orvane::Settings full;
    std::vector<Entry> entries;
};

BenchFiles& Files() {
    static BenchFiles files;
    return files;
}

// What a private-profile write does: read the file, change one key, write the file again.
void WriteWholeFile(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    benchmark::DoNotOptimize(::write(fd, text.data(), text.size()));
    ::close(fd);
}

void BM_SaveSettings(benchmark::State& state) {
    BenchFiles& files = Files();
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvane::SaveSettings(files.full));
    }
    state.counters["keys"] = static_cast<double>(files.entries.size());
}
BENCHMARK(BM_SaveSettings)->Unit(benchmark::kMicrosecond);

void BM_SaveBaselinePerKey(benchmark::State& state) {
    BenchFiles& files = Files();
    for (auto _ : state) {
        for (const auto& [section, key, value] : files.entries) {
            orvane::IniStore ini;
            ini.LoadFile(files.path);
            ini.Set(section, key, value);
            WriteWholeFile(files.path, ini.Text());
        }
    }
}
BENCHMARK(BM_SaveBaselinePerKey)->Unit(benchmark::kMicrosecond);

void BM_LoadSettings(benchmark::State& state) {
    BenchFiles& files = Files();
    orvane::Settings s = files.full;
    for (auto _ : state) {
        benchmark::DoNotOptimize(orvane::LoadSettings(s));
    }
}
BENCHMARK(BM_LoadSettings)->Unit(benchmark::kMicrosecond);

void BM_LoadBaselinePerKey(benchmark::State& state) {
    BenchFiles& files = Files();
    for (auto _ : state) {
        for (const auto& [section, key, value] : files.entries) {
            orvane::IniStore ini;
            ini.LoadFile(files.path);
            benchmark::DoNotOptimize(ini.Get(section, key));
        }
    }
}
BENCHMARK(BM_LoadBaselinePerKey)->Unit(benchmark::kMicrosecond);

}  // namespace
