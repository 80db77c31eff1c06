// Import of a return's figures from export files and from the "SUBMIT" command line.
#include "import/import_values.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "app/startup.h"
#include "mox/date.h"
#include "settings/periods.h"
#include "settings/settings.h"
#include "support/paths.h"
#include "support/recording_ui.h"

namespace {

using orvane::ImportValuesFromFile;
using orvane::Settings;

// A private folder for the files of one test, and a record with the default cell settings
// (box 1 in C2, box 4 in C5, box 6 in C7, box 7 in C8) and the tab-delimited format.
class ImportTest : public ::testing::Test {
protected:
    // Format 2, tab-delimited, and the default cells are set before each test, so a test changes
    // only what it means to test.
    void SetUp() override {
        char pattern[] = "/tmp/orvane-import-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        settings_.ImportFormat = 2;
        SetCells("C2", "C5", "C7", "C8");
    }

    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Boxes 1, 4, 6 and 7 go into CellRef slots 5, 8, 10 and 11, the same box-plus-four offset Box
    // uses. "%s" copies each reference text unread, so "" leaves a box with no cell.
    void SetCells(const char* box1, const char* box4, const char* box6, const char* box7) {
        std::snprintf(settings_.CellRef[5], sizeof settings_.CellRef[5], "%s", box1);
        std::snprintf(settings_.CellRef[8], sizeof settings_.CellRef[8], "%s", box4);
        std::snprintf(settings_.CellRef[10], sizeof settings_.CellRef[10], "%s", box6);
        std::snprintf(settings_.CellRef[11], sizeof settings_.CellRef[11], "%s", box7);
    }

    // Binary mode and trunc write the bytes exactly, including carriage returns, NULs and a
    // missing final line end.
    std::string Write(const std::string& name, const std::string& content) {
        std::string path = folder_ + "/" + name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        return path;
    }

    // Box n of the imported return.
    double Box(int n) const { return settings_.Values.Value[n + 4]; }

