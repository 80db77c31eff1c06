// Fuzz target: the import of return values from an exported file. The input becomes the file and
// is imported tab-delimited, comma-separated and with no format, and each result is compared with
// a plain model of the reading rules (lines of at most 249 characters as fgets reads them, blanks
// trimmed, comment lines skipped, cells counted by separators). A first line starting with "#@" (a
// comment to the import) names the cell references to use instead of the defaults C2, C5, C7 and
// C8; an input starting with "!" is put behind 64 KiB of comment lines, so that lines also cross
// the reader's buffer.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "import/import_values.h"
#include "import/workbook.h"
#include "mox/text.h"
#include "settings/periods.h"
#include "settings/settings.h"

using namespace orvane;
using orvane_fuzz::Expect;

namespace {

constexpr int kSlots[] = {5, 8, 10, 11};

bool Blank(unsigned char c) { return c <= 32 || c >= 128; }
bool Separator(unsigned char c, bool commas) { return c < 32 || c >= 128 || (commas && c == ','); }

// The reading rules for references of one upper-case letter and a line number ("%c%d"), written as
// plainly as they read; the import must give exactly these figures.
// Only slots whose reference has that form are compared (*modelled says which).
void ModelImport(const std::string& file, const Settings& s, bool commas, double out[15],
                 bool modelled[15]) {
    struct Ref {
        bool simple = false;
        int separators = 0;
        long line = -1;
    } refs[4];
    for (int at = 0; at < 4; ++at) {
        // "%c%d" for a letter followed at once by digits; whatever follows them is not read.
        const char* ref = s.CellRef[kSlots[at]];
        if (ref[0] < 'A' || ref[0] > 'Z' || ref[1] < '0' || ref[1] > '9') continue;
        std::size_t digits = 1;
        while (ref[digits] >= '0' && ref[digits] <= '9') ++digits;
        if (digits > 9) continue;
        refs[at] = Ref{true, ref[0] - 'A', std::atol(ref + 1)};
    }
    for (int slot = 1; slot < 15; ++slot) {
        out[slot] = 0;
        modelled[slot] = false;
    }
    for (int at = 0; at < 4; ++at) modelled[kSlots[at]] = refs[at].simple;
    modelled[7] = modelled[5];
    modelled[9] = modelled[5] && modelled[8];

    long index = -1;
    std::size_t pos = 0;
    for (;;) {
        // One fgets with a 250-byte buffer: through the line feed or 249 characters; a piece
        // that meets the end of the file first ends the import.
        std::size_t end = pos;
        while (end < file.size() && end - pos < 249 && file[end] != '\n') ++end;
        if (end < file.size() && file[end] == '\n' && end - pos < 249) {
            ++end;
        } else if (end - pos < 249) {
            break;
        }
        std::string piece = file.substr(pos, end - pos);
        pos = end;
        piece = piece.substr(0, piece.find('\0'));
        std::size_t first = 0, last = piece.size();
        while (first < last && Blank(piece[first])) ++first;
        while (last > first && Blank(piece[last - 1])) --last;
        if (first == last) continue;
        const std::string line = piece.substr(first, last - first);
        if (line[0] == '!' || line[0] == '#') continue;
        ++index;
        for (int at = 0; at < 4; ++at) {
            if (!refs[at].simple || refs[at].line != index) continue;
            std::size_t i = 0;
            int passed = 0;
            while (passed < refs[at].separators && i < line.size()) {
                if (Separator(line[i], commas)) ++passed;
                ++i;
            }
            std::string cell;
            if (passed == refs[at].separators) {
                while (i < line.size() && !Separator(line[i], commas) && cell.size() < 20) {
                    cell.push_back(line[i++]);
                }
            }
            out[kSlots[at]] = ParseAmount(cell.c_str());
        }
    }
    out[7] = out[5] + out[6];
    out[9] = out[7] - out[8];
}

void SetCellRefs(const std::string& input, Settings& s) {
    mox_text_copy(s.CellRef[5], "C2");
    mox_text_copy(s.CellRef[8], "C5");
    mox_text_copy(s.CellRef[10], "C7");
    mox_text_copy(s.CellRef[11], "C8");
    if (input.rfind("#@", 0) != 0) return;
    std::string line = input.substr(
        2, input.find('\n') == std::string::npos ? std::string::npos : input.find('\n') - 2);
    std::size_t at = 0;
    for (int slot : kSlots) {
        while (at < line.size() && line[at] == ' ') ++at;
        std::size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        mox_text_copy(s.CellRef[slot], std::string_view(line).substr(at, end - at));
        at = end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = orvane_fuzz::ScratchFolder() + "/VatSummary.txt";
    const std::string input = orvane_fuzz::AsText(data, size);
    std::string file;
    if (!input.empty() && input[0] == '!') {
        const std::string comment = "!" + std::string(98, '-') + "\n";
        while (file.size() < 65536 - 37) file += comment;
    }
    file += input;
    // A file that starts like a ZIP or OLE container is read as a workbook (the workbook
    // target's ground), not by the rules modelled here.
    if (orvane::SniffFileKind(reinterpret_cast<const unsigned char*>(file.data()), file.size()) !=
        orvane::FileKind::Text) {
        return 0;
    }
    if (!orvane_fuzz::WriteWholeFile(path, file)) orvane_fuzz::Fail("cannot write the input");

    Settings s;
    VatPeriod open;
    open.Kind = 'O';
    open.Status = 'O';
    open.Start = 20454;
    open.End = 20544;
    open.Due = 20582;
    AddPeriod(open, s);
    SetCellRefs(input, s);
    s.Values.Value[0] = 7;

    for (int format : {2, 1, 0}) {
        s.ImportFormat = format;
        int result = ImportValuesFromFile(path.c_str(), s);
        Expect(result == 0, "an existing file failed to import");
        const VatReturnValues& v = s.Values;
        Expect(v.Source == 3 && v.StartDate == open.Start && v.DueDate == open.Due,
               "import did not attach the open obligation");
        Expect(v.Value[0] == 7, "the import changed slot 0");
        Expect(v.Value[6] == 0 && v.Value[12] == 0 && v.Value[13] == 0 && v.Value[14] == 0,
               "the import set a box it does not read");
        for (int slot : kSlots)
            Expect(!std::isnan(v.Value[slot]), "an imported amount is not a number");
        Expect(std::strcmp(s.ImportFile, path.c_str()) == 0, "ImportFile is not the path");
        Expect(!CurrentImport().ImportActive || CurrentImport().ImportLine >= 1,
               "import line count lost");
        double model[15];
        bool modelled[15];
        ModelImport(file, s, format == 1, model, modelled);
        for (int slot = 5; slot <= 11; ++slot) {
            Expect(!modelled[slot] || v.Value[slot] == model[slot] ||
                       (std::isnan(v.Value[slot]) && std::isnan(model[slot])),
                   "the import read other figures than the reading rules give");
        }
    }
    orvane_fuzz::RemoveTree(path);
    return 0;
}
