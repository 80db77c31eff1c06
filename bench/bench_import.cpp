// Import of a 1,000,000-line tab-delimited export (about 45 MB), side by side with the plain
// C++ way of reading it: std::getline through an ifstream, each line split into its cells at the
// tabs (no cell is looked up or converted). Targets: at least 100 MB/s for the import, and no
// slower than the baseline.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "import/import_values.h"
#include "mox/text.h"
#include "settings/settings.h"

namespace {

// kLines counts every line the loop writes, blank ones included. The "#" header line comes on top
// of them, so the file holds kLines + 1 lines.
constexpr int kLines = 1000000;

// Builds the export once in a fresh temporary folder and holds the settings that tell the import
// which cells to fetch. The destructor deletes the folder and everything in it.
struct BenchFile {
    BenchFile() {
        // ORVANE_BENCH_DIR picks the file system; /tmp otherwise.
        const char* base = std::getenv("ORVANE_BENCH_DIR");
        // mkdtemp rewrites the six X's in place, which is why the string's own buffer is passed to
        // it.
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
        // The size is read after fclose, so the buffered output is in the file. Both benchmarks
        // report throughput against this same figure.
        bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));

        mox_text_copy(settings.CellRef[5], "C2");
        mox_text_copy(settings.CellRef[8], "C5");
        mox_text_copy(settings.CellRef[10], "C7");
        // The fourth reference points near the end of the 1,000,001-line file.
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

// The function-local static writes the file on first use only. Whichever benchmark runs first pays
// for it outside its timed loop, and both read the same file.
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
    // Keeping the last imported value alive stops the compiler from treating the import's result
    // as unused.
    benchmark::DoNotOptimize(file.settings.Values.Value[11]);
    state.SetBytesProcessed(state.iterations() * file.bytes);
}
BENCHMARK(BM_ImportValuesFromFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Baseline_GetlineSplit(benchmark::State& state) {
    BenchFile& file = File();
    for (auto _ : state) {
        std::ifstream in(file.path);
        std::string line;
        long cells = 0;
        while (std::getline(in, line)) {
            std::string_view rest(line);
            for (;;) {
                std::size_t tab = rest.find('\t');
                // With no tab left, substr takes the rest of the line. The last cell, or a blank
                // line as one empty cell, is still counted before the break.
                std::string_view cell = rest.substr(0, tab);
                benchmark::DoNotOptimize(cell.data());
                ++cells;
                if (tab == std::string_view::npos) break;
                rest.remove_prefix(tab + 1);
            }
        }
        benchmark::DoNotOptimize(cells);
    }
    state.SetBytesProcessed(state.iterations() * file.bytes);
}
BENCHMARK(BM_Baseline_GetlineSplit)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
