// Reading HMRC's JSON replies without a JSON parser. Three small, lenient scanners work
// directly on the zero-terminated text of a reply:
//   ScanJsonValue     - find one key anywhere and take the value behind it;
//   JsonRecordScanner - walk the records of one array (or one flat object) pair by pair;
//   JsonFlattener     - turn a whole nested document into (level, key, value, closes) entries.
//
// Common rules. The scanners check no syntax and know no escapes. The text they see ends at its
// first zero byte or at its first byte of 0x80 and above (replies are read as 7-bit text), and
// nothing is ever read or written beyond that point, whatever the input. JsonRecordScanner and
// JsonFlattener write zero bytes into the text, so a reply can be scanned in place only once.
// None of them reports an error: malformed text gives fewer, partial or empty values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orvane {

// ---------------------------------------------------------------------------------------------
// ScanJsonValue

// Where ScanJsonValue found a key and its value; offsets count from the start of the text.
struct JsonValueMatch {
    std::size_t KeyOffset = 0;    // first letter of the key
    std::size_t ValueOffset = 0;  // first character of the value
    std::string_view Value;       // the value, a view into the text (not zero-terminated)

    // Offset just behind the value: where a search for a following key can start.
    std::size_t EndOffset() const { return ValueOffset + Value.size(); }
};

// Finds the first occurrence of key's letters (case-sensitive, anywhere: also inside a longer
// key or a value) at or after start, steps over the key, then over blanks, double quotes and
// colons, and takes the characters up to the next double quote, control character or byte of
// 0x80 and above. A quoted value comes without its quotes; a bare number keeps what follows it
// ("14400," in a compact reply). False, and match untouched, when the key does not occur, is
// empty, or start lies beyond the scanned text.
bool ScanJsonValue(std::string_view text, std::size_t start, std::string_view key,
                   JsonValueMatch& match);

// The same from the start of the text; value views into the text. value untouched when false.
bool ScanJsonValue(std::string_view text, std::string_view key, std::string_view& value);

// The same, copying the value into a fixed-size field (cut to fit, always terminated). The
// field is left as it was when the key does not occur.
bool ScanJsonValue(std::string_view text, std::string_view key, char* field, std::size_t size);

template <std::size_t N>
bool ScanJsonValue(std::string_view text, std::string_view key, char (&field)[N]) {
    return ScanJsonValue(text, key, field, N);
}

// ---------------------------------------------------------------------------------------------
// JsonRecordScanner

// How the value behind a key is read.
enum class JsonValueKind {
    Text,       // a quoted text: from the next double quote to the one after it
    Number,     // a run of digits, '+', '-' and '.' behind the colon (blanks allowed); any
                // other value (null, a text, true) leaves the key absent: not handed over
    Container,  // no value: the key opens an object whose members belong to the same record
};

// The caller's side of a record walk: which keys are numbers or containers, what to do with
// each pair, and where completed records go. Keys and values handed over are views into the
// scanned text whose data() is zero-terminated there, so they can go to C-text readers as they
// are. Every method may be left at its default except Pair.
class JsonRecordSink {
public:
    virtual ~JsonRecordSink() = default;

    // How the value of key is read (default: every value is a quoted text).
    virtual JsonValueKind KindOf(std::string_view key) {
        (void)key;
        return JsonValueKind::Text;
    }
    // A record begins: called before its first pair.
    virtual void StartRecord() {}
    // One pair of the current record. Container keys are not handed over.
    virtual void Pair(std::string_view key, std::string_view value) = 0;
    // The current record is complete (it had at least one pair).
    virtual void EndRecord() {}
    // The log line "<key> = <<value>>" of each pair, composed before the pair is handed over.
    virtual void Log(const char* line) { (void)line; }
};

// What a record walk found.
struct JsonRecordScan {
    bool KeyFound = false;  // the array key occurred (always true when none was asked for)
    int Records = 0;        // records handed to the sink
};

// Walks the records behind array_key (or, when array_key is null or empty, from the start of
// the text) and hands each pair and each completed record to sink. Records are the objects
// opened by "{"; a record ends at the "{" that opens the next one or at the "]" that closes the
// array, so nested objects read as part of their record. text must be zero-terminated and is
// written into (terminators behind keys and values). When array_key is missing, nothing is
// written and KeyFound is false; the caller decides what that means.
JsonRecordScan JsonRecordScanner(char* text, const char* array_key, JsonRecordSink& sink);

// Compares two keys, ignoring ASCII letter case unless exact_case is set.
bool JsonKeyEquals(std::string_view a, std::string_view b, bool exact_case = false);

