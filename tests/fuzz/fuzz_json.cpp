// Fuzz target: the three reply scanners (ScanJsonValue in all its forms, JsonRecordScanner with
// record tables shaped like the obligations, liabilities, payments and return readers,
// JsonFlattener) and the storing of a flattened reply as penalty records. The input is a reply
// body; each scanner gets its own copy, as the writing scanners may scan a text only once.
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "hmrc/api_contract.h"
#include "hmrc/json_scan.h"
#include "hmrc/penalties.h"
#include "hmrc/period_reply.h"
#include "mox/date.h"
#include "mox/text.h"
#include "settings/periods.h"
#include "settings/settings.h"

using namespace orvane;
using orvane_fuzz::Expect;

namespace {

// A view handed out by a scanner must lie within the scanned text.
void ExpectInside(std::string_view part, const std::string& text, const char* what) {
    if (part.empty()) return;
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    Expect(part.data() >= begin && part.data() + part.size() <= end, what);
}

// ScanJsonValue's rules written out plainly: the text ends at its first zero byte or byte of 0x80
// and above; find the key, step over it and over blanks, double quotes and colons, and take what
// comes up to a double quote or a control character.
bool ModelScan(const std::string& input, std::string_view key, std::string* value) {
    std::size_t length = 0;
    while (length < input.size() && input[length] != 0 &&
           static_cast<unsigned char>(input[length]) < 0x80) {
        ++length;
    }
    const std::string text = input.substr(0, length);
    const std::size_t at = text.find(key);
    if (key.empty() || at == std::string::npos) return false;
    std::size_t p = at + key.size();
    while (p < text.size() && (text[p] == ' ' || text[p] == '"' || text[p] == ':')) ++p;
    std::size_t end = p;
    while (end < text.size() && text[end] != '"' && static_cast<unsigned char>(text[end]) >= 0x20) {
        ++end;
    }
    *value = text.substr(p, end - p);
    return true;
}

// JsonRecordScanner's rules written out plainly, over a copy in which every byte of 0x80 and
// above counts as the end: the records as lists of (key, value) pairs.
using Pairs = std::vector<std::pair<std::string, std::string>>;
std::vector<Pairs> ModelRecords(const std::string& input, const char* array,
                                JsonValueKind (*kind_of)(std::string_view)) {
    std::vector<Pairs> records;
    std::string t = input.substr(0, input.find('\0'));
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (static_cast<unsigned char>(t[i]) >= 0x80) {
            t.resize(i);
            break;
        }
    }
    const std::size_t n = t.size();  // position n is the end
    std::size_t p = 0;
    if (array != nullptr && *array != 0) {
        std::size_t at = t.find(array);
        if (at == std::string::npos) return records;
        p = at + std::strlen(array);
    }
    auto skip_to = [&](char c) {
        while (p < n && t[p] != c) ++p;
    };
    auto number_char = [](char c) {
        return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    skip_to('{');
    while (p < n && t[p] == '{') {
        Pairs pairs;
        for (;;) {
            skip_to('"');
            if (p >= n) break;
            const std::size_t key = ++p;
            skip_to('"');
            if (p >= n) break;
            std::string key_text = t.substr(key, p - key);
            ++p;
            const JsonValueKind kind = kind_of(key_text);
            if (kind == JsonValueKind::Container) continue;
            std::size_t value = p;
            bool present = true;
            if (kind == JsonValueKind::Number) {
                // A number stands right behind the colon and blanks; anything else is absent,
                // and a text is stepped over whole.
                while (p < n && t[p] != 0 && std::strchr(" \t\r\n:", t[p]) != nullptr) ++p;
                value = p;
                while (p < n && number_char(t[p])) ++p;
                present = p > value;
                if (!present && p < n && t[p] == '"') {
                    ++p;
                    skip_to('"');
                    if (p < n) ++p;
                }
            } else {
                skip_to('"');
                if (p < n) ++p;
                value = p;
                skip_to('"');
            }
            if (present) {
                std::string value_text = t.substr(value, p - value);
                if (p < n) t[p++] = '\0';
                pairs.emplace_back(std::move(key_text), std::move(value_text));
            }
            while (p < n && t[p] != '"' && t[p] != '{' && t[p] != ']') ++p;
            if (p >= n || t[p] != '"') break;
        }
        if (!pairs.empty()) records.push_back(std::move(pairs));
    }
    return records;
}

JsonValueKind LiabilityKind(std::string_view key) {
    if (JsonKeyEquals(key, "taxPeriod")) return JsonValueKind::Container;
    if (JsonKeyEquals(key, "originalAmount") || JsonKeyEquals(key, "outstandingAmount")) {
        return JsonValueKind::Number;
    }
    return JsonValueKind::Text;
}

// Collects what the scanner hands over, to compare with the model.
struct CollectingSink final : JsonRecordSink {
    std::vector<Pairs> records;
    Pairs current;
    JsonValueKind KindOf(std::string_view key) override { return LiabilityKind(key); }
    void StartRecord() override { current.clear(); }
    void Pair(std::string_view key, std::string_view value) override {
        current.emplace_back(std::string(key), std::string(value));
    }
    void EndRecord() override { records.push_back(current); }
};

double ReplyAmount(std::string_view value) { return ParseAmount(value.data()); }

// The filed-return reader: every box a number, the period key a text.
struct ReturnSink final : JsonRecordSink {
    VatReturnValues values;
    JsonValueKind KindOf(std::string_view key) override {
        return key == "periodKey" ? JsonValueKind::Text : JsonValueKind::Number;
    }
    void Pair(std::string_view key, std::string_view value) override {
        Expect(value.data()[value.size()] == '\0', "a record value is not terminated");
        Expect(key.data()[key.size()] == '\0', "a record key is not terminated");
        if (key.size() > 3 && key.substr(0, 3) == "vat") values.Value[5] = ReplyAmount(value);
        if (key.size() > 5 && key.substr(0, 5) == "total") values.Value[10] = ReplyAmount(value);
    }
};

// One reply read as the download reads it, then every record into the period history and
// through its settings-file line.
void ScanPeriods(const std::string& input, PeriodReplyKind kind, Settings& s) {
    std::string text = input;
    std::vector<VatPeriod> records;
    const JsonRecordScan scan = ReadPeriodReply(text.data(), kind, records);
    Expect(scan.Records == static_cast<int>(records.size()), "record count differs");
    Expect(text.size() == input.size(), "the scanner changed the text's length");
    for (VatPeriod& record : records) {
        AddPeriod(record, s);
        std::string line = FormatPeriodLine(record);
        VatPeriod back;
        ReadPeriodLine(line, back);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvane_fuzz::ScratchFolder();
    const std::string input = orvane_fuzz::AsText(data, size);

    // ScanJsonValue: the keys the client looks for, from the start and chained as the error
    // reader does.
    static const char* const kKeys[] = {hmrc_api::kAccessTokenKey,
                                        hmrc_api::kScopeKey,
                                        hmrc_api::kExpiresInKey,
                                        hmrc_api::kRefreshTokenKey,
                                        "code",
                                        "message",
                                        "error_description",
                                        "errors",
                                        "processingDate",
                                        "formBundleNumber",
                                        "\"",
                                        ":"};
    for (const char* key : kKeys) {
        std::string_view value;
        std::string model;
        const bool found = ScanJsonValue(input, key, value);
        Expect(found == ModelScan(input, key, &model) && (!found || value == model),
               "ScanJsonValue differs from its rules");
        if (found) {
            ExpectInside(value, input, "ScanJsonValue value outside the text");
            for (char c : value) {
                Expect(c != '"' && static_cast<unsigned char>(c) >= 0x20 &&
                           static_cast<unsigned char>(c) < 0x80,
                       "ScanJsonValue value holds a stopping byte");
            }
        }
        char field[24] = {'x'};
        if (ScanJsonValue(input, key, field)) {
            Expect(std::memchr(field, 0, sizeof field) != nullptr, "field not terminated");
        } else {
            Expect(field[0] == 'x', "field changed although the key is missing");
        }
    }
    std::size_t start = 0;
    for (int round = 0; round < 64; ++round) {
        JsonValueMatch match;
        if (!ScanJsonValue(input, start, "code", match)) break;
        Expect(match.KeyOffset >= start && match.EndOffset() <= input.size() &&
                   match.ValueOffset <= match.EndOffset(),
               "ScanJsonValue offsets out of order");
        ExpectInside(match.Value, input, "chained value outside the text");
        start = match.EndOffset();
        JsonValueMatch message;
        ScanJsonValue(input, start, "message", message);
    }
    JsonValueMatch beyond;
    Expect(!ScanJsonValue(input, input.size() + 1, "a", beyond), "found beyond the text");

    // JsonRecordScanner with the download tables and the return reader.
    Settings s;
    ScanPeriods(input, PeriodReplyKind::Obligations, s);
    ScanPeriods(input, PeriodReplyKind::Liabilities, s);
    ScanPeriods(input, PeriodReplyKind::Payments, s);
    for (const char* array : {"liabilities", static_cast<const char*>(nullptr)}) {
        std::string text = input;
        CollectingSink sink;
        JsonRecordScanner(text.data(), array, sink);
        Expect(sink.records == ModelRecords(input, array, LiabilityKind),
               "JsonRecordScanner differs from its rules");
    }
    {
        std::string text = input;
        ReturnSink sink;
        JsonRecordScanner(text.data(), nullptr, sink);
    }

    // JsonFlattener on its own: every entry lies within the text and has a key.
    {
        std::string text = input;
        std::size_t seen = 0;
        std::size_t count = JsonFlattener(text.data(), [&](const JsonFlatEntry& entry) {
            ++seen;
            Expect(!entry.Key.empty(), "flattened entry without a key");
            ExpectInside(entry.Key, text, "flattened key outside the text");
            ExpectInside(entry.Value, text, "flattened value outside the text");
            Expect(entry.HasValue || entry.Value.empty(), "a container with a value");
            std::string_view plain = JsonEntryText(entry.Key);
            Expect(plain.find('"') == std::string_view::npos, "entry text keeps a quote");
        });
        Expect(count == seen, "flattener count differs");
    }

    // The penalty lists as the downloads store them, and their settings-file lines.
    {
        std::string text = input;
        StorePenaltiesReply(text.data(), s);
        std::string detail = input;
        StorePenaltyDetailsReply(detail.data(), s);
        for (const PenaltyRecord* r = s.Penalties; r != nullptr; r = r->Next) {
            Expect(r->Level <= s.PenaltyMaxLevel, "penalty level above the maximum");
            PenaltyLine line;
            bool read = ReadPenaltyLine(FormatPenaltyLine(*r), line);
            Expect(read, "a penalty line does not read back");
            Expect(line.level == r->Level, "penalty level lost in its line");
        }
        int markers = 0;
        for (const VatPeriod* p = s.Periods; p != nullptr; p = p->Next) markers += p->Kind == '1';
        Expect(markers == 1, "not exactly one penalties marker");
    }
    return 0;
}
