// Import of a return's figures straight from .xlsx and .ods workbooks: workbooks written here
// with libxlsxwriter and libzip, files saved by LibreOffice Calc (tests/data/import), and every
// kind of bad input, which must leave the values as they were.
#include "import/workbook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "import/import_values.h"
#include "settings/periods.h"
#include "settings/settings.h"
#include "settings/values_origin.h"
#include "support/paths.h"
#include "support/recording_ui.h"

namespace {

using orvane::ImportValuesFromFile;
using orvane::Settings;

// The exact status text expected both for an OLE file and for an .ods whose manifest marks
// content.xml as encrypted: the import gives these two cases one shared message.
const char kPasswordMessage[] =
    "This workbook is password-protected or in the old .xls format: save it as .xlsx, .ods or "
    "CSV";

// Reads a whole file as bytes. A file that cannot be opened gives an empty string rather than an
// error, which is why the inline test asserts a nonzero size.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One member of a hand-made ZIP archive: its path inside the archive, its uncompressed bytes and
// whether it is stored or deflated.
struct Entry {
    std::string name;
    std::string content;
    bool store = false;  // stored rather than deflated
};

// Writes a ZIP archive with these entries, in order.
void WriteZip(const std::string& path, const std::vector<Entry>& entries) {
    // libzip puts its error code in error when the open fails, and the code is streamed into the
    // assertion message.
    int error = 0;
    zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // A failing ASSERT in this helper returns from WriteZip only. The calling test goes on with
    // the file missing or partial, but it is already marked failed.
    ASSERT_NE(zip, nullptr) << error;
    for (const Entry& e : entries) {
        // libzip copies nothing until zip_close, so the content must live until then: it does,
        // entries outlives the call.
        zip_source_t* source = zip_source_buffer(zip, e.content.data(), e.content.size(), 0);
        ASSERT_NE(source, nullptr);
        const zip_int64_t index = zip_file_add(zip, e.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0);
        // The index returned by zip_file_add selects the entry to configure. Level 9 matters only
        // for deflate; stored entries such as the .ods mimetype stay uncompressed.
        zip_set_file_compression(zip, static_cast<zip_uint64_t>(index),
                                 e.store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 9);
    }
    // zip_close is where libzip reads the buffers, compresses them and writes the file, so a
    // failure to write shows up here rather than at zip_file_add.
    ASSERT_EQ(zip_close(zip), 0);
}

// Namespace URIs for SpreadsheetML's main schema and for relationships, spliced into the
// hand-written parts below.
const char kMain[] = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const char kRel[] = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// A minimal .xlsx by hand: one sheet "Data" with this sheetData content, and optionally shared
// strings and styles; for the cases no library writes.
std::vector<Entry> HandXlsx(const std::string& sheetData, const std::string& sharedStrings = "",
                            const std::string& styles = "", const std::string& prolog = "") {
    std::vector<Entry> entries;
    // The content-type part is an empty Types element. The imports that succeed with this helper
    // show the reader does not need it to list the parts.
    entries.push_back({"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"});
    // The single sheet is named Data and bound through r:id rId1 to the first relationship below,
    // so a reference without a sheet name reads from it, as in the message "Cell Data!B3".
    entries.push_back({"xl/workbook.xml", std::string("<?xml version=\"1.0\"?><workbook xmlns=\"") +
                                              kMain + "\" xmlns:r=\"" + kRel +
                                              "\"><sheets><sheet name=\"Data\" sheetId=\"1\" "
                                              "r:id=\"rId1\"/></sheets></workbook>"});
    std::string rels =
        "<?xml version=\"1.0\"?><Relationships "
        "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
        "<Relationship Id=\"rId1\" Type=\"" +
        std::string(kRel) + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>";
    // Empty text means no shared strings part at all, neither the entry nor its relationship,
    // rather than an empty part.
    if (!sharedStrings.empty()) {
        rels += "<Relationship Id=\"rId2\" Type=\"" + std::string(kRel) +
                "/sharedStrings\" Target=\"sharedStrings.xml\"/>";
        entries.push_back({"xl/sharedStrings.xml", sharedStrings});
    }
    if (!styles.empty()) {
        // Unlike the other targets this one is package-absolute, with a leading slash.
        // BuiltInDateFormat only gets its date message if the reader resolves it to xl/styles.xml.
        rels += "<Relationship Id=\"rId3\" Type=\"" + std::string(kRel) +
                "/styles\" Target=\"/xl/styles.xml\"/>";
        entries.push_back({"xl/styles.xml", styles});
    }
    rels += "</Relationships>";
    entries.push_back({"xl/_rels/workbook.xml.rels", rels});
    // prolog sits between the XML declaration and the root element, the place a document type
    // declaration goes; ExternalEntity and EntityExpansion pass their DOCTYPEs through it.
    entries.push_back({"xl/worksheets/sheet1.xml",
                       "<?xml version=\"1.0\"?>" + prolog + "<worksheet xmlns=\"" + kMain +
                           "\"><sheetData>" + sheetData + "</sheetData></worksheet>"});
    return entries;
}

// A minimal .ods by hand: content is the office:spreadsheet body (tables).
std::vector<Entry> HandOds(const std::string& tables, const std::string& manifest = "") {
    std::vector<Entry> entries;
    // The mimetype entry comes first and is stored uncompressed, as the OpenDocument package
    // layout expects. The manifest is written only when given, and the encryption case is its one
    // user here.
    entries.push_back({"mimetype", "application/vnd.oasis.opendocument.spreadsheet", true});
    if (!manifest.empty()) entries.push_back({"META-INF/manifest.xml", manifest});
    // office, table, text and calcext are declared on the root so the table markup passed in
    // parses, including calcext:value-type in OdsErrorValue.
    entries.push_back(
        {"content.xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
         "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
         "xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\" "
         "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
         "xmlns:calcext=\"urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0\" "
         "office:version=\"1.3\"><office:body><office:spreadsheet>" +
             tables + "</office:spreadsheet></office:body></office:document-content>"});
    return entries;
}

// A float cell whose stored office:value and displayed paragraph carry the same text, so a reader
// using either gets the same number.
std::string OdsNumber(const std::string& value) {
    return "<table:table-cell office:value-type=\"float\" office:value=\"" + value + "\"><text:p>" +
           value + "</text:p></table:table-cell>";
}

// Builds a workbook with libxlsxwriter through fill.
void WriteXlsx(const std::string& path, const std::function<void(lxw_workbook*)>& fill,
               bool constantMemory = false) {
    // Value-initialising the options leaves every field other than constant_memory at zero.
    lxw_workbook_options options{};
    options.constant_memory = constantMemory ? LXW_TRUE : LXW_FALSE;
    lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
    ASSERT_NE(book, nullptr);
    // fill adds sheets and cells in memory; nothing reaches disk until workbook_close writes the
    // file, which is why its result is checked.
    fill(book);
    ASSERT_EQ(workbook_close(book), LXW_NO_ERROR);
}

// A private folder, a record with cells for boxes 1, 4, 6 and 7, figures that a failed import
// must leave alone, and an open obligation that a good one attaches.
class WorkbookImport : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array,
        // not a string literal. After the call it holds the new folder's name.
        char pattern[] = "/tmp/orvane-workbook-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        // ImportFile "before.txt" and Source 0 are markers that ExpectUnchanged checks.
        // ImportFormat 2 is only the starting format, which the name test varies.
        settings_.ImportFormat = 2;
        std::snprintf(settings_.ImportFile, sizeof settings_.ImportFile, "before.txt");
        settings_.Values.Source = 0;
        // Slots 1 to 14 get 1001 to 1014, each distinct, so any slot a failed import touches shows
        // up. Box n lives in slot n + 4; for example, box 1 is slot 5, which holds 1005.
        for (int slot = 1; slot < 15; ++slot) settings_.Values.Value[slot] = 1000 + slot;
        // An open period. A good import copies its Start and Due into Values.StartDate and
        // Values.DueDate, as the first xlsx test checks with 20454 and 20582.
        orvane::VatPeriod open;
        open.Kind = 'O';
        open.Status = 'O';
        open.Start = 20454;
        open.End = 20544;
        open.Due = 20582;
        orvane::AddPeriod(open, settings_);
        // Cleared after AddPeriod so that Changed reflects only what the import does;
        // ExpectUnchanged needs it false.
        settings_.Changed = false;
    }
    void TearDown() override {
        // The error_code overload of remove_all reports failure through ignored instead of
        // throwing during TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // References go into CellRef slots 5, 8, 10 and 11, the same box + 4 offset that Box uses.
    // "%s" copies the text with truncation to the slot size, and an empty string leaves that box
    // without a cell.
    void SetCells(const char* box1, const char* box4, const char* box6, const char* box7) {
        std::snprintf(settings_.CellRef[5], sizeof settings_.CellRef[5], "%s", box1);
        std::snprintf(settings_.CellRef[8], sizeof settings_.CellRef[8], "%s", box4);
        std::snprintf(settings_.CellRef[10], sizeof settings_.CellRef[10], "%s", box6);
        std::snprintf(settings_.CellRef[11], sizeof settings_.CellRef[11], "%s", box7);
    }
    std::string Path(const std::string& name) const { return folder_ + "/" + name; }
    // Box 1 reads slot 5 and box 7 reads slot 11; derived boxes such as 3 and 5 are read the same
    // way.
    double Box(int n) const { return settings_.Values.Value[n + 4]; }

    // The values and file name are exactly those set up: nothing was imported.
    void ExpectUnchanged() const {
        EXPECT_EQ(settings_.Values.Source, 0);
        for (int slot = 1; slot < 15; ++slot) EXPECT_EQ(settings_.Values.Value[slot], 1000 + slot);
        EXPECT_STREQ(settings_.ImportFile, "before.txt");
        // Changed stays false, as SetUp left it, only if the import committed nothing.
        EXPECT_FALSE(settings_.Changed);
    }

    std::string folder_;
    Settings settings_;
    // Records the status texts the import shows: LastStatus gives the latest one, and status holds
    // them all, which BadWorkbook checks is not empty.
    orvane_test::RecordingUi ui_;
};

