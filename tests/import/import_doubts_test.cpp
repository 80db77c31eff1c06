// What an import says a person would doubt: cell texts that are not plain numbers, numbers
// split by a thousands comma, cells that are empty or missing; and that a clean import says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "import/import_values.h"
#include "settings/settings.h"
#include "settings/values_origin.h"
#include "support/recording_ui.h"

namespace {

using orvane::AmountTextDoubt;

// One row of the AmountTextDoubt table: the cell text, whether commas may sit inside a cell, and
// the phrase expected back, empty when the text should pass as a number.
struct DoubtCase {
    const char* text;
    // The flag decides what a comma means. With true, "2,450.00" passes. With false, "1,000" is
    // named as holding characters that are not part of a number.
    bool commasInCell;  // tab-delimited
    const char* doubt;  // "" for none
};

// Surrounding blanks, one leading sign and a bare leading decimal point all pass. Every other
// shape gets a phrase, and mixed faults are joined in one phrase, as in "12 GBP" giving letters
// and blanks inside. Brackets are not taken as a minus here but as characters outside a number.
TEST(AmountTextDoubt, PlainNumbersPassEverythingElseIsNamed) {
    const DoubtCase cases[] = {
        {"2450.00", true, ""},
        {"2,450.00", true, ""},
        {"  -830.50 ", true, ""},
        {"+12", false, ""},
        {"0", false, ""},
        {".5", false, ""},
        {"", true, "is empty"},
        {"   ", false, "is empty"},
        {"\xC2\xA3"
         "2,450.00",
         true, "holds a currency sign"},
        {"\xE2\x82\xAC"
         "10",
         true, "holds a currency sign"},
        {"$10", false, "holds a currency sign"},
        {"\"2", false, "holds quotes"},
        {"450.00\"", false, "holds quotes"},
        {"12 GBP", true, "holds letters and blanks inside"},
        {"n/a", true, "holds letters and characters that are not part of a number"},
        {"2 450", true, "holds blanks inside"},
        {"1.2.3", true, "holds more than one decimal point"},
        {"10-", true, "holds a sign that is not in front"},
        {"--5", true, "holds a sign that is not in front"},
        {"(5.00)", true, "holds characters that are not part of a number"},
        {"1,000", false, "holds characters that are not part of a number"},
        {"-", true, "holds no digits"},
        {".", true, "holds no digits"},
    };
    // Each row is checked alone, so one wrong phrase does not hide the others.
    for (const DoubtCase& c : cases) {
        // The text and the flag are streamed so a failure names its row.
        EXPECT_EQ(AmountTextDoubt(c.text, c.commasInCell), c.doubt)
            << "\"" << c.text << "\" tab=" << c.commasInCell;
    }
}

// In tab mode a comma and 8-bit bytes stay inside the cell. In CSV mode each comma splits, so
// "1,VAT due, 2,450.00" gives four cells, the blank before "2" is dropped, and the amount ends up
// in two cells. Two tabs in a row give an empty middle cell.
TEST(PersonCells, KeepsEightBitCharactersAndSplitsAtTabsAndCsvCommas) {
    using V = std::vector<std::string>;
    EXPECT_EQ(orvane::PersonCells("1\tVAT due\t\xC2\xA3"
                                  "2,450.00",
                                  false),
              (V{"1", "VAT due",
                 "\xC2\xA3"
                 "2,450.00"}));
    EXPECT_EQ(orvane::PersonCells("1,VAT due, 2,450.00", true), (V{"1", "VAT due", "2", "450.00"}));
    EXPECT_EQ(orvane::PersonCells("a\t\tb", false), (V{"a", "", "b"}));
}

// Each test gets its own temporary folder. Boxes 1, 4, 6 and 7 are read from cells C2, C5, C7 and
// C8, stored in CellRef slots 5, 8, 10 and 11, the box number plus four.
class ImportDoubts : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the random name into the array in place, so the pattern must be a
        // writable array and not a literal.
        char pattern[] = "/tmp/orvane-doubts-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        std::snprintf(settings_.CellRef[5], sizeof settings_.CellRef[5], "C2");
        std::snprintf(settings_.CellRef[8], sizeof settings_.CellRef[8], "C5");
        std::snprintf(settings_.CellRef[10], sizeof settings_.CellRef[10], "C7");
        std::snprintf(settings_.CellRef[11], sizeof settings_.CellRef[11], "C8");
    }
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Imports content in format and returns the one information box shown afterwards.
    std::string Import(const std::string& content, int format) {
        // Format 1 is written as a .csv file and any other format as .txt.
        settings_.ImportFormat = format;
        const std::string path = folder_ + (format == 1 ? "/export.csv" : "/export.txt");
        std::ofstream(path, std::ios::binary) << content;
        // A doubtful cell still gives a successful import: doubts are reported, not refused.
        EXPECT_EQ(orvane::ImportValuesFromFile(path.c_str(), settings_), 0);
        EXPECT_EQ(ui_.infos.size(), 1u);
        // Exactly one information box is expected. An empty result makes the later find checks
        // fail rather than read past an empty list.
        return ui_.infos.empty() ? std::string() : orvane::NarrowUtf8(ui_.infos.back());
    }

    std::string folder_;
    orvane::Settings settings_;
    orvane_test::RecordingUi ui_;
};

