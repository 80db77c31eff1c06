// Import of the four cells of a return from a workbook of 200,000 rows by 10 columns, the cells
// in its last rows so that the whole sheet is read. scripts/bench runs it against
// bench/openpyxl_cells.py (python3-openpyxl in read-only mode, the same cells of the .xlsx).
// Targets: at least 10 times faster than openpyxl, and peak memory growth under 32 MB.
//
//   bench_workbook make FOLDER           writes FOLDER/bench.xlsx (libxlsxwriter) and
//                                        FOLDER/bench.ods (content.xml as LibreOffice writes it)
//   bench_workbook read FILE REPEATS     imports the cells REPEATS times and prints one JSON
//                                        line: median and each time in ms, the peak growth of
//                                        the resident set over the reads in MB, the figures
#include <xlsxwriter.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "import/import_values.h"
#include "mox/text.h"
#include "settings/settings.h"

namespace {

// Column 0 holds a label and columns 1 to 9 hold amounts. Row index 0 is sheet row 1, so index
// 199999 is row 200000, the row F200000 names.
constexpr int kRows = 200000;
constexpr int kColumns = 10;
// Boxes 1, 4, 6 and 7 in the last four rows.
const char* const kCells[4] = {"C199997", "D199998", "E199999", "F200000"};

// Gives amounts from 0.00 to 9999.99. For row 0, column 1 the sum is 104729, which gives 1047.29.
// The largest sum is 199,999 × 7,919 + 9 × 104,729, about 1.585e9, so it fits in an int.
double Amount(int row, int column) { return ((row * 7919 + column * 104729) % 1000000) / 100.0; }

// In constant_memory mode libxlsxwriter streams each row to disk. Rows must then be written in
// ascending order, which these nested loops keep.
bool MakeXlsx(const std::string& path) {
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
    if (book == nullptr) return false;
    lxw_worksheet* sheet = workbook_add_worksheet(book, "Ledger");
    char label[32];
    for (int row = 0; row < kRows; ++row) {
        std::snprintf(label, sizeof label, "Entry %06d", row + 1);
        worksheet_write_string(sheet, row, 0, label, nullptr);
        for (int column = 1; column < kColumns; ++column) {
            worksheet_write_number(sheet, row, column, Amount(row, column), nullptr);
        }
    }
    // Closing writes the .xlsx and frees the book, and its result is the only outcome this
    // function checks.
    return workbook_close(book) == LXW_NO_ERROR;
}

// Writes content.xml into folder, packs it with a mimetype entry into path, then deletes the loose
// content.xml.
bool MakeOds(const std::string& path, const std::string& folder) {
    const std::string contentPath = folder + "/content.xml";
    std::FILE* out = std::fopen(contentPath.c_str(), "w");
    if (out == nullptr) return false;
    std::fputs(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
        "xmlns:calcext=\"urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0\" "
        "office:version=\"1.3\"><office:body><office:spreadsheet><table:table "
        "table:name=\"Ledger\" table:style-name=\"ta1\"><table:table-column "
        "table:style-name=\"co1\" table:number-columns-repeated=\"10\" "
        "table:default-cell-style-name=\"Default\"/>",
        out);
    // Each row gets one string cell, then nine float cells. Each float cell carries its amount
    // twice, as office:value and as display text, both formatted with %.2f.
    for (int row = 0; row < kRows; ++row) {
        std::fprintf(out,
                     "<table:table-row table:style-name=\"ro1\"><table:table-cell "
                     "office:value-type=\"string\" calcext:value-type=\"string\"><text:p>Entry "
                     "%06d</text:p></table:table-cell>",
                     row + 1);
        for (int column = 1; column < kColumns; ++column) {
            const double amount = Amount(row, column);
            std::fprintf(out,
                         "<table:table-cell office:value-type=\"float\" office:value=\"%.2f\" "
                         "calcext:value-type=\"float\"><text:p>%.2f</text:p></table:table-cell>",
                         amount, amount);
        }
        std::fputs("</table:table-row>", out);
    }
    std::fputs("</table:table></office:spreadsheet></office:body></office:document-content>", out);
    if (std::fclose(out) != 0) return false;

    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (zip == nullptr) return false;
    // libzip reads buffer sources only at zip_close, so the text must outlive this function's
    // statements; a static array does. The mimetype entry is added first and stored uncompressed,
    // as an OpenDocument package requires.
    static const char kMime[] = "application/vnd.oasis.opendocument.spreadsheet";
    zip_source_t* mime = zip_source_buffer(zip, kMime, std::strlen(kMime), 0);
    const zip_int64_t mimeIndex = zip_file_add(zip, "mimetype", mime, 0);
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(mimeIndex), ZIP_CM_STORE, 0);
    // This source is also read at zip_close, so content.xml is removed only after the archive is
    // closed.
    zip_source_t* content = zip_source_file(zip, contentPath.c_str(), 0, -1);
    const zip_int64_t contentIndex = zip_file_add(zip, "content.xml", content, 0);
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(contentIndex), ZIP_CM_DEFLATE, 6);
    const bool ok = mimeIndex >= 0 && contentIndex >= 0 && zip_close(zip) == 0;
    std::remove(contentPath.c_str());
    return ok;
}

