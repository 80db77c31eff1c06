// The command-line parser: normalisation, words, qualifier matching and values.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "mox/cmdline.h"
#include "mox/error.h"
#include "mox/mem.h"

namespace {

// Runs the parser steps in the order these tests need: load the text, normalise and split it, then
// the secondary pass. Matching qualifiers against a table is a separate call that each test makes
// itself.
void Parse(const char* text) {
    mox_cmd_set_text(text);
    mox_cmd_initial_parse();
    mox_cmd_secondary_parse();
}

// The found flag is dropped, so an absent parameter and one whose text equals the default look the
// same. The default "dunno" makes absence visible in the expectations.
std::string Param(int position, const char* default_text = "dunno") {
    char buffer[64];
    mox_cmd_get_param(position, buffer, default_text);
    return buffer;
}

// A false return becomes "<absent>" so it can be told apart from a given but empty value. Each
// call takes the next element of a list value, so two calls for one id can give different answers.
std::string Value(int id) {
    char buffer[64];
    if (!mox_cmd_get_value(id, buffer)) return "<absent>";
    return buffer;
}

// The table the application uses for "SUBMIT": names "1" to "9".
const MoxQualifierEntry kBoxes[] = {
    {1, "1", 0}, {2, "2", 0}, {3, "3", 0}, {4, "4", 0}, {5, "5", 0},
    {6, "6", 0}, {7, "7", 0}, {8, "8", 0}, {9, "9", 0}, {0, nullptr, 0},
};

// The names overlap: "alpha" and "apple" share "a", "log" starts "logfile", and "l" starts three
// names. Only "verbose" has 1 in the third field, and in the cases below only it accepts the "no"
// prefix. The entry with a null name ends the table.
const MoxQualifierEntry kWords[] = {
    {1, "alpha", 0},   {2, "apple", 0}, {3, "verbose", 1}, {4, "log", 0},
    {5, "logfile", 0}, {6, "list", 0},  {0, nullptr, 0},
};

struct NormaliseCase {
    const char* text;
    const char* normalised;
};

// Test names show the command text with anything unprintable as a hex escape.
std::string Printable(const char* text) {
    std::string out = "\"";
    for (const char* p = text; *p != '\0'; ++p) {
        // The cast keeps bytes from 128 up positive, so they fall outside the printable range and
        // print as two hex digits rather than as a sign-extended value.
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= ' ' && c < 127) {
            out += *p;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out + "\"";
}

void PrintTo(const NormaliseCase& c, std::ostream* os) { *os << Printable(c.text); }

class Normalise : public ::testing::TestWithParam<NormaliseCase> {};

TEST_P(Normalise, GivesTheExpectedText) {
    // Only the initial parse runs, so the text is read before the secondary pass; for example "/A
    // = (1 , 2)" comes back as "/a=(1,2)".
    mox_cmd_set_text(GetParam().text);
    mox_cmd_initial_parse();
    EXPECT_STREQ(mox_cmd_normalised(), GetParam().normalised) << "text: " << GetParam().text;
}

// Runs of blanks shrink to one, leading blanks go and one trailing blank stays. Tabs, control
// bytes and high bytes turn into blanks and then merge, so two high bytes give one blank. Quoted
// text keeps its case and blanks. A "#" after a word drops the rest, but text starting with "#"
// after blanks, or text from "@" on, is kept as typed. CR and LF vanish without leaving a blank,
// and a "/" stuck to a word gets a blank before it.
INSTANTIATE_TEST_SUITE_P(
    Cases, Normalise,
    ::testing::Values(
        NormaliseCase{"Orvane  SUBMIT", "orvane submit"},
        NormaliseCase{"  lead and trail  ", "lead and trail "},
        NormaliseCase{"tab\tand\001ctl", "tab and ctl"},
        NormaliseCase{"high\303\251byte", "high byte"}, NormaliseCase{"/A = (1 , 2)", "/a=(1,2)"},
        NormaliseCase{"word/a/b", "word /a /b"}, NormaliseCase{"x /a/b", "x /a /b"},
        NormaliseCase{"run \"Mixed  Case\" Now", "run \"Mixed  Case\" now"},
        NormaliseCase{"say 'Q  Z'", "say 'Q  Z'"}, NormaliseCase{"a b # Comment Here", "a b "},
        NormaliseCase{"#Keep  This  Whole", "#Keep  This  Whole"},
        NormaliseCase{"  #Keep", "#Keep"}, NormaliseCase{"a @Rest  Of /It", "a @Rest  Of /It"},
        NormaliseCase{"line\r\nbreak", "linebreak"}, NormaliseCase{"/x=(a ,b )", "/x=(a,b)"},
        NormaliseCase{"", ""}));

TEST(CmdParams, SecondWordUpperCasedAsTheApplicationAsksForIt) {
    Parse("orvane  Submit");
    char word[21];
    // Size 20 leaves room for the terminator in the 21-byte array. Word 0 stays lower case, so
    // only this call upper-cases.
    EXPECT_TRUE(mox_cmd_get_param_upper(1, 20, word, "dunno"));
    EXPECT_STREQ(word, "SUBMIT");
    EXPECT_EQ(Param(0), "orvane");
}

TEST(CmdParams, AbsentParameterGivesDefaultAndFalse) {
    Parse("one two three");
    char buffer[16];
    std::memset(buffer, 'x', sizeof buffer);
    // When the parameter is absent, the default is copied and every byte up to index size is
    // zeroed. So size is the index of the last byte written, and the buffer needs size plus one
    // bytes; index 11 shows nothing past that is written.
    EXPECT_FALSE(mox_cmd_get_param(5, 10, buffer, "dunno"));
    EXPECT_STREQ(buffer, "dunno");
    for (int i = 5; i <= 10; ++i) EXPECT_EQ(buffer[i], '\0') << i;
    EXPECT_EQ(buffer[11], 'x');  // nothing beyond index size
    // A negative position is out of range, and a null default gives an empty string.
    EXPECT_FALSE(mox_cmd_get_param(-1, buffer, nullptr));
    EXPECT_STREQ(buffer, "");
    EXPECT_FALSE(mox_cmd_get_param(MOX_CMD_MAX_PARAMS, buffer, "d"));
}

TEST(CmdParams, CutToSizeAndTerminatedAtIndexSize) {
    Parse("abcdefgh");
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    // A found parameter is cut to size characters and ends at index size, but unlike the absent
    // case nothing after the terminator is touched.
    EXPECT_TRUE(mox_cmd_get_param(0, 3, buffer, nullptr));
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], 'x');
}