// One entry of a per-key handling table for JsonRecordReader.
template <class Record>
struct JsonField {
    std::string_view Key;
    JsonValueKind Kind = JsonValueKind::Text;
    // Stores the value into the record; null for keys that are only logged (and containers).
    void (*Store)(Record& record, std::string_view value) = nullptr;
    bool ExactCase = false;  // compare the key case-sensitively
};

// A ready-made sink driven by a table of fields: each record starts as a copy of fresh (or, with
// fresh_each_record off, only the first one does and later records keep the values of the one
// before), pairs go to the first matching field, and each completed record goes to on_record.
// Keys without a field are passed over; every pair is logged through on_log when it is given.
template <class Record>
class JsonRecordReader final : public JsonRecordSink {
public:
    JsonRecordReader(std::span<const JsonField<Record>> fields, const Record& fresh,
                     std::function<void(const Record&)> on_record, bool fresh_each_record = true,
                     std::function<void(const char*)> on_log = {})
        : fields_(fields),
          fresh_(fresh),
          record_(fresh),
          on_record_(std::move(on_record)),
          on_log_(std::move(on_log)),
          fresh_each_record_(fresh_each_record) {}

    JsonValueKind KindOf(std::string_view key) override {
        const JsonField<Record>* field = Find(key);
        return field ? field->Kind : JsonValueKind::Text;
    }
    void StartRecord() override {
        if (fresh_each_record_ || !started_) record_ = fresh_;
        started_ = true;
    }
    void Pair(std::string_view key, std::string_view value) override {
        const JsonField<Record>* field = Find(key);
        if (field && field->Store) field->Store(record_, value);
    }
    void EndRecord() override {
        if (on_record_) on_record_(record_);
    }
    void Log(const char* line) override {
        if (on_log_) on_log_(line);
    }

    // The record being filled (after the walk: the last one).
    const Record& Current() const { return record_; }

private:
    const JsonField<Record>* Find(std::string_view key) const {
        for (const JsonField<Record>& field : fields_) {
            if (JsonKeyEquals(field.Key, key, field.ExactCase)) return &field;
        }
        return nullptr;
    }

    std::span<const JsonField<Record>> fields_;
    Record fresh_;
    Record record_;
    std::function<void(const Record&)> on_record_;
    std::function<void(const char*)> on_log_;
    bool fresh_each_record_;
    bool started_ = false;
};

// ---------------------------------------------------------------------------------------------
// JsonFlattener

// One element of a flattened document. Key and Value are the raw texts as they stand in the
// scanned text, each zero-terminated there: a key begins at its opening double quote (and keeps
// its closing one); a quoted value likewise, a bare value at the first character behind the
// colon (which may be a blank). A line break or tab ends a text, so pretty-printed replies give
// the same entries as compact ones apart from that blank. JsonEntryText gives the plain text a
// display or store wants.
struct JsonFlatEntry {
    std::int32_t Level = 0;  // the outermost object's members have level 0
    std::string_view Key;    // never empty
    std::string_view Value;  // empty when HasValue is false
    bool HasValue = false;   // false for a container (an object or array opened by the key)
    bool Closes = false;     // the element was ended by "}" or "]"
};

// Receives the entries of a flattened document, in document order.
class JsonEntrySink {
public:
    virtual ~JsonEntrySink() = default;
    virtual void Entry(const JsonFlatEntry& entry) = 0;
};

// Flattens text in one pass, without allocating: each key with what follows it up to the next
// "{", "[", "}", "]" or "," becomes an entry (a key cut off by the end of the text does not).
// These structural characters, and ":", count everywhere (also inside quotes) and are
// overwritten with zero bytes, so a quoted value holding a colon is cut there and the rest of
// the pair is lost. Levels start at -1 before the first "{" and follow the brackets. text must
// be zero-terminated. Returns the number of entries delivered. Logging each entry
// (LogElement(Level, Key, HasValue ? Value.data() : nullptr)) is the sink's part.
std::size_t JsonFlattener(char* text, JsonEntrySink& sink);

// The same with any callable taking const JsonFlatEntry&.
template <class Callback>
requires std::is_invocable_v<Callback&, const JsonFlatEntry&> std::size_t JsonFlattener(
    char* text, Callback&& callback) {
    struct Adapter final : JsonEntrySink {
        explicit Adapter(Callback& c) : callback(c) {}
        void Entry(const JsonFlatEntry& entry) override { callback(entry); }
        Callback& callback;
    } adapter(callback);
    return JsonFlattener(text, static_cast<JsonEntrySink&>(adapter));
}

// The plain text of a raw flattened key or value: one leading double quote dropped, then cut at
// the next double quote. This is how the penalty lists store names and values.
std::string_view JsonEntryText(std::string_view raw);

}  // namespace orvane