    std::string folder_;
    Settings settings_;
    orvane_test::RecordingUi ui_;
};

// ---- Reading cells ----------------------------------------------------------------------

struct CellCase {
    const char* name;
    std::string content;
    int format;
    const char* refs[4];  // cells of boxes 1, 4, 6 and 7
    double expected[4];   // boxes 1, 4, 6 and 7
};

// Without this, gtest would print the case's raw bytes, which hold control characters and NULs.
void PrintTo(const CellCase& c, std::ostream* out) { *out << c.name; }

class CellReading : public ImportTest, public ::testing::WithParamInterface<CellCase> {};

// The file is always named export.txt, so the format comes from ImportFormat alone, not from the
// name.
TEST_P(CellReading, ReadsTheNamedCells) {
    const CellCase& c = GetParam();
    settings_.ImportFormat = c.format;
    SetCells(c.refs[0], c.refs[1], c.refs[2], c.refs[3]);
    const std::string path = Write("export.txt", c.content);

    ASSERT_EQ(ImportValuesFromFile(path.c_str(), settings_), 0) << c.name;
    EXPECT_DOUBLE_EQ(Box(1), c.expected[0]);
    EXPECT_DOUBLE_EQ(Box(4), c.expected[1]);
    EXPECT_DOUBLE_EQ(Box(6), c.expected[2]);
    EXPECT_DOUBLE_EQ(Box(7), c.expected[3]);
    EXPECT_TRUE(ui_.status.empty()) << "a readable file shows no message";
}

// At 260 characters, the label runs past the piece a line is read in, which shifts every later
// line number.
const std::string kLongLabel(260, 'x');

// Worked examples: the comma format cuts "1,234.56" at the comma, quotes or not. A line with no
// line end is dropped. A leading byte-order mark, leading blanks and a leading tab are skipped.
// Only the first twenty characters of "00000000000000001234567" are read, giving 1234. "(5.00)"
// reads 5. Columns run A to Z and then AA and AB, in either case. Of the odd references, "B 1" and
// "B1x" read row 1, "B+0" reads row 0 and "!B1" reads nothing.
INSTANTIATE_TEST_SUITE_P(
    Import, CellReading,
    ::testing::Values(
        CellCase{"TabKeepsThousandsCommas",
                 "a\tb\tc\nd\te\tf\nSales\tBox 1\t1,234.56\n",
                 2,
                 {"C2", "", "", ""},
                 {1234.56, 0, 0, 0}},
        CellCase{"CommaFormatCutsAtTheComma",
                 "a,b,c\nd,e,f\nSales,Box 1,1,234.56\n",
                 1,
                 {"C2", "", "", ""},
                 {1, 0, 0, 0}},
        CellCase{"CommaFormatCutsQuotedCellsToo",
                 "Sales,\"1,234.56\"\n",
                 1,
                 {"B0", "C0", "", ""},
                 {1, 234.56, 0, 0}},
        CellCase{"CommentsAndBlankLinesAreNotCounted",
                 "# heading\nline0\t10\n\n   \t \n!note\t99\nline1\t20\n#\t77\nline2\t30\n",
                 2,
                 {"B0", "B1", "B2", ""},
                 {10, 20, 30, 0}},
        CellCase{"LastLineWithoutLineEndIsIgnored",
                 "x\t1\nx\t2\nx\t3",
                 2,
                 {"B0", "B1", "B2", ""},
                 {1, 2, 0, 0}},
        CellCase{"WindowsLineEndsAndLeadingBlanks",
                 "\xEF\xBB\xBFhead\r\n  x\t5.5\r\n\tx\t6\r\n",
                 2,
                 {"B1", "B2", "", ""},
                 {5.5, 6, 0, 0}},
        CellCase{"EveryControlCharacterSeparates",
                 "a\tb\x01"
                 "c\x1f"
                 "42\n",
                 2,
                 {"D0", "", "", ""},
                 {42, 0, 0, 0}},
        CellCase{
            "NulEndsTheLine", std::string("a\t1\0\t2\n", 7), 2, {"B0", "C0", "", ""}, {1, 0, 0, 0}},
        CellCase{"EmptyCellsCountTheirSeparators",
                 "a\t\t\t7\nb,,,8\n",
                 1,
                 {"D0", "D1", "C0", ""},
                 {7, 8, 0, 0}},
        CellCase{"CellsBeyondTheLineOrTheFileReadZero",
                 "a\t1\n",
                 2,
                 {"E0", "B5", "Z0", "B0"},
                 {0, 0, 0, 1}},
        CellCase{"CellTextIsCutAtTwentyCharacters",
                 "00000000000000001234567\n",
                 2,
                 {"A0", "", "", ""},
                 {1234, 0, 0, 0}},
        CellCase{"LongLineIsReadInPieces",
                 kLongLabel + "\t1\nnext\t2\n",
                 2,
                 // 260 characters: a piece of 249 and one of 11 + "\t1", then "next".
                 {"B1", "B2", "A1", ""},
                 {1, 2, 0, 0}},
        CellCase{"NegativeAndBracketedAmounts",
                 "a\t-12.50\nb\t(5.00)\n",
                 2,
                 {"B0", "B1", "", ""},
                 {-12.5, 5, 0, 0}},
        CellCase{"LowerCaseAndTwoLetterColumns",
                 "l0\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\t14\t15\t16\t17\t18\t19\t20\t21\t22"
                 "\t23\t24\t25\t26\t27\n",
                 2,
                 {"c0", "AA0", "ab0", "Z0"},
                 {2, 26, 27, 25}},
        CellCase{"DamagedReferencesReadNothing",
                 "a\t1\nb\t2\n",
                 2,
                 {"B", "1B", "B-1", "B99999999999999999999"},
                 {0, 0, 0, 0}},
        CellCase{"OddButReadableReferences",
                 "a\t1\nb\t2\n",
                 2,
                 {"B 1", "B+0", "B1x", "!B1"},
                 {2, 1, 2, 0}}),
    [](const ::testing::TestParamInfo<CellCase>& info) { return std::string(info.param.name); });

// ---- The rest of the return ---------------------------------------------------------------

TEST_F(ImportTest, DerivesBoxesAndAttachesTheFirstOpenObligation) {
    // An obligation already filed comes first in the list, so taking the dates of the open one
    // shows that the import skips filed entries.
    orvane::VatPeriod filed;
    filed.Kind = 'O';
    filed.Status = 'F';
    filed.Start = 20000;
    filed.End = 20089;
    filed.Due = 20127;
    orvane::AddPeriod(filed, settings_);
    // The copy keeps Kind 'O'; only the status and the dates change.
    orvane::VatPeriod open = filed;
    open.Status = 'O';
    open.Start = 20090;
    open.End = 20180;
    open.Due = 20218;
    orvane::AddPeriod(open, settings_);

    settings_.Values.Value[0] = 7;  // slot 0 is not the import's
    // Box 2 and box 8 hold old amounts so the test shows the import clears boxes it does not read.
    settings_.Values.Value[6] = 99;
    settings_.Values.Value[12] = 5;
    settings_.Values.SentDate = 19999;
    // Changed is cleared so the import alone must set it again.
    settings_.Changed = false;
    const std::string path =
        Write("export.txt", "0\n1\n2\tx\t100\n3\n4\n5\tx\t30\n6\n7\tx\t600\n8\tx\t150\n");

    ASSERT_EQ(ImportValuesFromFile(path.c_str(), settings_), 0);
    const orvane::VatReturnValues& v = settings_.Values;
    EXPECT_EQ(v.Source, 3);
    EXPECT_EQ(v.Date, Today());
    EXPECT_EQ(v.StartDate, 20090);
    EXPECT_EQ(v.EndDate, 20180);
    EXPECT_EQ(v.DueDate, 20218);
    EXPECT_EQ(v.SentDate, 0);
    EXPECT_DOUBLE_EQ(v.Value[0], 7);
    // C2 gives box 1 = 100, C5 box 4 = 30, C7 box 6 = 600 and C8 box 7 = 150. Box 3 = 100 + 0 =
    // 100 and box 5 = 100 - 30 = 70. The preset 99 and 5 become 0.
    const double boxes[10] = {0, 100, 0, 100, 30, 70, 600, 150, 0, 0};
    for (int box = 1; box <= 9; ++box) EXPECT_DOUBLE_EQ(Box(box), boxes[box]) << "box " << box;
    // Slot 14, box 10, is zeroed as well.
    EXPECT_DOUBLE_EQ(v.Value[14], 0);
    EXPECT_STREQ(settings_.ImportFile, path.c_str());
    EXPECT_TRUE(settings_.Changed);
}

// No period is in the list, so the import clears the old start date, 123, rather than keep it.
TEST_F(ImportTest, WithoutAnOpenObligationThePeriodStaysEmpty) {
    settings_.Values.StartDate = 123;
    const std::string path = Write("export.txt", "a\n");
    ASSERT_EQ(ImportValuesFromFile(path.c_str(), settings_), 0);
    EXPECT_EQ(settings_.Values.StartDate, 0);
    EXPECT_EQ(settings_.Values.EndDate, 0);
    EXPECT_EQ(settings_.Values.DueDate, 0);
}

// The shipped file read with the defaults gives box 1 = 2450.00, box 3 = 2450.00, box 4 = 830.50,
// box 5 = 2450.00 - 830.50 = 1619.50, box 6 = 12250 and box 7 = 4152.
TEST_F(ImportTest, ShippedExampleMatchesTheDefaultCells) {
    Settings defaults;
    orvane::SetDefaults(defaults);  // the cells are filled whatever the settings path
    const std::string path = orvane_test::DataPath("import/example_return.txt");

    ASSERT_EQ(ImportValuesFromFile(path.c_str(), defaults), 0);
    const double* value = defaults.Values.Value;
    EXPECT_DOUBLE_EQ(value[5], 2450.00);
    EXPECT_DOUBLE_EQ(value[7], 2450.00);
    EXPECT_DOUBLE_EQ(value[8], 830.50);
    EXPECT_DOUBLE_EQ(value[9], 1619.50);
    EXPECT_DOUBLE_EQ(value[10], 12250);
    EXPECT_DOUBLE_EQ(value[11], 4152);
}

// ---- Failures ---------------------------------------------------------------------------

TEST_F(ImportTest, MissingFileIsReportedAndChangesNothing) {
    // These earlier values must survive the failed import.
    settings_.Values.Value[5] = 12.34;
    settings_.Values.Source = 1;
    std::snprintf(settings_.ImportFile, sizeof settings_.ImportFile, "earlier.txt");
    const std::string path = folder_ + "/absent.txt";

    // The errno of the failed open comes back as the result.
    EXPECT_EQ(ImportValuesFromFile(path.c_str(), settings_), ENOENT);
    ASSERT_EQ(ui_.status.size(), 1u);
    // The message ends with a blank after the path.
    EXPECT_EQ(ui_.LastStatus(), "Error, Line 0, Failed to open " + path + " ");
    EXPECT_DOUBLE_EQ(settings_.Values.Value[5], 12.34);
    EXPECT_EQ(settings_.Values.Source, 1);
    EXPECT_STREQ(settings_.ImportFile, "earlier.txt");
    EXPECT_FALSE(settings_.Changed);
    EXPECT_FALSE(orvane::CurrentImport().ImportActive);
}

TEST_F(ImportTest, AnythingButAPlainFileIsRefusedAndChangesNothing) {
    // A first import reads several lines; a refused one reports its own line count, not that.
    const std::string good = Write("export.txt", "a\tb\tc\n\n#\nd\nx\ty\t5\n");
    ASSERT_EQ(ImportValuesFromFile(good.c_str(), settings_), 0);
    ASSERT_DOUBLE_EQ(Box(1), 5);
    settings_.Changed = false;

    // A pipe nobody writes to would hold the window for good, /dev/zero would never end.
    const std::string fifo = folder_ + "/pipe";
    // 0600 keeps the FIFO to the test's own user.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string path;
        int error;
    } cases[] = {{folder_, EISDIR}, {fifo, EINVAL}, {"/dev/zero", EINVAL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ImportValuesFromFile(c.path.c_str(), settings_), c.error);
        EXPECT_EQ(ui_.LastStatus(), "Error, Line 0, Failed to open " + c.path + " ");
        EXPECT_DOUBLE_EQ(Box(1), 5);
        EXPECT_STREQ(settings_.ImportFile, good.c_str());
        EXPECT_FALSE(settings_.Changed);
    }
}