TEST(CmdParams, QuotedParameterKeepsCaseAndLosesQuotes) {
    Parse("run \"Mixed Case\" 'Other One' last");
    EXPECT_EQ(Param(1), "Mixed Case");
    EXPECT_EQ(Param(2), "Other One");
    EXPECT_EQ(Param(3), "last");
}

TEST(CmdParams, EmptyQuotedParameterExistsButGivesDefault) {
    Parse("run \"\" x");
    char buffer[16];
    // Empty quotes count as a given parameter, so the call returns true, yet the empty text is
    // replaced by the default.
    EXPECT_TRUE(mox_cmd_get_param(1, buffer, "dflt"));
    EXPECT_STREQ(buffer, "dflt");
    EXPECT_EQ(Param(2), "x");
}

TEST(CmdParams, CommentDropsTheRest) {
    Parse("first # second third");
    EXPECT_EQ(Param(0), "first");
    EXPECT_FALSE(mox_cmd_get_param(1, 8, nullptr, nullptr));
}

TEST(CmdParams, AtMostTenParametersAreRecorded) {
    Parse("p0 p1 p2 p3 p4 p5 p6 p7 p8 p9 p10 p11");
    EXPECT_EQ(Param(9), "p9");
    char buffer[8];
    EXPECT_FALSE(mox_cmd_get_param(10, buffer, nullptr));
}

TEST(CmdParams, QualifiersAreNotParameters) {
    // The qualifier between the words takes no position, so "submit" is parameter 1.
    Parse("orvane /1=5 submit");
    EXPECT_EQ(Param(1), "submit");
}

