// Import of a 1,000,000-line tab-delimited export (about 45 MB), side by side with the plain
// way of reading it: fgets with a 250-byte line buffer through a 512-byte stdio buffer, which
// only splits the lines and reads no cell. Target: at least 100 MB/s for the import.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "import/import_values.h"
#include "mox/text.h"
#include "settings/settings.h"

namespace {

constexpr int kLines = 1000000;

struct BenchFile {
    BenchFile() {
        // ORVANE_BENCH_DIR picks the file system; /tmp otherwise.
        const char* base = std::getenv("ORVANE_BENCH_DIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/orvane-bench-XXXXXX";
        folder = ::mkdtemp(pattern.data());
        path = folder + "/export.txt";

        std::FILE* out = std::fopen(path.c_str(), "w");
        std::fputs("# VAT summary export\n", out);
        for (int line = 0; line < kLines; ++line) {
            if (line % 1000 == 999) {
                std::fputs("\n", out);
                continue;
            }
            std::fprintf(out, "Sales ledger entry %07d\tInvoice %d\t%d,%03d.%02d\n", line,
                         line % 9973, line % 97, line % 1000, line % 100);
        }
        std::fclose(out);
        bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));

        mox_text_copy(settings.CellRef[5], "C2");
        mox_text_copy(settings.CellRef[8], "C5");
        mox_text_copy(settings.CellRef[10], "C7");
        mox_text_copy(settings.CellRef[11], "C999000");
        settings.ImportFormat = 2;
    }
    ~BenchFile() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::string folder;
    std::string path;
    std::int64_t bytes = 0;
    orvane::Settings settings;
};

BenchFile& File() {
    static BenchFile file;
    return file;
}

void BM_ImportValuesFromFile(benchmark::State& state) {
    BenchFile& file = File();
    for (auto _ : state) {
        int result = orvane::ImportValuesFromFile(file.path.c_str(), file.settings);
        benchmark::DoNotOptimize(result);
        if (result != 0) state.SkipWithError("import failed");
    }
    benchmark::DoNotOptimize(file.settings.Values.Value[11]);
    state.SetBytesProcessed(state.iterations() * file.bytes);
}
BENCHMARK(BM_ImportValuesFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_FgetsSmallBuffer(benchmark::State& state) {
    BenchFile& file = File();
    for (auto _ : state) {
        std::FILE* in = std::fopen(file.path.c_str(), "r");
        char buffer[512];
        std::setvbuf(in, buffer, _IOFBF, sizeof buffer);
        char line[250];
        long lines = 0;
        while (std::fgets(line, sizeof line, in) != nullptr && !std::feof(in)) ++lines;
        std::fclose(in);
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(state.iterations() * file.bytes);
}
BENCHMARK(BM_Baseline_FgetsSmallBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