TEST_F(ImportTest, PathLongerThanTheImportFileFieldIsRefused) {
    // Folder plus 220 letters plus ".txt" is longer than the 203 characters the message allows.
    // Write is given the bare name and adds the folder itself.
    std::string path = folder_ + "/" + std::string(220, 'n') + ".txt";
    Write(std::string(220, 'n') + ".txt", "a\t1\n");
    settings_.Values.Value[5] = 3;

    EXPECT_NE(ImportValuesFromFile(path.c_str(), settings_), 0);
    ASSERT_EQ(ui_.status.size(), 1u);
    // rfind from position 0 checks only that the status starts with this text, since the tail
    // varies.
    EXPECT_EQ(ui_.LastStatus().rfind("Error, Line 0, File name longer than 203 characters, ", 0),
              0u);
    EXPECT_DOUBLE_EQ(settings_.Values.Value[5], 3);
    // A refused name leaves ImportFile empty, not cut short.
    EXPECT_EQ(settings_.ImportFile[0], '\0');
}

TEST_F(ImportTest, PathWithAccentedLettersIsOpenedAsItIs) {
    // The name holds raw UTF-8 bytes, which must reach the file system unchanged.
    const std::string path = Write("r\xC3\xA9sum\xC3\xA9 \xC2\xA3.txt", "a\n\n1\n2\tx\t42\n");
    ASSERT_EQ(ImportValuesFromFile(path.c_str(), settings_), 0);
    EXPECT_DOUBLE_EQ(Box(1), 42);
    EXPECT_STREQ(settings_.ImportFile, path.c_str());

    // Box 1 is reset so the wide-path import must read 42 again for the check to pass.
    settings_.Values.Value[5] = 0;
    // WidenUtf8 feeds the same path through the wide-string form of the import.
    ASSERT_EQ(ImportValuesFromFile(orvane::WidenUtf8(path), settings_), 0);
    EXPECT_DOUBLE_EQ(Box(1), 42);
}

