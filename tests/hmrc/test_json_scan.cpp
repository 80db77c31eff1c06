// The reply scanners: their lenient reading of HMRC's replies, and that no input at all makes
// them read or write outside the text they were given. Every text sits in a heap block of
// exactly its size, so the address sanitizer build catches a single byte too far.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hmrc/api_contract.h"
#include "hmrc/json_scan.h"
#include "mox/text.h"
#include "support/paths.h"

namespace {

using orvane::JsonEntryText;
using orvane::JsonFlatEntry;
using orvane::JsonFlattener;
using orvane::JsonRecordScan;
using orvane::JsonRecordScanner;
using orvane::JsonRecordSink;
using orvane::JsonValueKind;
using orvane::JsonValueMatch;
using orvane::ScanJsonValue;
namespace api = orvane::hmrc_api;

// Reads the fixture's bytes whole; the check is non-fatal, so a missing file gives an empty text
// and the test goes on.
std::string ReadFixture(const std::string& name) {
    std::ifstream in(orvane_test::DataPath("hmrc/" + name), std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A text in a heap block of exactly its length, plus the terminator unless asked otherwise.
class ExactText {
public:
    explicit ExactText(std::string_view text, bool terminated = true)
        : length_(text.size()), size_(text.size() + (terminated ? 1 : 0)) {
        // make_unique<char[]> value-initialises the block to zeros; an empty unterminated text
        // still gets a one-byte block.
        data_ = std::make_unique<char[]>(size_ == 0 ? 1 : size_);
        if (!text.empty()) std::memcpy(data_.get(), text.data(), text.size());
        if (terminated) data_[length_] = 0;
    }

    char* data() { return data_.get(); }
    std::string_view view() const { return {data_.get(), length_}; }
    // Includes the terminator when there is one, so tests can compare every byte a scanner might
    // have overwritten.
    std::string bytes() const { return std::string(data_.get(), size_); }

    // The view lies inside the block and a zero byte inside the block follows it.
    bool HoldsTerminated(std::string_view part) const {
        const char* begin = data_.get();
        // The view's end must lie strictly before the block's end, so the byte read next is inside
        // the block. For "ab" at the start of a terminated 3-byte block, the end is begin + 2 and
        // the byte there is the zero.
        if (part.data() < begin || part.data() + part.size() >= begin + size_) return false;
        return part.data()[part.size()] == 0;
    }

private:
    // length_ excludes the terminator; size_ counts it when there is one.
    std::size_t length_;
    std::size_t size_;
    std::unique_ptr<char[]> data_;
};

// ---------------------------------------------------------------------------------------------
// ScanJsonValue

struct ValueCase {
    const char* name;
    std::string text;
    const char* key;
    bool found;
    std::string value;
};

TEST(ScanJsonValue, ReadsValuesTheWayTheRepliesNeedThem) {
    const std::string token_reply =
        R"({"access_token":"QGbWG8KckncuwwD4uYXgWxF4HQvuPmrmUqKgkpQP","token_type":"bearer",)"
        R"("expires_in":14400,"refresh_token":"unJkSs5cvs8CS9E4DLvTkNhcRBq9BwUPm23cr3pF",)"
        R"("scope":"read:vat write:vat"})";
    // The cases show the key is found as bare text anywhere, first occurrence first; the quotes,
    // colon and blanks behind it are passed over, and the value then runs to the next quote,
    // control character or byte of 0x80 and above, so a line break ends a pretty number and a
    // quote ends a compact one after its comma.
    const std::vector<ValueCase> cases = {
        {"quoted value without quotes", token_reply, api::kAccessTokenKey, true,
         "QGbWG8KckncuwwD4uYXgWxF4HQvuPmrmUqKgkpQP"},
        {"compact number keeps its comma", token_reply, api::kExpiresInKey, true, "14400,"},
        {"value with a blank", token_reply, api::kScopeKey, true, "read:vat write:vat"},
        {"pretty number ends at the line end", "{\n  \"expires_in\": 14400\n}", "expires_in", true,
         "14400"},
        {"missing key", token_reply, "error_description", false, ""},
        {"first occurrence inside a longer key", R"({"token_scope_x":"a","scope":"b"})", "scope",
         true, "_x"},
        {"first occurrence inside a value", R"({"note":"no scope here","scope":"read:vat"})",
         "scope", true, "here"},
        {"escaped quote ends the value", R"({"message":"say \"hi\" now"})", "message", true,
         "say \\"},
        {"control character ends the value", "{\"a\":\"x\ty\"}", "a", true, "x"},
        {"key is case-sensitive", R"({"Code":"X"})", "code", false, ""},
        {"key at the very end", R"({"a":"b","scope)", "scope", true, ""},
        {"key and quote at the very end", R"({"a":"b","scope")", "scope", true, ""},
        {"empty text", "", "scope", false, ""},
        {"empty key finds nothing", R"({"a":"b"})", "", false, ""},
        {"byte of 0x80 and above ends the value", "{\"m\":\"5 \xC2\xA3\"}", "m", true, "5 "},
        {"key behind a byte of 0x80 and above is not seen", "{\"m\":\"\xC2\xA3 5\",\"code\":\"X\"}",
         "code", false, ""},
        {"key behind a zero byte is not seen", std::string("{\"a\":1}\0{\"code\":\"X\"}", 20),
         "code", false, ""},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExactText text(c.text);
        // Starting from "untouched" shows that a miss leaves the value as it was.
        std::string_view value = "untouched";
        EXPECT_EQ(ScanJsonValue(text.view(), c.key, value), c.found);
        EXPECT_EQ(std::string(value), c.found ? c.value : "untouched");
    }
}

TEST(ScanJsonValue, StartPositionWalksAnErrorReplyKeyAfterKey) {
    // A 403 reply: the code and message of the first inner error are wanted, not the outer ones.
    const std::string reply =
        R"({"code":"BUSINESS_ERROR","message":"Business validation error","errors":[{"code":)"
        R"("DUPLICATE_SUBMISSION","message":"The VAT return was already submitted for the )"
        R"(given period."}]})";
    ExactText text(reply);
    JsonValueMatch errors, code, message;
    // Each search starts at the end offset of the previous match, so the code and message found
    // are the ones inside the errors array, not the outer ones.
    ASSERT_TRUE(ScanJsonValue(text.view(), 0, api::kErrorsKey, errors));
    ASSERT_TRUE(ScanJsonValue(text.view(), errors.EndOffset(), api::kCodeKey, code));
    EXPECT_EQ(code.Value, "DUPLICATE_SUBMISSION");
    ASSERT_TRUE(ScanJsonValue(text.view(), code.EndOffset(), api::kMessageKey, message));
    EXPECT_EQ(message.Value, "The VAT return was already submitted for the given period.");
    // KeyOffset points at the key's first character, not at its opening quote.
    EXPECT_EQ(reply.substr(code.KeyOffset, 4), "code");

    // The fraud-header check shows the reply from the key to the end of its value.
    EXPECT_EQ(reply.substr(code.KeyOffset, code.EndOffset() - code.KeyOffset),
              R"(code":"DUPLICATE_SUBMISSION)");

    JsonValueMatch none;
    // No code follows the inner message, so the search fails.
    EXPECT_FALSE(ScanJsonValue(text.view(), message.EndOffset(), api::kCodeKey, none));
    // A start beyond the text, npos included, gives false without reading.
    EXPECT_FALSE(ScanJsonValue(text.view(), reply.size() + 1, api::kCodeKey, none));
    EXPECT_FALSE(ScanJsonValue(text.view(), std::string_view::npos, api::kCodeKey, none));
}