// ---- Cell references -----------------------------------------------------------------------

struct RefCase {
    const char* text;
    bool ok;
    const char* sheet;
    // Column and row are 1-based, so A is 1, C is 3 and AA is 26 + 1 = 27. sheet holds the name
    // without its quotes and with doubled apostrophes undone, or is empty when no sheet is named.
    std::uint32_t column;
    std::uint32_t row;
};
// Lets googletest name a failing case by its text instead of dumping the struct's bytes.
void PrintTo(const RefCase& c, std::ostream* out) { *out << '"' << c.text << '"'; }

class CellReferences : public ::testing::TestWithParam<RefCase> {};

TEST_P(CellReferences, ReadAsTheSpreadsheetProgramsWriteThem) {
    const RefCase& c = GetParam();
    orvane::WorkbookCellRef ref;
    // ok is compared first. For refused text the other fields are not read, so their zeros in the
    // table carry no meaning.
    ASSERT_EQ(orvane::ParseWorkbookCellRef(c.text, &ref), c.ok);
    if (!c.ok) return;
    EXPECT_EQ(ref.sheet, c.sheet);
    EXPECT_EQ(ref.column, c.column);
    EXPECT_EQ(ref.row, c.row);
}

// Accepted cases cover surrounding spaces, lower case, $ anchors and the upper bounds XFD1048576
// (column 16384, row 1048576). They also cover an unquoted name with a space, a doubled apostrophe
// and a ! inside quotes. Refused cases cover a missing column or row, row 0, one past either
// bound, trailing text, empty or unterminated sheet names, and a closing quote not followed by !.
INSTANTIATE_TEST_SUITE_P(
    Workbook, CellReferences,
    ::testing::Values(RefCase{"C2", true, "", 3, 2}, RefCase{" c2 ", true, "", 3, 2},
                      RefCase{"$C$2", true, "", 3, 2}, RefCase{"AA10", true, "", 27, 10},
                      RefCase{"XFD1048576", true, "", 16384, 1048576},
                      RefCase{"VAT!B3", true, "VAT", 2, 3},
                      RefCase{"Sales data!C2", true, "Sales data", 3, 2},
                      RefCase{"'Sales data'!C2", true, "Sales data", 3, 2},
                      RefCase{"'It''s 2026'!A1", true, "It's 2026", 1, 1},
                      RefCase{"'Q1!Q2'!A1", true, "Q1!Q2", 1, 1}, RefCase{"", false, "", 0, 0},
                      RefCase{"C", false, "", 0, 0}, RefCase{"2", false, "", 0, 0},
                      RefCase{"C0", false, "", 0, 0}, RefCase{"XFE1", false, "", 0, 0},
                      RefCase{"A1048577", false, "", 0, 0}, RefCase{"C2x", false, "", 0, 0},
                      RefCase{"!C2", false, "", 0, 0}, RefCase{"VAT!", false, "", 0, 0},
                      RefCase{"''!C2", false, "", 0, 0}, RefCase{"'VAT!C2", false, "", 0, 0},
                      RefCase{"'VAT'C2", false, "", 0, 0}));

TEST(WorkbookCellNames, QuoteSheetsAsTheSpreadsheetProgramsDo) {
    // WorkbookCellName turns column numbers back into letters (27 into AA, 16384 into XFD). It
    // quotes the sheet when it holds a space or an apostrophe, doubling the apostrophe, while VAT
    // and Q_1 stay bare.
    EXPECT_EQ(orvane::WorkbookCellName("VAT", 2, 3), "VAT!B3");
    EXPECT_EQ(orvane::WorkbookCellName("Sales data", 3, 2), "'Sales data'!C2");
    EXPECT_EQ(orvane::WorkbookCellName("It's", 27, 1), "'It''s'!AA1");
    EXPECT_EQ(orvane::WorkbookCellName("Q_1", 16384, 9), "Q_1!XFD9");
}