// The example summary with its amounts written with thousands commas.
std::string Summary(const char* sep, const char* box1, const char* box6) {
    std::string s = "Box" + std::string(sep) + "Description" + sep + "Amount\n";
    s += "x\n";
    s += std::string("1") + sep + "VAT due on sales" + sep + box1 + "\n";
    s += "2\n3\n";
    s += std::string("4") + sep + "VAT reclaimed" + sep + "830.50\n";
    s += "5\n";
    s += std::string("6") + sep + "Sales" + sep + box6 + "\n";
    s += std::string("7") + sep + "Purchases" + sep + "4152\n";
    return s;
}

// A tab file keeps "2,450.00" and "12,250" whole, so the summary echoes the texts as written and
// the recorded origin has no doubts.
TEST_F(ImportDoubts, CleanImportListsEachFigureAndItsCell) {
    const std::string box = Import(Summary("\t", "2,450.00", "12,250"), 2);
    EXPECT_EQ(box,
              "Figures Imported: 4 figures read: box 1 from C2 = 2,450.00, box 4 from C5 = "
              "830.50, box 6 from C7 = 12,250, box 7 from C8 = 4152.\n"
              "Nothing in it looks doubtful.");
    EXPECT_TRUE(orvane::DescribesValues(orvane::LatestValuesOrigin(), settings_.Values));
    EXPECT_TRUE(orvane::LatestValuesOrigin().doubts.empty());
}

// In CSV, C2 holds only "2" and D2 holds "450.00". Box 1 reads 2 and box 6 reads 12, and each
// split is named with both cell texts. Boxes 4 and 7 have no comma, which leaves exactly two
// doubts.
TEST_F(ImportDoubts, CsvThousandsCommaSplitsTheNumberAndIsSaid) {
    const std::string box = Import(Summary(",", "2,450.00", "12,250"), 1);
    EXPECT_DOUBLE_EQ(settings_.Values.Value[5], 2);  // the reading rule is kept
    EXPECT_DOUBLE_EQ(settings_.Values.Value[10], 12);
    EXPECT_NE(box.find("Check the Imported Figures: "), std::string::npos) << box;
    EXPECT_NE(box.find("box 1: cell C2 \"2\" and the next cell \"450.00\" look like one number, "
                       "2,450.00, split by a thousands comma; read as 2.00"),
              std::string::npos)
        << box;
    EXPECT_NE(box.find("box 6: cell C7 \"12\" and the next cell \"250\" look like one number, "
                       "12,250, split by a thousands comma; read as 12.00"),
              std::string::npos)
        << box;
    EXPECT_EQ(orvane::LatestValuesOrigin().doubts.size(), 2u);
}

// The leading sign makes box 1 read 0, yet the list of figures still shows the cell's text as it
// stands.
TEST_F(ImportDoubts, PoundSignInATabFileIsNamedWithItsCellAndText) {
    const std::string box = Import(Summary("\t",
                                           "\xC2\xA3"
                                           "2,450.00",
                                           "12250"),
                                   2);
    EXPECT_DOUBLE_EQ(settings_.Values.Value[5], 0);  // the reading rule is kept
    EXPECT_NE(box.find("box 1: cell C2 \"\xC2\xA3"
                       "2,450.00\" holds a currency sign; read as "
                       "0.00"),
              std::string::npos)
        << box;
    EXPECT_NE(box.find("box 1 from C2 = \xC2\xA3"
                       "2,450.00"),
              std::string::npos)
        << box;
}

TEST_F(ImportDoubts, EmptyAndMissingCellsAreSaid) {
    std::string content = "a\tb\tc\nx\n\n1\tsales\t\t\n2\n3\n4\tshort\n";
    const std::string box = Import(content, 2);
    // Blanks and tabs at the end of a line are cut before the cells are counted.
    EXPECT_NE(box.find("box 1: cell C2 is missing (its line has 2 cells); read as 0.00"),
              std::string::npos)
        << box;
    EXPECT_NE(box.find("box 4: cell C5 is missing (its line has 2 cells)"), std::string::npos)
        << box;
    EXPECT_NE(box.find("box 6: cell C7 is missing (the file has data lines 0 to 5); read as "
                       "0.00"),
              std::string::npos)
        << box;
    EXPECT_NE(box.find("0 figures read"), std::string::npos) << box;

    // The infos are cleared because Import expects exactly one box per call.
    ui_.infos.clear();
    // Here C2 is the empty text between two tabs, followed by D2 "5", so it is reported as empty
    // and not as missing.
    const std::string empty = Import("h\nx\n1\tsales\t\t5\n", 2);
    EXPECT_NE(empty.find("box 1: cell C2 is empty; read as 0.00"), std::string::npos) << empty;
}

}  // namespace