TEST(CmdParams, NothingSetGivesDefault) {
    // A fresh process, whatever ran before in this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style runs this death test in a freshly started copy of the binary, so no
    // earlier Parse in this process leaves text behind. The child exits 0 only if nothing was
    // found and the default was copied.
    EXPECT_EXIT(
        {
            char buffer[8];
            bool found = mox_cmd_get_param(0, buffer, "none");
            _exit(!found && std::strcmp(buffer, "none") == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(CmdQualifiers, BoxTableReadsValuesAndRejectsUnknownNames) {
    Parse("orvane submit /1=12.5 /10=3 /4=-7");
    // "/10" is not in a table whose names run from "1" to "9", so it is reported. The known
    // qualifiers around it are still matched and readable.
    EXPECT_EQ(mox_cmd_match_qualifiers(kBoxes), MOX_ERR_NO_SUCH_COMMAND);
    EXPECT_EQ(Value(1), "12.5");
    EXPECT_EQ(Value(4), "-7");
    EXPECT_EQ(Value(2), "<absent>");
}

TEST(CmdQualifiers, AllKnownGivesZero) {
    Parse("orvane SUBMIT /1=100 /2=20.5 /9=0");
    EXPECT_EQ(mox_cmd_match_qualifiers(kBoxes), MOX_OK);
    EXPECT_EQ(Value(2), "20.5");
    EXPECT_EQ(Value(9), "0");
}

struct MatchCase {
    const char* text;
    int result;
    int id;  // id whose value is "v", or 0 for none
    bool negated;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << Printable(c.text); }

class QualifierMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(QualifierMatch, AbbreviationsAmbiguityAndNegation) {
    const MatchCase& c = GetParam();
    Parse(c.text);
    EXPECT_EQ(mox_cmd_match_qualifiers(kWords), c.result) << c.text;
    for (int id = 1; id <= 6; ++id) {
        char buffer[16];
        // Negated starts true so the check shows that the call writes it; every id other than the
        // expected one must report not given.
        bool negated = true;
        bool given = mox_cmd_get_qualifier(id, buffer, &negated);
        EXPECT_EQ(given, id == c.id) << c.text << " id " << id;
        if (id == c.id) {
            EXPECT_STREQ(buffer, "v") << c.text;
            EXPECT_EQ(negated, c.negated) << c.text;
        }
    }
}

// "a" fits both "alpha" and "apple", while "al" and "AP" (lower-cased by normalisation) fit one
// name each. "alphas" is longer than any name. "noverb" is "no" plus an abbreviation of the only
// name flagged for negation, whereas "nolog" fails. "l" fits "log", "logfile" and "list", and an
// empty name fits nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, QualifierMatch,
    ::testing::Values(
        MatchCase{"x /a=v", MOX_ERR_AMBIGUOUS_COMMAND, 0, false},
        MatchCase{"x /al=v", MOX_OK, 1, false}, MatchCase{"x /AP=v", MOX_OK, 2, false},
        MatchCase{"x /alpha=v", MOX_OK, 1, false},
        MatchCase{"x /alphas=v", MOX_ERR_NO_SUCH_COMMAND, 0, false},
        MatchCase{"x /v=v", MOX_OK, 3, false}, MatchCase{"x /noverb=v", MOX_OK, 3, true},
        MatchCase{"x /nolog=v", MOX_ERR_NO_SUCH_COMMAND, 0, false},
        // A whole name wins over the longer name it abbreviates.
        MatchCase{"x /log=v", MOX_OK, 4, false}, MatchCase{"x /logf=v", MOX_OK, 5, false},
        MatchCase{"x /l=v", MOX_ERR_AMBIGUOUS_COMMAND, 0, false},
        MatchCase{"x /li=v", MOX_OK, 6, false},
        MatchCase{"x /=v", MOX_ERR_NO_SUCH_COMMAND, 0, false},
        MatchCase{"x /z=v", MOX_ERR_NO_SUCH_COMMAND, 0, false}));

TEST(CmdQualifiers, ResultIsTheLastErrorMet) {
    // Records are matched rightmost first, so the leftmost failure is the last one met.
    Parse("x /a /zzz");
    EXPECT_EQ(mox_cmd_match_qualifiers(kWords), MOX_ERR_AMBIGUOUS_COMMAND);
    Parse("x /zzz /a");
    EXPECT_EQ(mox_cmd_match_qualifiers(kWords), MOX_ERR_NO_SUCH_COMMAND);
}

TEST(CmdQualifiers, ListValuesComeOneAtATimeThenFalse) {
    Parse("x /A = (1 , 2)");
    ASSERT_EQ(mox_cmd_match_qualifiers(kWords), MOX_ERR_AMBIGUOUS_COMMAND);
    Parse("x /Al = (1 , 2)");
    ASSERT_EQ(mox_cmd_match_qualifiers(kWords), MOX_OK);
    // Normalisation removed the blanks inside the list; the two elements come one per call, and
    // every call after that returns false.
    EXPECT_EQ(Value(1), "1");
    EXPECT_EQ(Value(1), "2");
    EXPECT_EQ(Value(1), "<absent>");
    EXPECT_EQ(Value(1), "<absent>");
}

TEST(CmdQualifiers, QuotedValuesKeepCaseAndBlanks) {
    Parse("x /al=\"Hello  World\" /ap=('A b',\"C\",d)");
    ASSERT_EQ(mox_cmd_match_qualifiers(kWords), MOX_OK);
    EXPECT_EQ(Value(1), "Hello  World");
    EXPECT_EQ(Value(1), "");  // a single value is used up; the qualifier is still given
    // Each list element may be quoted on its own; the quotes are removed and the case is kept.
    EXPECT_EQ(Value(2), "A b");
    EXPECT_EQ(Value(2), "C");
    EXPECT_EQ(Value(2), "d");
    EXPECT_EQ(Value(2), "<absent>");
}

TEST(CmdQualifiers, NoValueOrEmptyValueIsGivenButEmpty) {
    Parse("x /al /ap=");
    ASSERT_EQ(mox_cmd_match_qualifiers(kWords), MOX_OK);
    // A bare qualifier and one ending in "=" both count as given with an empty value, and reading
    // again still returns true.
    EXPECT_EQ(Value(1), "");
    EXPECT_EQ(Value(1), "");
    EXPECT_EQ(Value(2), "");
}

TEST(CmdQualifiers, RightmostOccurrenceWins) {
    Parse("x /1=5 /1=6");
    ASSERT_EQ(mox_cmd_match_qualifiers(kBoxes), MOX_OK);
    EXPECT_EQ(Value(1), "6");
}

TEST(CmdQualifiers, LongValueIsCutToSize) {
    Parse("x /1=123456789012345678901234567890");
    ASSERT_EQ(mox_cmd_match_qualifiers(kBoxes), MOX_OK);
    char buffer[24];
    std::memset(buffer, 'x', sizeof buffer);
    // Twenty characters fill indexes 0 to 19 and the terminator goes at index 20; index 21 stays
    // untouched, the same size rule as for found parameters.
    EXPECT_TRUE(mox_cmd_get_value(1, 20, buffer));
    EXPECT_STREQ(buffer, "12345678901234567890");
    EXPECT_EQ(buffer[21], 'x');
}

TEST(CmdQualifiers, LongListElementIsCutAndTheNextStillFound) {
    Parse("x /1=(abcdefgh,ij)");
    ASSERT_EQ(mox_cmd_match_qualifiers(kBoxes), MOX_OK);
    char buffer[8];
    // The first element is cut to "abc", yet the read still moves past its remaining characters to
    // the comma, so the next read starts at "ij".
    EXPECT_TRUE(mox_cmd_get_value(1, 3, buffer));
    EXPECT_STREQ(buffer, "abc");
    EXPECT_TRUE(mox_cmd_get_value(1, 3, buffer));
    EXPECT_STREQ(buffer, "ij");
    EXPECT_FALSE(mox_cmd_get_value(1, 3, buffer));
}

TEST(CmdQualifiers, UnmatchedOrUnknownIdGivesFalseAndEmpty) {
    Parse("x /1=5");
    char buffer[8] = "junk";
    bool negated = true;
    // Before matching, no id is given: the call returns false, empties the buffer and clears
    // negated.
    EXPECT_FALSE(mox_cmd_get_qualifier(1, buffer, &negated));  // not matched yet
    EXPECT_STREQ(buffer, "");
    EXPECT_FALSE(negated);
    mox_cmd_match_qualifiers(kBoxes);
    // After matching, a negative id and id 7, which the table knows but the text does not give,
    // both return false; a null negated pointer is accepted.
    EXPECT_FALSE(mox_cmd_get_qualifier(-1, buffer, nullptr));
    EXPECT_FALSE(mox_cmd_get_qualifier(7, buffer, nullptr));
}

TEST(CmdQualifiers, NewTextReplacesTheQualifiersAndReusesTheirBlocks) {
    Parse("x /1=5 /2=6 /3=7");
    mox_cmd_match_qualifiers(kBoxes);
    int32_t total = mox_heap_cmds2.total_blocks;
    int32_t free_before = mox_heap_cmds2.free_blocks;
    Parse("y /4=8");
    EXPECT_EQ(mox_heap_cmds2.total_blocks, total);
    // Free blocks rise by two while the total stays the same. This fits the three records of the
    // old text being released and one of them being taken for "/4", with no new blocks.
    EXPECT_EQ(mox_heap_cmds2.free_blocks, free_before + 2);
    ASSERT_EQ(mox_cmd_match_qualifiers(kBoxes), MOX_OK);
    EXPECT_EQ(Value(1), "<absent>");
    EXPECT_EQ(Value(4), "8");
    EXPECT_EQ(Param(0), "y");
}

TEST(CmdText, OverlongTextIsCutAndNeverOverruns) {
    // Qualifiers written together grow by a blank each in the normalised text.
    std::string text(5000, '/');
    // The text becomes 2500 "/a" qualifiers with no blanks between them. Normalising adds a blank
    // before each one after the first, which would exceed the buffer, so the text must be cut
    // below MOX_CMD_TEXT_SIZE. Every "/a" that is kept is ambiguous.
    for (std::size_t i = 1; i < text.size(); i += 2) text[i] = 'a';
    Parse(text.c_str());
    EXPECT_LT(std::strlen(mox_cmd_normalised()), static_cast<std::size_t>(MOX_CMD_TEXT_SIZE));
    EXPECT_EQ(mox_cmd_match_qualifiers(kWords), MOX_ERR_AMBIGUOUS_COMMAND);

    std::string words(3000, 'w');
    Parse(words.c_str());
    EXPECT_EQ(Param(0, nullptr).size(), 63u);  // the test's buffer, not the parser, cuts here
    // A buffer longer than the text size shows that the parser itself cuts one 3000-character word
    // to MOX_CMD_TEXT_SIZE - 1 characters.
    char big[MOX_CMD_TEXT_SIZE + 8];
    mox_cmd_get_param(0, big, nullptr);
    EXPECT_EQ(std::strlen(big), static_cast<std::size_t>(MOX_CMD_TEXT_SIZE - 1));
}

TEST(CmdText, NullTextIsEmpty) {
    Parse(nullptr);
    EXPECT_STREQ(mox_cmd_normalised(), "");
    char buffer[8];
    EXPECT_FALSE(mox_cmd_get_param(0, buffer, "d"));
}

// Runs mox_console_check in a child with some standard streams closed; returns its answer.
int ConsoleCheckWith(bool input, bool output, bool error) {
    pid_t pid = fork();
    if (pid == 0) {
        const bool wanted[3] = {input, output, error};
        int null_fd = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) {
            // fcntl with F_GETFD fails on a closed descriptor. A wanted stream that is already
            // closed is filled from /dev/null, so it is open in the child.
            if (wanted[fd] && fcntl(fd, F_GETFD) == -1) dup2(null_fd, fd);
        }
        for (int fd = 0; fd < 3; ++fd) {
            if (!wanted[fd]) close(fd);
        }
        // With standard streams closed, open may have returned 0, 1 or 2, and that descriptor then
        // serves as a stream, so only a higher one is closed.
        if (null_fd > 2) close(null_fd);
        _exit(mox_console_check());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConsoleCheck, ClassifiesTheStandardStreams) {
    // Expected answers: all three streams open gives 2, none open gives 1, output alone gives 3,
    // and both mixed cases give 0.
    EXPECT_EQ(ConsoleCheckWith(true, true, true), 2);
    EXPECT_EQ(ConsoleCheckWith(false, false, false), 1);
    EXPECT_EQ(ConsoleCheckWith(false, true, false), 3);
    EXPECT_EQ(ConsoleCheckWith(true, false, true), 0);
    EXPECT_EQ(ConsoleCheckWith(false, true, true), 0);
}

}  // namespace