TEST(ScanJsonValue, ErrorFixtureWithoutInnerErrorsStartsFromTheTop) {
    ExactText text(ReadFixture("returns.post.403.duplicateSubmission.json"));
    JsonValueMatch errors, code, message;
    // This fixture has no errors array, so code and message are read from the start.
    EXPECT_FALSE(ScanJsonValue(text.view(), 0, api::kErrorsKey, errors));
    ASSERT_TRUE(ScanJsonValue(text.view(), 0, api::kCodeKey, code));
    EXPECT_EQ(code.Value, "DUPLICATE_SUBMISSION");
    ASSERT_TRUE(ScanJsonValue(text.view(), code.EndOffset(), api::kMessageKey, message));
    EXPECT_EQ(message.Value, "The VAT return was already submitted for the given period");
}

TEST(ScanJsonValue, FixedFieldIsCutToFitAndKeptWhenTheKeyIsMissing) {
    // The 8-byte field sits between two 8-byte guards filled with 'G'; any write past the field
    // shows as a changed guard byte.
    struct Guarded {
        char before[8];
        char field[8];
        char after[8];
    } g;
    std::memset(&g, 'G', sizeof g);
    mox_text_copy(g.field, "old");

    ExactText text(R"({"access_token":"ABCDEFGHIJKLMNOPQRSTUVWXYZ"})");
    // A missing key returns false and leaves the field's old text.
    EXPECT_FALSE(ScanJsonValue(text.view(), "refresh_token", g.field));
    EXPECT_STREQ(g.field, "old");
    EXPECT_TRUE(ScanJsonValue(text.view(), "access_token", g.field));
    // 26 letters into an 8-byte field: the first seven plus the terminator.
    EXPECT_STREQ(g.field, "ABCDEFG");
    EXPECT_EQ(std::string(g.before, 8), std::string(8, 'G'));
    EXPECT_EQ(std::string(g.after, 8), std::string(8, 'G'));
}

