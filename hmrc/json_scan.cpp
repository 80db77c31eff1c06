// The three reply scanners. Each one stops at the first zero byte or byte of 0x80 and above and
// never steps over the byte that stopped it, so no input can take it past the text's end.
#include "hmrc/json_scan.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "mox/text.h"

namespace orvane {

namespace {

// The end of the 7-bit text: a zero byte or any byte of 0x80 and above.
inline bool IsEnd(char c) { return c == 0 || static_cast<unsigned char>(c) >= 0x80; }

// Length of the part of text a scanner may look at.
std::size_t ScannableLength(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (IsEnd(text[i])) return i;
    }
    return text.size();
}

// Advances to the first c, or to the byte that ends the text.
inline char* SkipTo(char* p, char c) {
    while (!IsEnd(*p) && *p != c) ++p;
    return p;
}

// The blanks JSON allows between tokens.
inline bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

inline bool IsNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Ends a key or value at p and returns where the scan goes on. Any character but the text's
// end is overwritten and stepped over. A zero byte already terminates; a byte of 0x80 and
// above is overwritten so that the value before it is terminated too. Neither is stepped over,
// so the scan ends there.
inline char* TerminateAt(char* p) {
    if (*p == 0) return p;
    const bool text_ends = IsEnd(*p);
    *p = 0;
    return text_ends ? p : p + 1;
}

// Byte classes of the flattener, looked up once per byte.
enum ByteClass : unsigned char { kPlain, kEnd, kControl, kOpen, kClose, kColon, kComma, kQuote };

struct ByteClasses {
    unsigned char of[256];
    constexpr ByteClasses() : of() {
        for (int c = 0; c < 256; ++c) {
            of[c] = (c == 0 || c >= 0x80) ? kEnd : (c < 0x20 ? kControl : kPlain);
        }
        of[static_cast<unsigned char>('{')] = kOpen;
        of[static_cast<unsigned char>('[')] = kOpen;
        of[static_cast<unsigned char>('}')] = kClose;
        of[static_cast<unsigned char>(']')] = kClose;
        of[static_cast<unsigned char>(':')] = kColon;
        of[static_cast<unsigned char>(',')] = kComma;
        of[static_cast<unsigned char>('"')] = kQuote;
    }
};
constexpr ByteClasses kByteClasses;

inline unsigned char ClassOf(char c) { return kByteClasses.of[static_cast<unsigned char>(c)]; }

inline bool OnlyBlanks(const char* from, const char* to) {
    for (; from < to; ++from) {
        if (*from != ' ') return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ScanJsonValue

bool ScanJsonValue(std::string_view text, std::size_t start, std::string_view key,
                   JsonValueMatch& match) {
    if (key.empty()) return false;
    text = text.substr(0, ScannableLength(text));
    if (start > text.size()) return false;
    const std::size_t at = text.find(key, start);
    if (at == std::string_view::npos) return false;

    std::size_t p = at + key.size();
    while (p < text.size() && (text[p] == ' ' || text[p] == '"' || text[p] == ':')) ++p;
    const std::size_t value = p;
    // Bytes of 0x80 and above are already cut off, so a control character or a quote ends it.
    while (p < text.size() && text[p] != '"' && static_cast<unsigned char>(text[p]) >= 0x20) ++p;

    match.KeyOffset = at;
    match.ValueOffset = value;
    match.Value = text.substr(value, p - value);
    return true;
}

bool ScanJsonValue(std::string_view text, std::string_view key, std::string_view& value) {
    JsonValueMatch match;
    if (!ScanJsonValue(text, 0, key, match)) return false;
    value = match.Value;
    return true;
}

bool ScanJsonValue(std::string_view text, std::string_view key, char* field, std::size_t size) {
    std::string_view value;
    if (!ScanJsonValue(text, key, value)) return false;
    mox_text_copy(field, size, value);
    return true;
}

// ---------------------------------------------------------------------------------------------
// JsonRecordScanner

bool JsonKeyEquals(std::string_view a, std::string_view b, bool exact_case) {
    if (a.size() != b.size()) return false;
    if (exact_case) return a == b;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

JsonRecordScan JsonRecordScanner(char* text, const char* array_key, JsonRecordSink& sink) {
    JsonRecordScan result;
    const bool keyed = array_key != nullptr && *array_key != 0;
    if (text == nullptr) {
        result.KeyFound = !keyed;
        return result;
    }

    char* p = text;
    if (keyed) {
        const std::string_view scannable(text, ScannableLength(text));
        const std::size_t at = scannable.find(array_key);
        if (at == std::string_view::npos) return result;
        p = text + at + std::strlen(array_key);
    }
    result.KeyFound = true;

    p = SkipTo(p, '{');
    char line[512];
    while (*p == '{') {
        bool started = false;
        for (;;) {
            // The key: between the next two double quotes.
            p = SkipTo(p, '"');
            if (*p != '"') break;
            char* key = ++p;
            p = SkipTo(p, '"');
            if (*p != '"') break;  // cut off inside the key: no pair
            *p++ = 0;
            const std::string_view key_text(key, static_cast<std::size_t>(p - 1 - key));

            const JsonValueKind kind = sink.KindOf(key_text);
            if (kind == JsonValueKind::Container) continue;

            // The value; one cut off by the end of the text is kept as far as it goes.
            char* value = nullptr;
            if (kind == JsonValueKind::Number) {
                // Only the colon and blanks may stand between key and number. A value that is
                // no number (null, a text, true) leaves the key absent: searching on for a
                // digit would take one from the next key's value.
                while (IsJsonBlank(*p) || *p == ':') ++p;
                if (IsNumberChar(*p)) {
                    value = p;
                    while (IsNumberChar(*p)) ++p;
                } else if (*p == '"') {
                    // Stepped over whole, so that its closing quote opens no key.
                    p = SkipTo(p + 1, '"');
                    if (*p == '"') ++p;
                }
            } else {
                p = SkipTo(p, '"');
                if (*p == '"') ++p;
                value = p;
                p = SkipTo(p, '"');
            }
            if (value != nullptr) {
                const std::string_view value_text(value, static_cast<std::size_t>(p - value));
                p = TerminateAt(p);
                if (!started) {
                    sink.StartRecord();
                    started = true;
                }
                std::snprintf(line, sizeof line, "%s = <%s>", key, value);
                sink.Log(line);
                sink.Pair(key_text, value_text);
            }

            // Another pair of this record follows when a double quote comes before the "{" of
            // the next record, the "]" of the array's end, or the end of the text.
            while (!IsEnd(*p) && *p != '"' && *p != '{' && *p != ']') ++p;
            if (*p != '"') break;
        }
        if (started) {
            sink.EndRecord();
            ++result.Records;
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// JsonFlattener

std::size_t JsonFlattener(char* text, JsonEntrySink& sink) {
    if (text == nullptr) return 0;

    char* key = nullptr;
    char* key_end = nullptr;
    char* value = nullptr;
    char* value_end = nullptr;
    bool in_quotes = false;
    bool after_colon = false;
    std::int32_t depth = -1;
    std::size_t count = 0;

    // A terminator was written at p: it ends the key and the value if they are still open.
    auto close_texts = [&](char* p) {
        if (key != nullptr && key_end == nullptr) key_end = p;
        if (value != nullptr && value_end == nullptr) value_end = p;
    };
    auto emit = [&](char* p, bool closes) {
        if (key == nullptr) return;
        close_texts(p);
        JsonFlatEntry entry;
        entry.Level = depth;
        entry.Key = std::string_view(key, static_cast<std::size_t>(key_end - key));
        if (value != nullptr) {
            entry.Value = std::string_view(value, static_cast<std::size_t>(value_end - value));
            entry.HasValue = true;
        }
        entry.Closes = closes;
        sink.Entry(entry);
        ++count;
    };
    auto reset = [&] {
        key = key_end = value = value_end = nullptr;
        in_quotes = after_colon = false;
    };

    for (char* p = text;; ++p) {
        switch (ClassOf(*p)) {
            case kPlain:
                if (value == nullptr && after_colon) {
                    value = p;
                    value_end = nullptr;
                }
                // Nothing else can happen before the next special byte: skip the run.
                while (ClassOf(p[1]) == kPlain) ++p;
                break;
            case kEnd:
                return count;
            case kControl:
                // Line breaks and tabs of a pretty-printed reply are not part of a text: they
                // would break the log line and the stored penalty line. So they end an open key
                // or value and never start one.
                if ((key != nullptr && key_end == nullptr) ||
                    (value != nullptr && value_end == nullptr)) {
                    *p = 0;
                    close_texts(p);
                }
                break;
            case kOpen:
                *p = 0;
                // A container has no value, also when a blank stands between ":" and "{".
                if (value != nullptr && value_end == nullptr && OnlyBlanks(value, p)) {
                    value = nullptr;
                }
                emit(p, false);
                if (depth < INT32_MAX) ++depth;
                reset();
                break;
            case kClose:
                *p = 0;
                emit(p, true);
                if (depth > INT32_MIN) --depth;
                reset();
                break;
            case kColon:
                *p = 0;
                close_texts(p);
                after_colon = true;
                in_quotes = false;
                break;
            case kComma:
                *p = 0;
                emit(p, false);
                reset();
                break;
            case kQuote:
                if (in_quotes) {
                    in_quotes = false;
                } else {
                    if (key == nullptr) {
                        key = p;
                        key_end = nullptr;
                    } else if (value == nullptr || (value_end == nullptr && OnlyBlanks(value, p))) {
                        // The blank of ": " does not keep a quoted value from starting at
                        // its quote. A value already under way (or cut by a colon) stays.
                        value = p;
                        value_end = nullptr;
                    }
                    in_quotes = true;
                }
                break;
        }
    }
}

std::string_view JsonEntryText(std::string_view raw) {
    if (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
    const std::size_t quote = raw.find('"');
    return quote == std::string_view::npos ? raw : raw.substr(0, quote);
}

}  // namespace orvane