TEST(WorkbookFileKinds, AreToldByTheFirstBytes) {
    // Only the leading bytes decide. PK followed by 3 and 4 counts as Zip, and the eight OLE bytes
    // count as Ole only when all eight are present, as the call with 7 shows.
    const unsigned char zip[] = {'P', 'K', 3, 4, 20, 0};
    const unsigned char ole[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    // PK followed by a tab counts as Text, as does an empty buffer.
    const unsigned char text[] = {'P', 'K', '\t', '1'};
    EXPECT_EQ(orvane::SniffFileKind(zip, sizeof zip), orvane::FileKind::Zip);
    EXPECT_EQ(orvane::SniffFileKind(ole, sizeof ole), orvane::FileKind::Ole);
    EXPECT_EQ(orvane::SniffFileKind(ole, 7), orvane::FileKind::Text);
    EXPECT_EQ(orvane::SniffFileKind(text, sizeof text), orvane::FileKind::Text);
    EXPECT_EQ(orvane::SniffFileKind(zip, 0), orvane::FileKind::Text);
}

// ---- Workbooks written with libxlsxwriter ----------------------------------------------------

TEST_F(WorkbookImport, XlsxNumbersStringsAndSeveralSheets) {
    const std::string path = Path("figures.xlsx");
    WriteXlsx(path, [](lxw_workbook* book) {
        lxw_worksheet* first = workbook_add_worksheet(book, "Summary");
        lxw_worksheet* sales = workbook_add_worksheet(book, "Sales data");
        lxw_worksheet* vat = workbook_add_worksheet(book, "VAT");
        // worksheet_write_* take zero-based row and column, so (1, 2) is row 2, column C, that is
        // C2.
        worksheet_write_string(first, 0, 0, "Box", nullptr);
        worksheet_write_number(first, 1, 2, 1234.56, nullptr);  // C2
        // The literal is split after the two pound-sign bytes because a hex escape runs on through
        // every following hex digit; joined, \xA3 would swallow the 1 and the 2.
        worksheet_write_string(sales, 4, 1,
                               "\xC2\xA3"
                               "12,500.75",
                               nullptr);                     // B5: "£12,500.75"
        worksheet_write_number(vat, 2, 1, -17.25, nullptr);  // B3
        // Spaces around a number stored as text are tolerated: D7 reads 99 and, unlike B5, adds no
        // doubt.
        worksheet_write_string(vat, 6, 3, " 99 ", nullptr);  // D7
    });
    // C2 has no sheet name and reads from the first sheet, Summary. "vat!B3" matches the sheet VAT
    // despite the case, and the outcome gives VAT!B3 and VAT!D7 in the sheet's own spelling and
    // without $ anchors.
    SetCells("C2", "'Sales data'!B5", "vat!B3", "VAT!$D$7");

    ASSERT_EQ(ImportValuesFromFile(path.c_str(), settings_), 0) << ui_.LastStatus();
    EXPECT_DOUBLE_EQ(Box(1), 1234.56);
    EXPECT_DOUBLE_EQ(Box(4), 12500.75);
    EXPECT_DOUBLE_EQ(Box(6), -17.25);
    EXPECT_DOUBLE_EQ(Box(7), 99);
    // The import fills derived boxes as well. Here box 3 equals box 1, and box 5 is box 3 minus
    // box 4: 1234.56 - 12500.75 = -11266.19. Boxes 2 and 8, with no cell, read 0.
    EXPECT_DOUBLE_EQ(Box(3), 1234.56);
    EXPECT_DOUBLE_EQ(Box(5), 1234.56 - 12500.75);
    EXPECT_EQ(Box(2), 0);
    EXPECT_EQ(Box(8), 0);
    // A successful import sets Source to 3, records the file's path in ImportFile and sets
    // Changed, the three marks that ExpectUnchanged checks stay untouched after a failure.
    EXPECT_EQ(settings_.Values.Source, 3);
    EXPECT_EQ(settings_.Values.StartDate, 20454);
    EXPECT_EQ(settings_.Values.DueDate, 20582);
    EXPECT_STREQ(settings_.ImportFile, path.c_str());
    EXPECT_TRUE(settings_.Changed);
    // Outcome lists each box that has a cell, in box order, as sheet!cell, with the sheet quoted
    // the way WorkbookCellName quotes it.
    EXPECT_EQ(orvane::CurrentImport().Outcome,
              "Box 1 from Summary!C2, box 4 from 'Sales data'!B5, box 6 from VAT!B3, box 7 from "
              "VAT!D7");
    // A number stored as text with a pound sign is read, and said to be doubtful.
    EXPECT_EQ(orvane::LatestValuesOrigin().doubts,
              std::vector<std::string>{"box 4: cell 'Sales data'!B5 \"\xC2\xA3"
                                       "12,500.75\" holds a currency sign; read as 12500.75"});
}

TEST_F(WorkbookImport, XlsxInlineStringsEmptyCellsAndUnsetBoxes) {
    // constant_memory makes libxlsxwriter write strings inline rather than shared.
    const std::string path = Path("inline.xlsx");
    WriteXlsx(
        path,
        [](lxw_workbook* book) {
            lxw_worksheet* sheet = workbook_add_worksheet(book, "Returns");
            worksheet_write_string(sheet, 0, 0, "label", nullptr);
            worksheet_write_string(sheet, 1, 0, "250.10", nullptr);  // A2
            worksheet_write_string(sheet, 2, 0, "n/a", nullptr);     // A3
            worksheet_write_number(sheet, 5, 5, 1, nullptr);         // F6: the sheet reaches row 6
        },
        true);
    // Guards against an empty file, since Slurp returns an empty string both for an empty file and
    // for one it could not open.
    ASSERT_NE(Slurp(path).size(), 0u);
    // B4 lies above row 6, which F6 makes part of the sheet, so it is an empty cell inside the
    // sheet. It reads 0 with a doubt rather than getting the beyond-the-end refusal of
    // CellBeyondTheSheet.
    SetCells("A2", "A3", "B4", "");

    ASSERT_EQ(ImportValuesFromFile(path.c_str(), settings_), 0) << ui_.LastStatus();
    // A2 holds the text "250.10" and reads as a number without a doubt; the doubts below name only
    // boxes 4 and 6.
    EXPECT_DOUBLE_EQ(Box(1), 250.10);
    EXPECT_EQ(Box(4), 0);  // text that is no amount reads 0, as in an export
    EXPECT_EQ(Box(6), 0);  // an empty cell inside the sheet
    EXPECT_EQ(Box(7), 0);  // no cell set
    // Box 7, with no cell, is left out of the outcome as well as the doubts.
    EXPECT_EQ(orvane::CurrentImport().Outcome,
              "Box 1 from Returns!A2, box 4 from Returns!A3, box 6 from Returns!B4");
    EXPECT_EQ(orvane::LatestValuesOrigin().doubts,
              (std::vector<std::string>{
                  "box 4: cell Returns!A3 \"n/a\" holds letters and characters that are not part "
                  "of a number; read as 0.00",
                  "box 6: cell Returns!B4 is empty; read as 0.00"}));
}

TEST_F(WorkbookImport, AWorkbookIsReadWhateverItsNameAndTheFormatSetting) {
    // The .csv name is ignored once the first bytes show a ZIP archive, and so are formats 1, 2
    // and 0 in the loop below.
    const std::string path = Path("export.csv");
    WriteXlsx(path, [](lxw_workbook* book) {
        // A null name gives libxlsxwriter's default sheet name, Sheet1, which the outcome reports.
        worksheet_write_number(workbook_add_worksheet(book, nullptr), 0, 0, 42.5, nullptr);
    });
    SetCells("A1", "", "", "");
    for (int format : {1, 2, 0}) {
        settings_.ImportFormat = format;
        // Box 1 (slot 5) is cleared before each pass so that a value left by the previous pass
        // cannot satisfy the check.
        settings_.Values.Value[5] = 0;
        ASSERT_EQ(ImportValuesFromFile(path.c_str(), settings_), 0) << format;
        EXPECT_DOUBLE_EQ(Box(1), 42.5) << format;
    }
    EXPECT_EQ(orvane::CurrentImport().Outcome, "Box 1 from Sheet1!A1");
}

TEST_F(WorkbookImport, ATextExportKeepsItsLineNumbersAndNoOutcome) {
    const std::string path = Path("export.txt");
    // A tab-separated file whose first bytes sniff as Text, so it is read as an export rather than
    // as a workbook.
    std::ofstream(path) << "# heading\nfirst\t1\nsecond\t2\n";
    SetCells("B1", "", "", "");
    ASSERT_EQ(ImportValuesFromFile(path.c_str(), settings_), 0);
    EXPECT_DOUBLE_EQ(Box(1), 2);  // data line 1 is the second data line
    // Only workbook reads describe their cells, so a text import leaves Outcome empty.
    EXPECT_EQ(orvane::CurrentImport().Outcome, "");
}

// ---- Files saved by LibreOffice Calc ---------------------------------------------------------

struct SavedCase {
    const char* file;
};
// Names each instance by its file in googletest's output.
void PrintTo(const SavedCase& c, std::ostream* out) { *out << c.file; }

class SavedBySpreadsheetProgram : public WorkbookImport,
                                  public ::testing::WithParamInterface<SavedCase> {};

// vat-return.xlsx and .ods hold the same workbook: a first sheet "Sales data" (a title merged
// over A1:D1, sales lines in rows 3 to 5, their total =SUM(C3:C5) in C6 = 3000 and its VAT
// =C6*0.2 in D6 = 600), and a sheet "VAT" with purchases 1000 in B3, their VAT =B3*0.2 in B4 =
// 200, and the same 7.5 in B2:E2 (one cell repeated across the columns in the .ods) and rows
// 8 to 10.
TEST_P(SavedBySpreadsheetProgram, ReadsFormulaResultsAcrossSheets) {
    // DataPath resolves the name inside the test data folder; the two files live under import
    // there.
    const std::string path = orvane_test::DataPath(std::string("import/") + GetParam().file);
    // D6 names no sheet and reads from the first sheet, Sales data, as the outcome confirms.
    SetCells("D6", "VAT!B4", "'Sales data'!C6", "VAT!B3");
    ASSERT_EQ(ImportValuesFromFile(path.c_str(), settings_), 0) << ui_.LastStatus();
    EXPECT_DOUBLE_EQ(Box(1), 600);
    EXPECT_DOUBLE_EQ(Box(4), 200);
    EXPECT_DOUBLE_EQ(Box(6), 3000);
    EXPECT_DOUBLE_EQ(Box(7), 1000);
    // Box 5 is box 3 minus box 4, and box 3 follows box 1 here: 600 - 200 = 400.
    EXPECT_DOUBLE_EQ(Box(5), 400);
    EXPECT_EQ(orvane::CurrentImport().Outcome,
              "Box 1 from 'Sales data'!D6, box 4 from VAT!B4, box 6 from 'Sales data'!C6, box 7 "
              "from VAT!B3");
}

TEST_P(SavedBySpreadsheetProgram, ReadsRepeatedAndMergedCells) {
    const std::string path = orvane_test::DataPath(std::string("import/") + GetParam().file);
    // E2 is the last of the repeated 7.5 cells in B2:E2, and C9 lies in rows 8 to 10. B1 lies
    // under the merged title, and A1 holds the title's text.
    SetCells("VAT!E2", "VAT!C9", "'Sales data'!B1", "'Sales data'!A1");
    ASSERT_EQ(ImportValuesFromFile(path.c_str(), settings_), 0) << ui_.LastStatus();
    EXPECT_DOUBLE_EQ(Box(1), 7.5);
    EXPECT_DOUBLE_EQ(Box(4), 7.5);
    EXPECT_EQ(Box(6), 0);  // covered by the merged title
    EXPECT_EQ(Box(7), 0);  // the title is text, not an amount
}

INSTANTIATE_TEST_SUITE_P(Workbook, SavedBySpreadsheetProgram,
                         ::testing::Values(SavedCase{"vat-return.xlsx"},
                                           SavedCase{"vat-return.ods"}),
                         [](const ::testing::TestParamInfo<SavedCase>& info) {
                             // Drops the 11 characters of "vat-return.", so the instances are
                             // named xlsx and ods. googletest instance names allow only letters,
                             // digits and underscores, which the dash and dot would break.
                             return std::string(info.param.file).substr(11);
                         });

// ---- Workbooks written here with libzip ------------------------------------------------------

TEST_F(WorkbookImport, OdsRepeatedRowsAndColumnsCoveredCellsAndStrings) {
    const std::string path = Path("hand.ods");
    // The first row, repeated 3 times, holds two empty cells (one repeated across A and B) and
    // 5.25 in C, so C1 to C3 hold 5.25. The row inside table-header-rows still counts as row 4,
    // with "1,000.5" spanning into the covered B4 and 8 in C4. The last row is row 5.
    WriteZip(path,
             HandOds("<table:table table:name=\"First sheet\">"
                     "<table:table-column table:number-columns-repeated=\"4\"/>"
                     "<table:table-row table:number-rows-repeated=\"3\">"
                     "<table:table-cell table:number-columns-repeated=\"2\"/>" +
                     OdsNumber("5.25") +
                     "</table:table-row>"
                     "<table:table-header-rows><table:table-row>"
                     "<table:table-cell table:number-columns-spanned=\"2\" "
                     "office:value-type=\"string\"><text:p>1,000.5</text:p></table:table-cell>"
                     "<table:covered-table-cell/>" +
                     OdsNumber("8") +
                     "</table:table-row></table:table-header-rows>"
                     "<table:table-row><table:table-cell office:value-type=\"percentage\" "
                     "office:value=\"0.2\"><text:p>20%</text:p></table:table-cell>"
                     "</table:table-row></table:table>"));
    // C3 is the third copy of the repeated row. C4 holds 8 only if the covered cell takes up
    // column B rather than being skipped.
    SetCells("C3", "A4", "C4", "A5");
    ASSERT_EQ(ImportValuesFromFile(path.c_str(), settings_), 0) << ui_.LastStatus();
    EXPECT_DOUBLE_EQ(Box(1), 5.25);
    // The string "1,000.5" is read with its thousands comma dropped.
    EXPECT_DOUBLE_EQ(Box(4), 1000.5);
    EXPECT_DOUBLE_EQ(Box(6), 8);
    // A percentage cell yields its stored office:value 0.2, not the 20 that its text shows.
    EXPECT_DOUBLE_EQ(Box(7), 0.2);
    EXPECT_EQ(orvane::CurrentImport().Outcome,
              "Box 1 from 'First sheet'!C3, box 4 from 'First sheet'!A4, box 6 from 'First "
              "sheet'!C4, box 7 from 'First sheet'!A5");
}

TEST_F(WorkbookImport, OnlyWhatTheReferencesNeedIsRead) {
    // Damage after the last referenced row and in parts no referenced cell needs does not
    // matter: the sheet is read only to row 2, shared strings and styles not at all.
    const std::string path = Path("partial.xlsx");
    // Row 3 holds an undefined entity and the sheet data ends in stray <<<, yet the import
    // succeeds. B2 carries a style index, and styles.xml is not XML at all.
    WriteZip(path, HandXlsx("<row r=\"1\"><c r=\"A1\"><v>3</v></c></row>"
                            "<row r=\"2\"><c r=\"B2\" s=\"0\"><v>4.5</v></c></row>"
                            "<row r=\"3\"><c r=\"A3\"><v>&broken;</v></c></row><<<",
                            "<sst>not xml", "<styleSheet>not xml"));
    SetCells("A1", "B2", "", "");
    ASSERT_EQ(ImportValuesFromFile(path.c_str(), settings_), 0) << ui_.LastStatus();
    EXPECT_DOUBLE_EQ(Box(1), 3);
    EXPECT_DOUBLE_EQ(Box(4), 4.5);

    // The same rule for .ods: content.xml breaks after the first row, where A1 holds 6, with an
    // undefined entity and elements that are never closed.
    const std::string ods = Path("partial.ods");
    WriteZip(ods, HandOds("<table:table table:name=\"A\"><table:table-row>" + OdsNumber("6") +
                          "</table:table-row><table:table-row><text:p>&broken;</table:table>"));
    // Clearing the other three references leaves only A1 requested from the .ods.
    SetCells("A1", "", "", "");
    ASSERT_EQ(ImportValuesFromFile(ods.c_str(), settings_), 0) << ui_.LastStatus();
    EXPECT_DOUBLE_EQ(Box(1), 6);
}

TEST_F(WorkbookImport, XlsxSharedStringsSkipPhoneticRuns) {
    const std::string path = Path("shared.xlsx");
    // Shared string indices are zero-based. A1's 1 is the second si, whose runs join into "12" +
    // ".5" = 12.5 with the phonetic 99 in rPh left out; B1's 0 is the first si, 7.
    WriteZip(path, HandXlsx("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>1</v></c>"
                            "<c r=\"B1\" t=\"s\"><v>0</v></c></row>",
                            "<sst><si><t>7</t></si><si><r><t>12</t></r><r><t>.5</t></r>"
                            "<rPh><t>99</t></rPh></si></sst>"));
    SetCells("A1", "B1", "", "");
    ASSERT_EQ(ImportValuesFromFile(path.c_str(), settings_), 0) << ui_.LastStatus();
    EXPECT_DOUBLE_EQ(Box(1), 12.5);
    EXPECT_DOUBLE_EQ(Box(4), 7);
}

TEST_F(WorkbookImport, ASizeCapStopsAPartThatUnpacksTooFar) {
    // The real cap is 1 GiB; a lower one shows the rule without writing that much.
    std::string rows;
    // Each row is about 50 bytes of XML, so 20000 rows make a sheet near 1 MB unpacked. That is
    // far under the default cap and well over the 100 KiB cap set below.
    for (int row = 1; row <= 20000; ++row) {
        rows += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>" +
                std::to_string(row) + "</v></c></row>";
    }
    const std::string path = Path("big.xlsx");
    WriteZip(path, HandXlsx(rows));
    const std::string bytes = Slurp(path);
    // ReadWorkbookBuffer works on bytes in memory with its own request list, without Settings or
    // the UI. Each request pairs a parsed reference with the label used in messages, and values[i]
    // answers requests[i].
    std::vector<orvane::WorkbookRequest> requests(1);
    ASSERT_TRUE(orvane::ParseWorkbookCellRef("A20000", &requests[0].ref));
    requests[0].label = "box 1";

    // Default limits first, which read A20000; only maxEntryBytes is lowered afterwards.
    orvane::WorkbookLimits limits;
    orvane::WorkbookResult result =
        orvane::ReadWorkbookBuffer(bytes.data(), bytes.size(), requests, limits);
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_DOUBLE_EQ(result.values[0], 20000);

    // With 100 * 1024 = 102400 bytes allowed, the roughly 1 MB sheet is refused, and the message
    // names the part by its path in the archive.
    limits.maxEntryBytes = 100 * 1024;
    result = orvane::ReadWorkbookBuffer(bytes.data(), bytes.size(), requests, limits);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.message.find("xl/worksheets/sheet1.xml would unpack to more than"),
              std::string::npos)
        << result.message;
}

