// Fuzz target: the workbook reader. An input starting with "x:" or "o:" is the XML of a
// workbook's parts, separated by lines "--" (for "x:" the sheet, then shared strings, then
// styles; for "o:" the ODS content.xml), packed here into a fresh .xlsx or .ods so that the
// mutations reach the XML readers past the container's checksums. Any other input is the whole
// file as it is (a ZIP, or anything at all). Each input is read with two sets of references, in
// memory and through the import of the file, which must either give finite figures for every
// reference or refuse with a message and leave the values as they were.
#include <zip.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "import/import_values.h"
#include "import/workbook.h"
#include "mox/text.h"
#include "settings/settings.h"

using namespace orvane;
using orvane_fuzz::Expect;

namespace {

const char* const kRefSets[2][4] = {{"A1", "C2", "Sheet2!B3", "'Sales data'!D6"},
                                    {"B1", "VAT!B4", "A20", "Data!AA3"}};

std::vector<std::string> SplitParts(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    for (;;) {
        const std::size_t mark = text.find("\n--\n", at);
        parts.push_back(text.substr(at, mark == std::string::npos ? std::string::npos : mark - at));
        if (mark == std::string::npos) break;
        at = mark + 4;
    }
    return parts;
}

// Adds an entry holding a copy of content (libzip reads it only at zip_close, and frees it).
bool Add(zip_t* zip, const char* name, const std::string& content) {
    if (content.empty()) {
        // libzip does not free an empty buffer handed over to it.
        zip_source_t* empty = zip_source_buffer(zip, nullptr, 0, 0);
        if (empty == nullptr) return false;
        if (zip_file_add(zip, name, empty, ZIP_FL_OVERWRITE) < 0) {
            zip_source_free(empty);
            return false;
        }
        return true;
    }
    void* copy = std::malloc(content.size());
    if (copy == nullptr) return false;
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* source = zip_source_buffer(zip, copy, content.size(), 1);
    if (source == nullptr) {
        std::free(copy);
        return false;
    }
    if (zip_file_add(zip, name, source, ZIP_FL_OVERWRITE) < 0) {
        zip_source_free(source);
        return false;
    }
    return true;
}

// Packs the parts of a structured input into a workbook file at path.
bool Pack(const std::string& input, const std::string& path) {
    const bool ods = input[0] == 'o';
    const std::vector<std::string> parts = SplitParts(input.substr(2));
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (zip == nullptr) return false;
    bool ok = true;
    const std::string workbook =
        "<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/"
        "relationships\"><sheets><sheet name=\"Data\" r:id=\"rId1\"/><sheet name=\"Sheet2\" "
        "r:id=\"rId1\"/><sheet name=\"VAT\" r:id=\"rId9\"/></sheets></workbook>";
    const std::string rels =
        "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" "
        "Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"x/sharedStrings\" "
        "Target=\"sharedStrings.xml\"/><Relationship Id=\"rId3\" Type=\"x/styles\" "
        "Target=\"../xl/styles.xml\"/></Relationships>";
    if (ods) {
        ok = Add(zip, "mimetype", "application/vnd.oasis.opendocument.spreadsheet") &&
             Add(zip, "content.xml", parts[0]);
    } else {
        ok = Add(zip, "xl/workbook.xml", workbook) &&
             Add(zip, "xl/_rels/workbook.xml.rels", rels) &&
             Add(zip, "xl/worksheets/sheet1.xml", parts[0]) &&
             (parts.size() < 2 || Add(zip, "xl/sharedStrings.xml", parts[1])) &&
             (parts.size() < 3 || Add(zip, "xl/styles.xml", parts[2]));
    }
    if (zip_close(zip) != 0) {
        zip_discard(zip);
        return false;
    }
    return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = orvane_fuzz::ScratchFolder() + "/book.xlsx";
    const std::string input = orvane_fuzz::AsText(data, size);
    const bool structured =
        input.size() >= 2 && (input[0] == 'x' || input[0] == 'o') && input[1] == ':';
    if (structured) {
        if (!Pack(input, path)) orvane_fuzz::Fail("cannot pack the input");
    } else if (!orvane_fuzz::WriteWholeFile(path, input)) {
        orvane_fuzz::Fail("cannot write the input");
    }
    std::string file;
    if (structured) {
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) orvane_fuzz::Fail("cannot read the packed input");
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) file.append(buffer, n);
        std::fclose(f);
    } else {
        file = input;
    }

    for (const auto& refs : kRefSets) {
        std::vector<WorkbookRequest> requests(4);
        for (int at = 0; at < 4; ++at) {
            Expect(ParseWorkbookCellRef(refs[at], &requests[at].ref), "a reference did not parse");
            requests[at].label = "box " + std::to_string(at + 1);
        }
        const WorkbookResult result = ReadWorkbookBuffer(file.data(), file.size(), requests);
        if (result.ok) {
            Expect(result.values.size() == 4 && result.cells.size() == 4,
                   "a read gave another number of figures than references");
            for (double v : result.values) Expect(std::isfinite(v), "a figure is not finite");
        } else {
            Expect(!result.message.empty(), "a refusal without a message");
        }

        // The whole import: the same answer, and nothing changed when it refuses a workbook.
        Settings s;
        s.ImportFormat = 2;
        const int slots[4] = {5, 8, 10, 11};
        for (int at = 0; at < 4; ++at) mox_text_copy(s.CellRef[slots[at]], refs[at]);
        for (int slot = 1; slot < 15; ++slot) s.Values.Value[slot] = slot;
        const unsigned char* head = reinterpret_cast<const unsigned char*>(file.data());
        const bool workbook = SniffFileKind(head, file.size()) != FileKind::Text;
        const int status = ImportValuesFromFile(path.c_str(), s);
        if (!workbook) continue;  // an export; the import target checks those
        if (SniffFileKind(head, file.size()) == FileKind::Zip) {
            Expect((status == 0) == result.ok, "the import and the reader disagree");
        }
        if (status == 0) {
            for (int at = 0; at < 4; ++at) {
                Expect(s.Values.Value[slots[at]] == result.values[at],
                       "the import stored other figures than the reader read");
            }
        } else {
            for (int slot = 1; slot < 15; ++slot) {
                Expect(s.Values.Value[slot] == slot, "a refused workbook changed the values");
            }
            Expect(!CurrentImport().Outcome.empty(), "a refused workbook left no message");
        }
    }
    orvane_fuzz::RemoveTree(path);
    return 0;
}