// A field of /proc/self/status in kB.
long StatusKb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(field);
    while (std::getline(in, line)) {
        // Checking for the colon right after the name stops a field from matching a longer name
        // that begins with it. atol skips the spaces and stops at " kB": "VmRSS:   12345 kB" gives
        // 12345. The function returns -1 when the field is absent.
        if (line.compare(0, length, field) == 0 && line[length] == ':') {
            return std::atol(line.c_str() + length + 1);
        }
    }
    return -1;
}

int Read(const std::string& path, int repeats) {
    orvane::Settings settings;
    settings.ImportFormat = 2;
    // Paired by position with kCells, so slot 5 gets C199997 and slot 11 gets F200000.
    const int slots[4] = {5, 8, 10, 11};
    for (int at = 0; at < 4; ++at) mox_text_copy(settings.CellRef[slots[at]], kCells[at]);

    // The peak is measured from here: what the import itself adds.
    std::ofstream("/proc/self/clear_refs") << "5";
    // The write of "5" to clear_refs resets VmHWM to the current resident set. The growth printed
    // later is VmHWM minus this baseline.
    const long before = StatusKb("VmRSS");
    std::vector<double> times;
    for (int run = 0; run < repeats; ++run) {
        const auto start = std::chrono::steady_clock::now();
        // Every run fills the same settings, so the values printed are those of the last run.
        const int result = orvane::ImportValuesFromFile(path.c_str(), settings);
        const auto end = std::chrono::steady_clock::now();
        // On failure the output is one JSON line with ok false and the import's outcome text, and
        // no times.
        if (result != 0) {
            std::printf("{\"ok\": false, \"message\": \"import failed: %s\"}\n",
                        orvane::CurrentImport().Outcome.c_str());
            return 1;
        }
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    const long peak = StatusKb("VmHWM");
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    // The median is element size/2 of a sorted copy. For 5 runs that is the third value; for 4
    // runs it is the upper of the two middle ones. The list after it keeps run order.
    std::printf("{\"ok\": true, \"median_ms\": %.1f, \"times_ms\": [", sorted[sorted.size() / 2]);
    for (std::size_t i = 0; i < times.size(); ++i) {
        std::printf("%s%.1f", i == 0 ? "" : ", ", times[i]);
    }
    // Growth in MB is the kB difference divided by 1024, so 30,720 kB prints as 30.00.
    std::printf("], \"peak_growth_mb\": %.2f, \"values\": [%.2f, %.2f, %.2f, %.2f]}\n",
                (peak - before) / 1024.0, settings.Values.Value[5], settings.Values.Value[8],
                settings.Values.Value[10], settings.Values.Value[11]);
    return 0;
}

}  // namespace

// "make" needs exactly one argument and "read" exactly two. A failed write exits with 1, and any
// other command line prints the usage and exits with 2.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "make") == 0) {
        const std::string folder = argv[2];
        if (!MakeXlsx(folder + "/bench.xlsx") || !MakeOds(folder + "/bench.ods", folder)) {
            std::fprintf(stderr, "bench_workbook: cannot write the workbooks in %s\n", argv[2]);
            return 1;
        }
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "read") == 0) {
        // atoi gives 0 for a non-numeric REPEATS. The max with 1 makes that a single read, so the
        // median never indexes an empty list.
        return Read(argv[2], std::max(1, std::atoi(argv[3])));
    }
    std::fprintf(stderr, "usage: bench_workbook make FOLDER | read FILE REPEATS\n");
    return 2;
}