// ---- Bad input: a clear message, the values unchanged -----------------------------------------

struct BadCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    // References for boxes 1, 4, 6 and 7, in SetCells order; "" leaves a box without a cell.
    const char* refs[4];
    const char* message;  // the whole status text, or its start when it ends with "..."
};
void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

class BadWorkbook : public WorkbookImport, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadWorkbook, IsRefusedWithAMessageAndChangesNothing) {
    const BadCase& c = GetParam();
    // Every bad file is written under the name book.xlsx whatever it holds, since the file kind
    // comes from the content.
    const std::string path = Path("book.xlsx");
    c.make(path);
    SetCells(c.refs[0], c.refs[1], c.refs[2], c.refs[3]);

    // Any nonzero status counts as a refusal. What is checked next is that the settings are
    // untouched and that a status text was shown.
    EXPECT_NE(ImportValuesFromFile(path.c_str(), settings_), 0);
    ExpectUnchanged();
    ASSERT_FALSE(ui_.status.empty());
    std::string expected = c.message;
    const std::string shown = ui_.LastStatus();
    // A message ending in "..." is compared as a prefix: the dots are cut, and only that many
    // leading characters of the shown status must match. For example, TruncatedZip fixes just "The
    // workbook is damaged and cannot be opened (".
    if (expected.size() > 3 && expected.compare(expected.size() - 3, 3, "...") == 0) {
        expected.resize(expected.size() - 3);
        EXPECT_EQ(shown.substr(0, expected.size()), expected);
    } else {
        EXPECT_EQ(shown, expected);
    }
    // ImportActive must be off after a refusal, so a failed import is not left current.
    EXPECT_FALSE(orvane::CurrentImport().ImportActive);
}