// ---- Command line -----------------------------------------------------------------------

class CommandLineValues : public ::testing::Test {
protected:
    // The program name goes in front as the first word, as in a real argument list. A failed
    // ASSERT here returns only from this helper, so the refusal text is streamed to say why.
    void Interpret(std::vector<const char*> words) {
        words.insert(words.begin(), "orvane-bridge");
        std::string refusal;
        ASSERT_TRUE(orvane::InterpretCommandLine(static_cast<int>(words.size()), words.data(),
                                                 &refusal, settings_))
            << refusal;
    }

    // Same box-plus-four offset into Value as the import fixture.
    double Box(int n) const { return settings_.Values.Value[n + 4]; }

    Settings settings_;
};

// "submit" is lower case here and "SUBMIT" in the next test, both accepted. Box 3 = 100 + 20 = 120
// and box 5 = 120 - 30 = 90. Source 2 marks values from the command line.
TEST_F(CommandLineValues, DerivesBoxesThreeAndFive) {
    Interpret({"VAT", "submit", "/1=100", "/2=20", "/4=30"});
    orvane::LoadCommandLineValues(settings_);
    EXPECT_DOUBLE_EQ(Box(3), 120);
    EXPECT_DOUBLE_EQ(Box(5), 90);
    EXPECT_EQ(settings_.Values.Source, 2);
    EXPECT_EQ(settings_.Values.Date, Today());
    EXPECT_TRUE(settings_.Changed);
}