TEST(ScanJsonValue, UnterminatedTextIsReadOnlyToItsEnd) {
    // No terminator in the block at all: the view's end is the only limit.
    for (const char* reply : {R"({"scope":"read:vat)", R"({"scope)", R"({"scope": 1)", "scope"}) {
        SCOPED_TRACE(reply);
        ExactText text(reply, false);
        std::string_view value;
        EXPECT_TRUE(ScanJsonValue(text.view(), "scope", value));
        // The value's end must not pass the view's end.
        EXPECT_LE(value.data() + value.size(), text.view().data() + text.view().size());
    }
}

// ---------------------------------------------------------------------------------------------
// JsonRecordScanner

// Records every call, checking that each handed text lies in the scanned block and ends there.
class RecordingSink : public JsonRecordSink {
public:
    RecordingSink(const ExactText& text, std::vector<std::pair<std::string, JsonValueKind>> kinds)
        : text_(text), kinds_(std::move(kinds)) {}

    // Answers from the list given to the constructor, Text for any other key.
    JsonValueKind KindOf(std::string_view key) override {
        for (const auto& [name, kind] : kinds_) {
            if (orvane::JsonKeyEquals(name, key)) return kind;
        }
        return JsonValueKind::Text;
    }
    void StartRecord() override {
        EXPECT_FALSE(open_) << "record started twice";
        open_ = true;
        records.emplace_back();
    }
    void Pair(std::string_view key, std::string_view value) override {
        EXPECT_TRUE(open_) << "pair outside a record";
        // Key and value must each lie in the block with a zero right behind them, which shows the
        // scanner terminates them by writing into the text itself.
        EXPECT_TRUE(text_.HoldsTerminated(key)) << key;
        EXPECT_TRUE(text_.HoldsTerminated(value)) << value;
        // The check keeps a pair that arrives outside any record from being stored; that failure
        // is already reported above.
        if (!records.empty()) records.back().emplace_back(std::string(key), std::string(value));
    }
    void EndRecord() override {
        EXPECT_TRUE(open_) << "record ended twice";
        open_ = false;
        ++ended;
    }
    void Log(const char* line) override { logs.emplace_back(line); }

    std::vector<std::vector<std::pair<std::string, std::string>>> records;
    std::vector<std::string> logs;
    int ended = 0;

private:
    const ExactText& text_;
    std::vector<std::pair<std::string, JsonValueKind>> kinds_;
    bool open_ = false;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// taxPeriod is declared a container, so its members are read as part of the enclosing record, and
// the two amounts are read as numbers.
const std::vector<std::pair<std::string, JsonValueKind>> kLiabilityKinds = {
    {"taxPeriod", JsonValueKind::Container},
    {"originalAmount", JsonValueKind::Number},
    {"outstandingAmount", JsonValueKind::Number}};

TEST(JsonRecordScanner, ObligationsFixtureGivesTwoRecordsTheSecondOpen) {
    ExactText text(ReadFixture("obligations.get.200.example-1.json"));
    RecordingSink sink(text, {});
    // JsonRecordScanner takes the writable data(), not the view, since it writes terminators into
    // the text.
    const JsonRecordScan scan = JsonRecordScanner(text.data(), api::kObligationsKey, sink);
    EXPECT_TRUE(scan.KeyFound);
    // Two records; the second has five pairs because an open obligation has no received date.
    EXPECT_EQ(scan.Records, 2);
    EXPECT_EQ(sink.ended, 2);
    ASSERT_EQ(sink.records.size(), 2u);
    EXPECT_EQ(sink.records[0], (Pairs{{"start", "2017-01-01"},
                                      {"end", "2017-03-31"},
                                      {"due", "2017-05-07"},
                                      {"status", "F"},
                                      {"periodKey", "18A1"},
                                      {"received", "2017-05-06"}}));
    EXPECT_EQ(sink.records[1], (Pairs{{"start", "2017-04-01"},
                                      {"end", "2017-06-30"},
                                      {"due", "2017-08-07"},
                                      {"status", "O"},
                                      {"periodKey", "18A2"}}));
    // Eleven log lines in the form "key = <value>", one per pair: six from the first record and
    // five from the second.
    ASSERT_EQ(sink.logs.size(), 11u);
    EXPECT_EQ(sink.logs[0], "start = <2017-01-01>");
    EXPECT_EQ(sink.logs[10], "periodKey = <18A2>");
}

TEST(JsonRecordScanner, LiabilityTaxPeriodMembersBelongToTheSameRecord) {
    ExactText text(ReadFixture("liabilities.get.200.example.json"));
    RecordingSink sink(text, kLiabilityKinds);
    const JsonRecordScan scan = JsonRecordScanner(text.data(), api::kLiabilitiesKey, sink);
    // One record: from and to come from inside taxPeriod and sit among the record's other pairs,
    // while taxPeriod itself gives no pair.
    EXPECT_EQ(scan.Records, 1);
    ASSERT_EQ(sink.records.size(), 1u);
    EXPECT_EQ(sink.records[0], (Pairs{{"from", "2018-04-06"},
                                      {"to", "2018-07-06"},
                                      {"type", "VAT ..."},
                                      {"originalAmount", "6000.3"},
                                      {"outstandingAmount", "100.51"},
                                      {"due", "2018-07-06"}}));
}

TEST(JsonRecordScanner, NumbersOfACompactReplyEndAtTheirFirstNonNumberCharacter) {
    const std::string reply =
        R"({"liabilities":[{"taxPeriod":{"from":"2017-01-01","to":"2017-02-01"},"type":)"
        R"("VAT Return Debit Charge","originalAmount":463872,"outstandingAmount":-1.5e3,)"
        R"("due":"2017-03-08"},{"taxPeriod":{"from":"2017-08-01","to":"2017-08-31"},)"
        R"("type":"VAT CA Charge","originalAmount":8493.38,"outstandingAmount":7493.38}]})";
    ExactText text(reply);
    RecordingSink sink(text, kLiabilityKinds);
    EXPECT_EQ(JsonRecordScanner(text.data(), api::kLiabilitiesKey, sink).Records, 2);
    ASSERT_EQ(sink.records.size(), 2u);
    // "e3" is not part of a number: the run ends at "e", which is overwritten, and the rest
    // of the exponent is passed over on the way to the next key.
    EXPECT_EQ(sink.records[0][4],
              (std::pair<std::string, std::string>{"outstandingAmount", "-1.5"}));
    // After the cut exponent, the scan still finds "due" as the next pair of the same record.
    EXPECT_EQ(sink.records[0][5], (std::pair<std::string, std::string>{"due", "2017-03-08"}));
    // The last number is followed by "}": it is overwritten, and "]" still ends the array.
    EXPECT_EQ(sink.records[1].back(),
              (std::pair<std::string, std::string>{"outstandingAmount", "7493.38"}));
}

TEST(JsonRecordScanner, FlatObjectWithoutArrayKeyIsOneRecord) {
    // A null key and an empty key both treat the whole object as one record.
    for (const char* key : {static_cast<const char*>(nullptr), ""}) {
        ExactText text(ReadFixture("returns.post.201.example.json"));
        RecordingSink sink(text, {});
        const JsonRecordScan scan = JsonRecordScanner(text.data(), key, sink);
        EXPECT_TRUE(scan.KeyFound);
        EXPECT_EQ(scan.Records, 1);
        // All four pairs of the reply are logged, in their order.
        EXPECT_EQ(sink.logs, (std::vector<std::string>{
                                 "processingDate = <2018-01-16T08:20:27.895+0000>",
                                 "paymentIndicator = <BANK>", "formBundleNumber = <256660290587>",
                                 "chargeRefNumber = <aCxFaNx0FZsCvyWF>"}));
    }
}

// A filed return: the period key is a text, every other key a number.
class ReturnSink : public JsonRecordSink {
public:
    // periodKey is read as text, every other key as a number.
    JsonValueKind KindOf(std::string_view key) override {
        return orvane::JsonKeyEquals(key, api::kPeriodKeyKey) ? JsonValueKind::Text
                                                              : JsonValueKind::Number;
    }
    void Pair(std::string_view key, std::string_view value) override {
        static constexpr const char* kBoxes[] = {
            api::kVatDueSalesKey,         api::kVatDueAcquisitionsKey,
            api::kTotalVatDueKey,         api::kVatReclaimedKey,
            api::kNetVatDueKey,           api::kTotalValueSalesKey,
            api::kTotalValuePurchasesKey, api::kTotalValueGoodsSuppliedKey,
            api::kTotalAcquisitionsKey};
        if (orvane::JsonKeyEquals(key, api::kPeriodKeyKey)) mox_text_copy(periodKey, value);
        // The nine box keys are compared in table order, each value read with strtod.
        for (int box = 0; box < 9; ++box) {
            // value.data() is terminated in place, so C readers can take it as it is.
            if (orvane::JsonKeyEquals(key, kBoxes[box]))
                boxes[box] = std::strtod(value.data(), nullptr);
        }
    }
    // Holds up to five characters plus the terminator.
    char periodKey[6] = {};
    double boxes[9] = {};
};

TEST(JsonRecordScanner, FiledReturnFillsTheNineBoxes) {
    ExactText text(ReadFixture("returns_periodKey.get.200.example-1.json"));
    ReturnSink sink;
    // With a null key the whole reply is one record.
    EXPECT_EQ(JsonRecordScanner(text.data(), nullptr, sink).Records, 1);
    EXPECT_STREQ(sink.periodKey, "A001");
    const double expected[9] = {105.5, -100.45, 5.05, 105.15, 100.1, 300, 300, 3000, 3000};
    for (int box = 0; box < 9; ++box) EXPECT_DOUBLE_EQ(sink.boxes[box], expected[box]) << box;

    ExactText second(ReadFixture("returns_periodKey.get.200.example-2.json"));
    ReturnSink sink2;
    EXPECT_EQ(JsonRecordScanner(second.data(), nullptr, sink2).Records, 1);
    // The second fixture's period key begins with '#'.
    EXPECT_STREQ(sink2.periodKey, "#001");
    EXPECT_DOUBLE_EQ(sink2.boxes[8], 500);
}

TEST(JsonRecordScanner, MissingArrayKeyWritesNothing) {
    const std::string reply = R"({"code":"NOT_FOUND","message":"no data"})";
    ExactText text(reply);
    RecordingSink sink(text, {});
    const JsonRecordScan scan = JsonRecordScanner(text.data(), api::kObligationsKey, sink);
    EXPECT_FALSE(scan.KeyFound);
    EXPECT_EQ(scan.Records, 0);
    // A missing key leaves every byte of the text, terminator included, as it was.
    EXPECT_EQ(text.bytes(), reply + '\0');
    EXPECT_TRUE(sink.logs.empty());
}

TEST(JsonRecordScanner, RepliesWithoutRecords) {
    // The replies show that empty objects make no record, a reply cut off inside or just after the
    // key gives none, a byte of 0x80 and above before the first object ends the scan, and text
    // without braces gives none.
    for (const char* reply : {R"({"obligations":[]})", R"({"obligations":[{}]})",
                              R"({"obligations":[{},{}]})", R"({"obligations")", "{\"obligations",
                              "{\"obligations\":[\xC2\xA3{\"status\":\"O\"}]}", "no braces"}) {
        SCOPED_TRACE(reply);
        ExactText text(reply);
        RecordingSink sink(text, {});
        const JsonRecordScan scan = JsonRecordScanner(text.data(), "obligations", sink);
        // KeyFound is true exactly when the key's text appears in the reply, whether or not any
        // records follow.
        EXPECT_EQ(scan.KeyFound, std::strstr(reply, "obligations") != nullptr);
        EXPECT_EQ(scan.Records, 0);
        EXPECT_EQ(sink.ended, 0);
    }
    ExactText empty("");
    RecordingSink sink(empty, {});
    // A null text gives no records and reports the key as not found.
    EXPECT_EQ(JsonRecordScanner(nullptr, nullptr, sink).Records, 0);
    EXPECT_FALSE(JsonRecordScanner(nullptr, "obligations", sink).KeyFound);
}

TEST(JsonRecordScanner, LenientReadingOfOddReplies) {
    struct Case {
        const char* name;
        std::string reply;
        std::vector<Pairs> records;
    };
    // Several cases show that after an unexpected quote or object the pairs shift by one, each key
    // taking the next text as its value: after "say \\" the key is "" and its value "due". A
    // record left with no pairs, such as one whose only number is null, is not counted.
    const std::vector<Case> cases = {
        {"an empty object joins the next record",
         R"({"x":[{},{"status":"O"}]})",
         {{{"status", "O"}}}},
        {"closing braces and commas end nothing; only { and ] do",
         R"({"x":[{"a":"1"},"b":"2"},{"c":"3"}]})",
         {{{"a", "1"}, {"b", "2"}}, {{"c", "3"}}}},
        {"an escaped quote ends the value",
         R"({"x":[{"type":"say \"hi\"","due":"d"}]})",
         {{{"type", "say \\"}, {"", "due"}, {"d", ""}}}},
        {"a byte of 0x80 and above cuts the value and ends the scan",
         "{\"x\":[{\"type\":\"5 \xC2\xA3\",\"due\":\"d\"},{\"a\":\"b\"}]}",
         {{{"type", "5 "}}}},
        {"truncated inside a value keeps what there is",
         R"({"x":[{"status":"F","periodKey":"18)",
         {{{"status", "F"}, {"periodKey", "18"}}}},
        {"truncated inside a key drops the pair",
         R"({"x":[{"status":"F","peri)",
         {{{"status", "F"}}}},
        {"a key at the very end gets an empty value",
         R"({"x":[{"status":"F","periodKey")",
         {{{"status", "F"}, {"periodKey", ""}}}},
        {"a number at the very end", R"({"x":[{"amount": 12.5)", {{{"amount", "12.5"}}}},
        {"a number key whose value is null is absent", R"({"x":[{"amount": null})", {}},
        {"a number followed by a byte of 0x80 and above",
         "{\"x\":[{\"amount\":12\xC2\xA3}]}",
         {{{"amount", "12"}}}},
        {"an object not declared a container is misread",
         R"({"x":[{"a":"1","n":{"b":"2"},"c":"3"}]})",
         {{{"a", "1"}, {"n", "b"}, {"2", "c"}, {"3", ""}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExactText text(c.reply);
        // Only "amount" is a number here; every other key is read as text.
        RecordingSink sink(text, {{"amount", JsonValueKind::Number}});
        const JsonRecordScan scan = JsonRecordScanner(text.data(), "x", sink);
        EXPECT_EQ(scan.Records, static_cast<int>(c.records.size()));
        EXPECT_EQ(sink.records, c.records);
    }
}

// A numeric key whose value is not a number counts as absent, whatever follows it: the scanner
// never takes a digit from a later key's value, and the pairs behind it are read as usual.
TEST(JsonRecordScanner, NumericKeyWithoutANumberIsAbsent) {
    struct Case {
        const char* name;
        std::string reply;
        std::vector<Pairs> records;
    };
    const std::vector<Case> cases = {
        {"null before a date",
         R"({"x":[{"amount":null,"due":"2026-06-19"},{"amount":5,"due":"2026-07-19"}]})",
         {{{"due", "2026-06-19"}}, {{"amount", "5"}, {"due", "2026-07-19"}}}},
        {"null between blanks and line breaks",
         "{\"x\": [\n  {\"amount\" :\n   null ,\n  \"due\": \"2026-06-19\"}\n]}",
         {{{"due", "2026-06-19"}}}},
        {"a text, whose quotes open no key",
         R"({"x":[{"amount":"12.50","due":"d"}]})",
         {{{"due", "d"}}}},
        {"a text holding digits and a colon",
         R"({"x":[{"amount":"1:2","due":"d"}]})",
         {{{"due", "d"}}}},
        {"true and false",
         R"({"x":[{"amount":true,"due":"d"},{"amount":false}]})",
         {{{"due", "d"}}}},
        {"a number key at the end with nothing behind the colon", R"({"x":[{"amount":)", {}},
        {"the number with blanks before it is still read",
         R"({"x":[{"amount" : -0.5 ,"due":"d"}]})",
         {{{"amount", "-0.5"}, {"due", "d"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExactText text(c.reply);
        // "amount" is declared a number, so a value that is not one is passed over and the next
        // key is read as usual.
        RecordingSink sink(text, {{"amount", JsonValueKind::Number}});
        const JsonRecordScan scan = JsonRecordScanner(text.data(), "x", sink);
        EXPECT_EQ(scan.Records, static_cast<int>(c.records.size()));
        EXPECT_EQ(sink.records, c.records);
        // A key counted as absent must not appear in the log with an empty value.
        for (const std::string& line : sink.logs)
            EXPECT_EQ(line.find("amount = <>"), std::string::npos) << "an absent key is not logged";
    }
}

TEST(JsonRecordScanner, HighByteEndsTheScanAndNothingBehindItIsWritten) {
    const std::string tail = "\",\"due\":\"d\"}]}";
    const std::string reply = "{\"x\":[{\"type\":\"5 \xC2\xA3" + tail;
    ExactText text(reply);
    RecordingSink sink(text, {});
    // The result is not checked; only the bytes left in the text matter here.
    JsonRecordScanner(text.data(), "x", sink);
    // The byte that ended the text may become its terminator; the bytes behind it stay.
    EXPECT_EQ(text.bytes().substr(reply.size() - tail.size() - 1), "\xA3" + tail + '\0');
}

// The obligations download through the table-driven reader, as the operation uses it.
struct TestPeriod {
    char Kind = 0;
    char Status = 0;
    char PeriodKey[6] = {};
    // Each date field of 11 bytes holds a ten-character date and its terminator.
    char Start[11] = {};
    char End[11] = {};
    char Due[11] = {};
    char Received[11] = {};
    double Amount = 0;
};

// An empty value stores 0.
void StoreStatus(TestPeriod& p, std::string_view v) { p.Status = v.empty() ? 0 : v[0]; }
void StorePeriodKey(TestPeriod& p, std::string_view v) {
    // Only the first four characters are kept, whatever the field could hold.
    mox_text_copy(p.PeriodKey, v.substr(0, 4));
}
void StoreStart(TestPeriod& p, std::string_view v) { mox_text_copy(p.Start, v); }
void StoreEnd(TestPeriod& p, std::string_view v) { mox_text_copy(p.End, v); }
void StoreDue(TestPeriod& p, std::string_view v) { mox_text_copy(p.Due, v); }
void StoreReceived(TestPeriod& p, std::string_view v) { mox_text_copy(p.Received, v); }
// strtod reads from v.data() directly, relying on the terminator the scanner writes behind each
// value.
void StoreAmount(TestPeriod& p, std::string_view v) { p.Amount = std::strtod(v.data(), nullptr); }

// Each entry pairs a key with its kind and a store function; only the "due" entry gives a fourth
// member, true.
const orvane::JsonField<TestPeriod> kObligationFields[] = {
    {"status", JsonValueKind::Text, StoreStatus},
    {"periodKey", JsonValueKind::Text, StorePeriodKey},
    {"start", JsonValueKind::Text, StoreStart},
    {"end", JsonValueKind::Text, StoreEnd},
    {"due", JsonValueKind::Text, StoreDue, true},
    {"received", JsonValueKind::Text, StoreReceived},
};

const orvane::JsonField<TestPeriod> kPaymentFields[] = {
    {"amount", JsonValueKind::Number, StoreAmount},
    {"received", JsonValueKind::Text, StoreReceived},
};

TEST(JsonRecordReader, ObligationsFieldsWithCaseRulesAndCutToFitFields) {
    // Keys differ in case from HMRC's; "DUE" is not "due" (compared exactly); the second
    // period key is far longer than its field.
    const std::string reply =
        R"({"obligations":[{"START":"2017-01-01","Status":"F","periodkey":"18A1","DUE":"x",)"
        R"("due":"2017-05-07","received":"2017-05-06"},{"start":"2017-04-01-and-far-too-long",)"
        R"("status":"O","periodKey":"18A2XXXXXXXXXXXXXXXXXXXXXXX","unknown":"ignored"}]})";
    ExactText text(reply);
    std::vector<TestPeriod> periods;
    std::vector<std::string> logs;
    TestPeriod fresh;
    fresh.Kind = 'O';
    // The reader starts each record from a copy of fresh, hands each finished record to the first
    // lambda and each pair to the log lambda; the fourth argument is true here.
    orvane::JsonRecordReader<TestPeriod> reader(
        kObligationFields, fresh, [&](const TestPeriod& p) { periods.push_back(p); }, true,
        [&](const char* line) { logs.emplace_back(line); });
    // "START", "Status" and "periodkey" still fill their fields, while "DUE" leaves Due for the
    // later "due".
    EXPECT_EQ(JsonRecordScanner(text.data(), "obligations", reader).Records, 2);
    ASSERT_EQ(periods.size(), 2u);
    EXPECT_EQ(periods[0].Kind, 'O');
    EXPECT_EQ(periods[0].Status, 'F');
    EXPECT_STREQ(periods[0].PeriodKey, "18A1");
    EXPECT_STREQ(periods[0].Start, "2017-01-01");
    EXPECT_STREQ(periods[0].Due, "2017-05-07");
    EXPECT_STREQ(periods[0].Received, "2017-05-06");
    EXPECT_EQ(periods[1].Kind, 'O');
    EXPECT_EQ(periods[1].Status, 'O');
    EXPECT_STREQ(periods[1].PeriodKey, "18A2");
    // "2017-04-01-and-far-too-long" is cut to its first ten characters by the 11-byte field.
    EXPECT_STREQ(periods[1].Start, "2017-04-01");
    EXPECT_STREQ(periods[1].Received, "") << "an open obligation keeps no received date";
    // Ten log lines: six pairs from the first record and four from the second, the unknown key
    // included.
    EXPECT_EQ(logs.size(), 10u);
    EXPECT_EQ(logs.back(), "unknown = <ignored>");
}

TEST(JsonRecordReader, PaymentsClearedOnceKeepThePreviousDate) {
    // HMRC's MULTIPLE_PAYMENTS scenario: the fifth payment has no received date.
    const std::string reply =
        R"({"payments":[{"amount":5,"received":"2017-02-11"},{"amount":50,"received":)"
        R"("2017-03-11"},{"amount":1000,"received":"2017-03-12"},{"amount":321,"received":)"
        R"("2017-08-05"},{"amount":91},{"amount":5,"received":"2017-09-12"}]})";
    ExactText text(reply);
    std::vector<TestPeriod> payments;
    TestPeriod fresh;
    fresh.Kind = 'P';
    orvane::JsonRecordReader<TestPeriod> reader(
        kPaymentFields, fresh, [&](const TestPeriod& p) { payments.push_back(p); }, false);
    EXPECT_EQ(JsonRecordScanner(text.data(), api::kPaymentsKey, reader).Records, 6);
    ASSERT_EQ(payments.size(), 6u);
    EXPECT_DOUBLE_EQ(payments[4].Amount, 91);
    EXPECT_STREQ(payments[4].Received, "2017-08-05");
    EXPECT_DOUBLE_EQ(payments[5].Amount, 5);
    EXPECT_STREQ(payments[5].Received, "2017-09-12");

    ExactText pretty(ReadFixture("payments.get.200.example.json"));
    std::vector<TestPeriod> one;
    // reader2 leaves out the fourth and fifth arguments.
    orvane::JsonRecordReader<TestPeriod> reader2(kPaymentFields, fresh,
                                                 [&](const TestPeriod& p) { one.push_back(p); });
    EXPECT_EQ(JsonRecordScanner(pretty.data(), api::kPaymentsKey, reader2).Records, 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_DOUBLE_EQ(one[0].Amount, 100.05);
    EXPECT_STREQ(one[0].Received, "2018-04-06");
}

// ---------------------------------------------------------------------------------------------
// JsonFlattener

struct Flat {
    int level;
    std::string key;
    std::string value;
    bool has_value;
    bool closes;
    // Defaulted equality lets whole lists of entries be compared with EXPECT_EQ.
    bool operator==(const Flat&) const = default;
};

// Lets gtest print failing entries readably, with "none" for an entry without a value.
void PrintTo(const Flat& f, std::ostream* os) {
    *os << "(" << f.level << ", " << f.key << ", " << (f.has_value ? f.value : "none") << ", "
        << f.closes << ")";
}

// Flattens text, checking that every delivered text lies in the block and is terminated there.
std::vector<Flat> Flatten(ExactText& text) {
    std::vector<Flat> out;
    // Each entry's key must be non-empty and both texts must lie in the block terminated in place;
    // an entry without a value must have an empty one.
    const std::size_t count = JsonFlattener(text.data(), [&](const JsonFlatEntry& e) {
        EXPECT_FALSE(e.Key.empty());
        EXPECT_TRUE(text.HoldsTerminated(e.Key)) << e.Key;
        if (e.HasValue) {
            EXPECT_TRUE(text.HoldsTerminated(e.Value)) << e.Value;
        }
        EXPECT_TRUE(e.HasValue || e.Value.empty());
        out.push_back({e.Level, std::string(e.Key), std::string(e.Value), e.HasValue, e.Closes});
    });
    // The count the flattener returns must equal the number of calls it made.
    EXPECT_EQ(count, out.size());
    return out;
}

TEST(JsonFlattener, NestedObjectGivesLevelsAndClosingFlags) {
    ExactText text(R"({"a":1,"b":{"c":"x"}})");
    // "a" and "c" keep their quotes; "b" opens an object and has no value; "c" is one level deeper
    // and closes, since a "}" follows its value.
    EXPECT_EQ(Flatten(text), (std::vector<Flat>{{0, "\"a\"", "1", true, false},
                                                {0, "\"b\"", "", false, false},
                                                {1, "\"c\"", "\"x\"", true, true}}));
    // Every structural character has become a terminator.
    EXPECT_EQ(text.bytes(), std::string("\0\"a\"\0001\0\"b\"\0\0\"c\"\0\"x\"\0\0\0", 22));
}

TEST(JsonFlattener, LenientCases) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<Flat> entries;
    };
    // Levels are nesting depth minus one: "{" gives depth 1 and level 0; in "{"d":[{"x" the array
    // and the object give depth 3 and level 2; "}}}" gives depth -3 and level -4.
    const std::vector<Case> cases = {
        {"a colon in a quoted value cuts it and loses the rest",
         R"({"time":"12:30","b":"y"})",
         {{0, "\"time\"", "\"12", true, false}, {0, "\"b\"", "\"y\"", true, true}}},
        {"array members are one level deeper than the array's key",
         R"({"d":[{"x":1},{"y":2}],"e":[]})",
         {{0, "\"d\"", "", false, false},
          {2, "\"x\"", "1", true, true},
          {2, "\"y\"", "2", true, true},
          {0, "\"e\"", "", false, false}}},
        {"blank after the colon starts a bare value",
         R"({"a": 1, "b": "x"})",
         {{0, "\"a\"", " 1", true, false}, {0, "\"b\"", "\"x\"", true, true}}},
        {"line breaks and indentation are not part of a value",
         "{\n  \"a\": 400\n  ,\"b\":\n    7,\"c\": \"x\"\n}",
         {{0, "\"a\"", " 400", true, false},
          {0, "\"b\"", "    7", true, false},
          {0, "\"c\"", "\"x\"", true, true}}},
        {"an empty object gives nothing", "{}", {}},
        {"an escaped quote is not understood",
         R"({"m":"a\"b","n":"c"})",
         {{0, "\"m\"", R"("a\"b")", true, false}, {0, "\"n\"", "\"c\"", true, true}}},
        {"a byte of 0x80 and above ends the scan",
         "{\"a\":\"x\",\"b\":\"\xC2\xA3 5\",\"c\":\"y\"}",
         {{0, "\"a\"", "\"x\"", true, false}}},
        {"a key at the very end is not emitted", R"({"a":1,"b)", {{0, "\"a\"", "1", true, false}}},
        {"an unterminated string is not emitted", R"({"a":"xyz)", {}},
        {"text without structure", "just words", {}},
        {"more closings than openings go below -1",
         R"(}}}"a":1,)",
         {{-4, "\"a\"", "1", true, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExactText text(c.text);
        EXPECT_EQ(Flatten(text), c.entries);
    }
}

TEST(JsonFlattener, HighByteStopsWritingToo) {
    const std::string tail = ",\"c\":{\"d\":1}}";
    const std::string reply = "{\"a\":\"x\",\"b\":\"\xC2\xA3\"" + tail;
    ExactText text(reply);
    Flatten(text);
    // The start index is the "\xC2" byte; it, "\xA3", the closing quote and the tail must be
    // unchanged, so nothing from the high byte on is written.
    EXPECT_EQ(text.bytes().substr(reply.size() - tail.size() - 3), "\xC2\xA3\"" + tail + '\0');
}

TEST(JsonFlattener, PenaltiesFixture) {
    ExactText text(ReadFixture("penalties.get.200.example-2.json"));
    const std::vector<Flat> entries = Flatten(text);
    ASSERT_FALSE(entries.empty());

    int max_level = 0;
    std::vector<std::string> charges;
    for (const Flat& e : entries) {
        max_level = std::max(max_level, e.level);
        // No byte below 0x20 may remain in a key or value, so the fixture's line breaks never
        // become part of one.
        for (char c : e.key + e.value) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << e.key;
        const std::string name(JsonEntryText(e.key));
        // Both charge reference keys are collected, in the order they appear.
        if (name == api::kChargeReferenceKey || name == api::kPenaltyChargeReferenceKey) {
            charges.emplace_back(JsonEntryText(e.value));
        }
    }
    EXPECT_EQ(max_level, 5);
    EXPECT_EQ(charges, (std::vector<std::string>{"XS198765432109", "XS212345678901",
                                                 "XP123456789012", "XP298765432109"}));

    // The first entries, as the penalty display shows them.
    EXPECT_EQ(entries[0], (Flat{0, "\"totalisations\"", "", false, false}));
    // Values of a pretty reply keep the blank after the colon, as in " 400".
    EXPECT_EQ(entries[1], (Flat{1, "\"lateSubmissionPenaltyTotalValue\"", " 400", true, false}));
    EXPECT_EQ(entries[4], (Flat{1, "\"latePaymentPenaltyEstimateTotal\"", " 30.68", true, true}));
    auto find = [&](const char* key) {
        for (const Flat& e : entries) {
            if (JsonEntryText(e.key) == key) return e;
        }
        // A missing key gives a default-constructed entry, which fails the comparisons below.
        return Flat{};
    };
    EXPECT_EQ(find("penaltyNumber").level, 3);
    EXPECT_EQ(find("lateSubmissionID"),
              (Flat{5, "\"lateSubmissionID\"", "\"1054600\"", true, false}));
    EXPECT_EQ(find("returnReceiptDate"),
              (Flat{5, "\"returnReceiptDate\"", "\"2023-11-13\"", true, true}));
    EXPECT_EQ(entries.back(),
              (Flat{3, "\"principalChargeLatestClearing\"", "\"2024-07-31\"", true, true}));
}

TEST(JsonFlattener, OtherFixtures) {
    ExactText none(ReadFixture("penalties.get.200.example-1.json"));
    // This fixture gives no entries at all.
    EXPECT_TRUE(Flatten(none).empty());

    ExactText detail(
        ReadFixture("financial-details_penaltyChargeReference.get.200.example-1.json"));
    const std::vector<Flat> entries = Flatten(detail);
    ASSERT_EQ(entries.size(), 29u);
    EXPECT_EQ(JsonEntryText(entries[6].key), "additionalReceivableTotalisations");
    EXPECT_FALSE(entries[6].has_value);
    EXPECT_EQ(entries[8], (Flat{2, "\"totalAccountAccruingInterest\"", " 12.1", true, true}));
    EXPECT_EQ(JsonEntryText(entries.back().key), "interestAccruingAmount");
    EXPECT_EQ(entries.back().level, 5);
}

TEST(JsonFlattener, SinkInterfaceAndEntryText) {
    struct Counter : orvane::JsonEntrySink {
        // The sink overload receives the same entries as the callable one; JsonEntryText strips
        // the quotes for the names.
        void Entry(const JsonFlatEntry& e) override { names.emplace_back(JsonEntryText(e.Key)); }
        std::vector<std::string> names;
    } sink;
    ExactText text(R"({"a":{"b":[1,2]},"c":3})");
    // The array of bare numbers [1,2] gives no entries, so only "a", "b" and "c" count.
    EXPECT_EQ(JsonFlattener(text.data(), sink), 3u);
    EXPECT_EQ(sink.names, (std::vector<std::string>{"a", "b", "c"}));
    // A null text gives zero entries.
    EXPECT_EQ(JsonFlattener(nullptr, sink), 0u);

    // The cases show JsonEntryText drops a leading quote and stops at the next quote or the end;
    // text not starting with a quote is returned as is.
    EXPECT_EQ(JsonEntryText("\"name\""), "name");
    EXPECT_EQ(JsonEntryText("\"12"), "12");
    EXPECT_EQ(JsonEntryText(" 400"), " 400");
    EXPECT_EQ(JsonEntryText("\"\""), "");
    EXPECT_EQ(JsonEntryText("\"a\"b\""), "a");
    EXPECT_EQ(JsonEntryText(""), "");
}

TEST(JsonFlattener, DeepNestingNeedsNoStack) {
    // 200000 levels could exhaust the call stack of a reader that recursed per level; passing
    // shows the levels are counted instead.
    const int depth = 200000;
    std::string deep;
    for (int i = 0; i < depth; ++i) deep += "{\"k\":";
    deep += "1";
    deep += std::string(depth, '}');
    ExactText text(deep);
    int deepest = -1;
    std::size_t closing = 0;
    JsonFlattener(text.data(), [&](const JsonFlatEntry& e) {
        deepest = std::max(deepest, static_cast<int>(e.Level));
        closing += e.Closes;
    });
    // The innermost "k" is at level depth - 1 and is the only entry with a value, so the only one
    // that closes.
    EXPECT_EQ(deepest, depth - 1);
    EXPECT_EQ(closing, 1u);

    ExactText brackets(std::string(depth, '[') + std::string(depth, ']'));
    // Brackets alone hold no keys, so nothing is emitted.
    EXPECT_EQ(JsonFlattener(brackets.data(), [](const JsonFlatEntry&) {}), 0u);
}

// ---------------------------------------------------------------------------------------------
// Hostile input for all three: every prefix of real replies, and random bytes.

void ScanAllWays(const std::string& input) {
    {
        // Every scanner gets a fresh copy, since the record scanner and the flattener write
        // terminators into their text.
        ExactText text(input, false);  // not even terminated
        JsonValueMatch match;
        for (const char* key : {"code", "message", "obligations", "}", "\""}) {
            // After a match the search goes on from its end offset, which must not pass the
            // input's end.
            if (ScanJsonValue(text.view(), 0, key, match)) {
                EXPECT_LE(match.EndOffset(), input.size());
                ScanJsonValue(text.view(), match.EndOffset(), key, match);
            }
        }
    }
    {
        ExactText text(input);
        RecordingSink sink(text, kLiabilityKinds);
        const JsonRecordScan scan = JsonRecordScanner(text.data(), nullptr, sink);
        // Every record the scan counts must have been ended exactly once.
        EXPECT_EQ(scan.Records, sink.ended);
    }
    for (const char* key : {"obligations", "liabilities", "details"}) {
        ExactText text(input);
        RecordingSink sink(text, kLiabilityKinds);
        JsonRecordScanner(text.data(), key, sink);
    }
    {
        ExactText text(input);
        Flatten(text);
    }
}

TEST(HostileInput, EveryPrefixOfRealReplies) {
    for (const char* name :
         {"obligations.get.200.example-1.json", "liabilities.get.200.example.json",
          "returns_periodKey.get.200.example-1.json", "penalties.get.200.example-2.json"}) {
        SCOPED_TRACE(name);
        std::string reply = ReadFixture(name);
        for (std::size_t length = 0; length <= reply.size(); ++length) {
            ScanAllWays(reply.substr(0, length));
            // Stops at the first failing prefix rather than repeating the failure for every longer
            // one.
            if (HasFailure()) return;
        }
        // The same compacted, so that values run straight into the next key.
        std::string compact;
        for (char c : reply) {
            // Removing spaces also removes those inside values, which still makes useful hostile
            // input.
            if (c != ' ' && c != '\n') compact += c;
        }
        // Only every third prefix of the compacted text is scanned.
        for (std::size_t length = 0; length <= compact.size(); length += 3) {
            ScanAllWays(compact.substr(0, length));
            if (HasFailure()) return;
        }
    }
}

TEST(HostileInput, RandomBytesFromAJsonAlphabet) {
    // A fixed seed gives the same 3000 inputs on every run, so a failure can be reproduced.
    std::mt19937 random(20260301);
    // The quote appears three times, making it three times as likely as other characters;
    // backslash, control bytes and bytes of 0x80 and above are included.
    const std::string alphabet = "{}[]:,\"\"\"  ab1.-+\n\t\\\x80\xff\x01";
    for (int round = 0; round < 3000; ++round) {
        // Lengths run from 0 to 63.
        std::string input(random() % 64, ' ');
        for (char& c : input) c = alphabet[random() % alphabet.size()];
        ScanAllWays(input);
        if (HasFailure()) {
            // The failing input is printed so it can be replayed as a case.
            ADD_FAILURE() << "input: " << ::testing::PrintToString(input);
            return;
        }
    }
}

}  // namespace