// trunc replaces whatever was there, so a case can rewrite the file it built, as TruncatedZip and
// DamagedPart do.
void WriteBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void MakeXlsx(const std::string& path) {
    WriteXlsx(path, [](lxw_workbook* book) {
        lxw_worksheet* sheet = workbook_add_worksheet(book, "VAT");
        // Sheet VAT holds 0 to 39 in A1:A40, so its last row is 40; A41 is beyond it and A1 is
        // always valid.
        for (int row = 0; row < 40; ++row) worksheet_write_number(sheet, row, 0, row, nullptr);
    });
}

// The same eight leading bytes that SniffFileKind reports as Ole above. LegacyXls pads them with
// 504 zero bytes to 512 bytes in all.
const std::string kOleHead("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

INSTANTIATE_TEST_SUITE_P(
    Workbook, BadWorkbook,
    ::testing::Values(
        BadCase{"LegacyXls",
                [](const std::string& p) { WriteBytes(p, kOleHead + std::string(504, '\0')); },
                {"A1", "", "", ""},
                kPasswordMessage},
        BadCase{"PasswordProtectedOds",
                [](const std::string& p) {
                    // The manifest gives content.xml an encryption-data element, which is enough
                    // for the same refusal as a legacy .xls.
                    WriteZip(p, HandOds("<table:table table:name=\"A\"/>",
                                        "<manifest:manifest xmlns:manifest=\"urn:oasis:names:tc:"
                                        "opendocument:xmlns:manifest:1.0\"><manifest:file-entry "
                                        "manifest:full-path=\"content.xml\"><manifest:encryption-"
                                        "data/></manifest:file-entry></manifest:manifest>"));
                },
                {"A1", "", "", ""},
                kPasswordMessage},
        BadCase{"TruncatedZip",
                [](const std::string& p) {
                    // A normal xlsx is built and then cut to its first half, which loses the end
                    // of the archive, so it cannot be opened at all.
                    MakeXlsx(p);
                    const std::string whole = Slurp(p);
                    WriteBytes(p, whole.substr(0, whole.size() / 2));
                },
                {"A1", "", "", ""},
                "The workbook is damaged and cannot be opened (..."},
        BadCase{"DamagedPart",
                [](const std::string& p) {
                    std::string rows;
                    // Rows 1 to 399 with varied numbers: r * 7919 % 1000 gives 919 for row 1 and
                    // 15838 % 1000 = 838 for row 2.
                    for (int r = 1; r < 400; ++r) {
                        rows += "<row r=\"" + std::to_string(r) + "\"><c><v>" +
                                std::to_string(r * 7919 % 1000) + "</v></c></row>";
                    }
                    WriteZip(p, HandXlsx(rows));
                    std::string bytes = Slurp(p);
                    // find returns the first occurrence of the name, which is the sheet's local
                    // header ahead of its packed data; the central directory at the end holds the
                    // name again, but later.
                    const std::size_t at = bytes.find("xl/worksheets/sheet1.xml");
                    ASSERT_NE(at, std::string::npos);
                    // XOR with 0x5A flips bytes 80 to 199 past that point, corrupting the packed
                    // sheet while the archive still opens. A300 asks for a row far into the sheet.
                    for (std::size_t i = at + 80; i < at + 200; ++i) bytes[i] ^= 0x5A;
                    WriteBytes(p, bytes);
                },
                {"A300", "", "", ""},
                "The workbook is damaged: xl/worksheets/sheet1.xml..."},
        BadCase{"ZipThatIsNoWorkbook",
                [](const std::string& p) { WriteZip(p, {{"notes.txt", "hello"}}); },
                {"A1", "", "", ""},
                "This file is a ZIP archive but not a spreadsheet workbook (.xlsx, .xlsm or "
                ".ods)"},
        BadCase{"MissingSheet",
                [](const std::string& p) { MakeXlsx(p); },
                {"A1", "'Sales 2026'!C2", "", ""},
                "There is no sheet 'Sales 2026' in the workbook (box 4, 'Sales 2026'!C2)"},
        BadCase{"MissingOdsSheet",
                [](const std::string& p) {
                    // The workbook has only sheet A, so box 6's B!A1 names a missing sheet. The
                    // message gives the box and the reference as written, with the unquoted name
                    // B.
                    WriteZip(p, HandOds("<table:table table:name=\"A\"><table:table-row>" +
                                        OdsNumber("1") + "</table:table-row></table:table>"));
                },
                {"A1", "", "B!A1", ""},
                "There is no sheet B in the workbook (box 6, B!A1)"},
        BadCase{"CellBeyondTheSheet",
                [](const std::string& p) { MakeXlsx(p); },
                {"A1", "", "", "A41"},
                "Cell VAT!A41 (box 7) is beyond the end of sheet VAT, which ends at row 40"},
        BadCase{"CellBeyondTheOdsSheet",
                [](const std::string& p) {
                    // One row repeated 4 times makes rows 1 to 4. Box 1's A4 is valid, so the
                    // first failure is box 4's A5.
                    WriteZip(p, HandOds("<table:table table:name=\"A\">"
                                        "<table:table-row table:number-rows-repeated=\"4\">" +
                                        OdsNumber("1") + "</table:table-row></table:table>"));
                },
                {"A4", "A5", "", ""},
                "Cell A!A5 (box 4) is beyond the end of sheet A, which ends at row 4"},
        BadCase{"Boolean",
                [](const std::string& p) {
                    WriteXlsx(p, [](lxw_workbook* book) {
                        lxw_worksheet* sheet = workbook_add_worksheet(book, "VAT");
                        // Zero-based (1, 2) is C2 again; the boolean 1 is reported as TRUE.
                        worksheet_write_boolean(sheet, 1, 2, 1, nullptr);
                    });
                },
                {"C2", "", "", ""},
                "Cell VAT!C2 (box 1) holds the logical value TRUE, not an amount"},
        BadCase{"OdsBoolean",
                [](const std::string& p) {
                    WriteZip(p, HandOds("<table:table table:name=\"A\"><table:table-row>"
                                        "<table:table-cell office:value-type=\"boolean\" "
                                        "office:boolean-value=\"false\"/>"
                                        "</table:table-row></table:table>"));
                },
                {"A1", "", "", ""},
                "Cell A!A1 (box 1) holds the logical value FALSE, not an amount"},
        BadCase{"ErrorValue",
                [](const std::string& p) {
                    // t="e" marks an error cell, and its cached text #DIV/0! appears in the
                    // message. Box 1 has no cell here, so box 4 is the one named.
                    WriteZip(p, HandXlsx("<row r=\"3\"><c r=\"B3\" t=\"e\"><f>1/0</f>"
                                         "<v>#DIV/0!</v></c></row>"));
                },
                {"", "B3", "", ""},
                "Cell Data!B3 (box 4) holds the error #DIV/0!, not an amount"},
        BadCase{"OdsErrorValue",
                [](const std::string& p) {
                    // The cell is stored with value-type string and an empty string value; the
                    // error is told from calcext:value-type and the #REF! text.
                    WriteZip(p, HandOds("<table:table table:name=\"A\"><table:table-row>"
                                        "<table:table-cell table:formula=\"of:=#REF!\" "
                                        "office:value-type=\"string\" office:string-value=\"\" "
                                        "calcext:value-type=\"error\"><text:p>#REF!</text:p>"
                                        "</table:table-cell></table:table-row></table:table>"));
                },
                {"A1", "", "", ""},
                "Cell A!A1 (box 1) holds the error #REF!, not an amount"},
        BadCase{"FormulaWithoutResult",
                [](const std::string& p) {
                    // A formula with no v element, so there is no cached result to read.
                    WriteZip(p, HandXlsx("<row r=\"1\"><c r=\"A1\"><f>SUM(B1:B9)</f></c>"
                                         "</row>"));
                },
                {"A1", "", "", ""},
                "Cell Data!A1 (box 1) holds a formula whose result was never calculated: open "
                "the workbook in a spreadsheet program, save it and import it again"},
        BadCase{"FormulaOfAWriterThatNeverCalculates",
                [](const std::string& p) {
                    WriteXlsx(p, [](lxw_workbook* book) {
                        lxw_worksheet* sheet = workbook_add_worksheet(book, "VAT");
                        worksheet_write_number(sheet, 0, 0, 10, nullptr);
                        // A1 = 10 is a plain number and reads fine, so the refusal names box 4 and
                        // A2's formula.
                        worksheet_write_formula(sheet, 1, 0, "=A1*0.2", nullptr);
                    });
                },
                {"A1", "A2", "", ""},
                "Cell VAT!A2 (box 4) holds a formula whose result was never calculated: ..."},
        BadCase{"OdsFormulaWithoutResult",
                [](const std::string& p) {
                    // A formula attribute with neither a value type nor a value, so there is no
                    // result to read.
                    WriteZip(p, HandOds("<table:table table:name=\"A\"><table:table-row>"
                                        "<table:table-cell table:formula=\"of:=1+1\"/>"
                                        "</table:table-row></table:table>"));
                },
                {"A1", "", "", ""},
                "Cell A!A1 (box 1) holds a formula whose result was never calculated: ..."},
        BadCase{"Date",
                [](const std::string& p) {
                    WriteXlsx(p, [](lxw_workbook* book) {
                        lxw_worksheet* sheet = workbook_add_worksheet(book, "VAT");
                        lxw_format* format = workbook_add_format(book);
                        // A custom number format makes the written serial number a date.
                        format_set_num_format(format, "dd/mm/yyyy");
                        lxw_datetime day = {2026, 3, 31, 0, 0, 0};
                        worksheet_write_datetime(sheet, 0, 0, &day, format);
                    });
                },
                {"A1", "", "", ""},
                "Cell VAT!A1 (box 1) holds a date or time, not an amount"},
        BadCase{"BuiltInDateFormat",
                [](const std::string& p) {
                    // Style 1 points at the second xf, numFmtId 14, which the spreadsheet standard
                    // predefines as a date format, so no numFmts section is needed for it.
                    WriteZip(p, HandXlsx("<row r=\"1\"><c r=\"A1\" s=\"1\"><v>46112</v></c></row>",
                                         "",
                                         "<styleSheet><cellXfs count=\"2\"><xf numFmtId=\"0\"/>"
                                         "<xf numFmtId=\"14\"/></cellXfs></styleSheet>"));
                },
                {"A1", "", "", ""},
                "Cell Data!A1 (box 1) holds a date or time, not an amount"},
        BadCase{"OdsDate",
                [](const std::string& p) {
                    // value-type date alone marks the cell; it has neither text nor a float value.
                    WriteZip(p, HandOds("<table:table table:name=\"A\"><table:table-row>"
                                        "<table:table-cell office:value-type=\"date\" "
                                        "office:date-value=\"2026-03-31\"/>"
                                        "</table:table-row></table:table>"));
                },
                {"A1", "", "", ""},
                "Cell A!A1 (box 1) holds a date or time, not an amount"},
        BadCase{"ZipBombByRatio",
                [](const std::string& p) {
                    // 4 << 20 = 4194304 spaces compress to a tiny fraction of that, so the ratio
                    // passes 100 while the size stays far below 1024 MiB. The message names both
                    // limits.
                    WriteZip(p, HandXlsx("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>" +
                                         std::string(4 << 20, ' ')));
                },
                {"A1", "", "", ""},
                "The workbook is refused: xl/worksheets/sheet1.xml would unpack to more than 1024 "
                "MiB or more than 100 times its packed size (a ZIP bomb?)"},
        BadCase{"ExternalEntity",
                [](const std::string& p) {
                    // Refused for the DOCTYPE itself, before any entity it declares is resolved.
                    WriteZip(p, HandXlsx("<row r=\"1\"><c r=\"A1\"><v>&x;</v></c></row>", "", "",
                                         "<!DOCTYPE worksheet [<!ENTITY x SYSTEM "
                                         "\"file:///etc/hostname\">]>"));
                },
                {"A1", "", "", ""},
                "The workbook is damaged or hostile: xl/worksheets/sheet1.xml holds a document "
                "type declaration, which workbooks never do"},
        BadCase{"EntityExpansion",
                [](const std::string& p) {
                    // Ten levels of ten references each would make a9 stand for 10^9 copies of
                    // "lol", 3 × 10^9 bytes. The DOCTYPE check refuses it unexpanded, with the
                    // same message as above.
                    std::string dtd = "<!DOCTYPE worksheet [<!ENTITY a0 \"lol\">";
                    for (int i = 1; i < 10; ++i) {
                        dtd += "<!ENTITY a" + std::to_string(i) + " \"";
                        for (int k = 0; k < 10; ++k) dtd += "&a" + std::to_string(i - 1) + ";";
                        dtd += "\">";
                    }
                    WriteZip(p, HandXlsx("<row r=\"1\"><c r=\"A1\"><v>&a9;</v></c></row>", "", "",
                                         dtd + "]>"));
                },
                {"A1", "", "", ""},
                "The workbook is damaged or hostile: xl/worksheets/sheet1.xml holds a document "
                "type declaration, which workbooks never do"},
        BadCase{"MalformedXml",
                [](const std::string& p) { WriteZip(p, HandXlsx("<row r=\"1\"><c r=\"A1\">")); },
                {"A1", "", "", ""},
                "The workbook is damaged: xl/worksheets/sheet1.xml, line 1: mismatched tag"},
        BadCase{"SharedStringThatIsNotThere",
                [](const std::string& p) {
                    // Index 5 asks for the sixth shared string while the part holds only one, at
                    // index 0.
                    WriteZip(p, HandXlsx("<row r=\"1\"><c r=\"A1\" t=\"s\"><v>5</v></c></row>",
                                         "<sst><si><t>1</t></si></sst>"));
                },
                {"A1", "", "", ""},
                "The workbook is damaged: a cell names a shared string that xl/sharedStrings.xml "
                "does not hold"},
        BadCase{"NumberThatIsNoNumber",
                [](const std::string& p) {
                    // A plain numeric cell whose v text is not a number is refused. A text cell
                    // such as "n/a" in the inline test reads 0 with a doubt instead.
                    WriteZip(p, HandXlsx("<row r=\"1\"><c r=\"A1\"><v>12abc</v></c></row>"));
                },
                {"A1", "", "", ""},
                "Cell Data!A1 (box 1) holds \"12abc\", which is not a number"},
        BadCase{"ReferenceThatNamesNoCell",
                [](const std::string& p) { MakeXlsx(p); },
                {"A1", "B0", "", ""},
                "The cell \"B0\" of box 4 is not a workbook cell such as C2 or 'Sheet name'!C2"},
        BadCase{"DirectoryNamedLikeAWorkbook",
                [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
                {"A1", "", "", ""},
                "Error, Line 0, Failed to open ..."}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// checks.xlsx and .ods, saved by LibreOffice Calc from checks.fods: one sheet "Checks" whose
// first row holds =1/0, =1=1, =DATE(2026;3;31), ="1,234.50" and =#REF!+1.
struct CheckCase {
    const char* file;
    const char* cell;
    const char* message;  // null: the import succeeds with box 1 = value
    // Read only when message is null.
    double value;
};
void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.file << ' ' << c.cell; }

class SavedChecks : public WorkbookImport, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(SavedChecks, CachedResultsAreReadOrRefused) {
    const CheckCase& c = GetParam();
    const std::string path = orvane_test::DataPath(std::string("import/") + c.file);
    SetCells(c.cell, "", "", "");
    // The status is kept so that both branches can check it: success with the value, or refusal
    // with the message.
    const int status = ImportValuesFromFile(path.c_str(), settings_);
    if (c.message == nullptr) {
        ASSERT_EQ(status, 0) << ui_.LastStatus();
        EXPECT_DOUBLE_EQ(Box(1), c.value);
        return;
    }
    // On refusal the status must match exactly, and the settings stay as SetUp left them.
    EXPECT_NE(status, 0);
    EXPECT_EQ(ui_.LastStatus(), c.message);
    ExpectUnchanged();
}

// Each formula is checked in both formats. Only D1, whose result is the text "1,234.50", is
// accepted, reading 1234.5.
INSTANTIATE_TEST_SUITE_P(
    Workbook, SavedChecks,
    ::testing::Values(
        CheckCase{"checks.xlsx", "A1",
                  "Cell Checks!A1 (box 1) holds the error #DIV/0!, not an amount", 0},
        CheckCase{"checks.ods", "A1",
                  "Cell Checks!A1 (box 1) holds the error #DIV/0!, not an amount", 0},
        CheckCase{"checks.xlsx", "B1",
                  "Cell Checks!B1 (box 1) holds the logical value TRUE, not an amount", 0},
        CheckCase{"checks.ods", "B1",
                  "Cell Checks!B1 (box 1) holds the logical value TRUE, not an amount", 0},
        CheckCase{"checks.xlsx", "C1", "Cell Checks!C1 (box 1) holds a date or time, not an amount",
                  0},
        CheckCase{"checks.ods", "C1", "Cell Checks!C1 (box 1) holds a date or time, not an amount",
                  0},
        CheckCase{"checks.xlsx", "D1", nullptr, 1234.5},
        CheckCase{"checks.ods", "D1", nullptr, 1234.5},
        CheckCase{"checks.xlsx", "E1",
                  "Cell Checks!E1 (box 1) holds the error #REF!, not an amount", 0},
        CheckCase{"checks.ods", "E1", "Cell Checks!E1 (box 1) holds the error #REF!, not an amount",
                  0}));

}  // namespace

namespace {

// docs/example-return.xlsx and .ods hold the figures of docs/example-return.txt, one row
// lower in the spreadsheet's count: the cells the user guide gives for them.
TEST_F(WorkbookImport, ShippedExampleWorkbooksMatchTheUserGuide) {
    // The paths climb from the test data folder to docs. The same settings_ serve both files, so
    // the second import overwrites the first one's values.
    for (const char* file : {"../../docs/example-return.xlsx", "../../docs/example-return.ods"}) {
        SCOPED_TRACE(file);
        // C3, C6 and C9 name no sheet and read from the first sheet, VAT summary, as the outcome
        // shows.
        SetCells("C3", "C6", "'VAT summary'!C8", "C9");
        const std::string path = orvane_test::DataPath(file);
        ASSERT_EQ(ImportValuesFromFile(path.c_str(), settings_), 0) << ui_.LastStatus();
        EXPECT_DOUBLE_EQ(Box(1), 2450.00);
        EXPECT_DOUBLE_EQ(Box(3), 2450.00);
        EXPECT_DOUBLE_EQ(Box(4), 830.50);
        // Box 5 is box 3 minus box 4, with box 3 equal to box 1: 2450.00 - 830.50 = 1619.50.
        EXPECT_DOUBLE_EQ(Box(5), 1619.50);
        EXPECT_DOUBLE_EQ(Box(6), 12250);
        EXPECT_DOUBLE_EQ(Box(7), 4152);
        EXPECT_EQ(orvane::CurrentImport().Outcome,
                  "Box 1 from 'VAT summary'!C3, box 4 from 'VAT summary'!C6, box 6 from 'VAT "
                  "summary'!C8, box 7 from 'VAT summary'!C9");
    }
}

}  // namespace