// The dates come from the open obligation and SentDate is cleared, as in a file import.
TEST_F(CommandLineValues, TakesEveryBoxAndComputesTheDependentOnes) {
    orvane::VatPeriod open;
    open.Kind = 'O';
    open.Status = 'O';
    open.Start = 20100;
    open.End = 20190;
    open.Due = 20228;
    orvane::AddPeriod(open, settings_);
    settings_.Values.Value[0] = 4;
    settings_.Values.SentDate = 20000;

    // Boxes 3 and 5 are accepted but worked out; box 10 (the EU balance) is box 8 - box 9.
    Interpret({"VAT", "SUBMIT", "/1=120.00", "/2=1,000.50", "/3=999", "/4=30.50", "/5=999",
               "/6=600", "/7=150", "/8=40", "/9=15.25"});
    orvane::LoadCommandLineValues(settings_);
    // "1,000.50" reads as 1000.5. The given 999 for boxes 3 and 5 are replaced: box 3 = 120 +
    // 1000.5 = 1120.5, box 5 = 1120.5 - 30.5 = 1090, box 10 = 40 - 15.25 = 24.75.
    const double expected[11] = {0, 120, 1000.5, 1120.5, 30.5, 1090, 600, 150, 40, 15.25, 24.75};
    for (int box = 1; box <= 10; ++box) EXPECT_DOUBLE_EQ(Box(box), expected[box]) << "box " << box;
    EXPECT_DOUBLE_EQ(settings_.Values.Value[0], 4);
    EXPECT_EQ(settings_.Values.StartDate, 20100);
    EXPECT_EQ(settings_.Values.EndDate, 20190);
    EXPECT_EQ(settings_.Values.DueDate, 20228);
    EXPECT_EQ(settings_.Values.SentDate, 0);
}

// Only box 6 is given, so slots 1 to 14 are all 0 except slot 10 at 600. The earlier 77 in box 4
// and 5 in box 8 are cleared, not kept.
TEST_F(CommandLineValues, AbsentQualifiersGiveZero) {
    settings_.Values.Value[8] = 77;
    settings_.Values.Value[12] = 5;
    Interpret({"VAT", "SUBMIT", "/6=600"});
    orvane::LoadCommandLineValues(settings_);
    for (int slot = 1; slot < 15; ++slot) {
        EXPECT_DOUBLE_EQ(settings_.Values.Value[slot], slot == 10 ? 600 : 0) << "slot " << slot;
    }
}

}  // namespace
