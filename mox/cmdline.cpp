// The command-line parser. One context per process; it is used during start-up on one thread
// and takes no locks.
#include "mox/cmdline.h"

#include <fcntl.h>

#include <atomic>
#include <cstring>

#include "mox/error.h"
#include "mox/mem.h"
#include "mox/text.h"
#include "mox/trace.h"

namespace {

// Outside quotes, a '/' that follows a non-blank gets a blank put in front of it. This makes
// "/a/b" normalise to "/a /b", so each qualifier becomes its own word.
constexpr char kQualifierChar = '/';
constexpr char kCommentChar = '#';
constexpr char kEndChar = '@';

// The command context: the payload of one "cmds1" block, taken on first use, never released.
struct CmdContext {
    int64_t length;
    char text[MOX_CMD_TEXT_SIZE];        // as given
    char normalised[MOX_CMD_TEXT_SIZE];  // after the initial parse
    char words[MOX_CMD_TEXT_SIZE];       // the normalised text cut into words
    // Filled by the secondary parse with pointers into words, one per positional word in order.
    // Words past the tenth are not kept.
    char* params[MOX_CMD_MAX_PARAMS];    // into words; null when absent
    // Set to 1 for a position when mox_cmd_get_param finds that parameter. Cleared by each
    // secondary parse.
    uint8_t retrieved[MOX_CMD_MAX_PARAMS];
    uint8_t text_set;
    std::intptr_t user_data;
};
static_assert(sizeof(CmdContext) <= 6352);

// One qualifier of the text: the payload of a "cmds2" block.
struct QualifierRecord {
    char* word;             // its '/' in the words
    char* value;            // the next value to hand out; null when none or used up
    QualifierRecord* next;  // towards the left of the text
    // Example: in "copy a b /x", params is 3 when the qualifier is met, so position is 2. In "copy
    // /x" and in "/x copy" it is 0.
    int32_t position;       // index of the last parameter before it, 0 when none
    int16_t id;             // from the table, -1 when unmatched
    uint8_t negated;
    uint8_t retrieved;
    uint8_t list;  // the value was given in parentheses
};
static_assert(sizeof(QualifierRecord) <= 48);

CmdContext* context = nullptr;
// Each new record is pushed at the head, so a walk from here meets the rightmost qualifier first.
// The whole list is freed at the start of the next secondary parse.
QualifierRecord* qualifiers = nullptr;  // rightmost first
// Stays 0 until mox_console_check has a non-zero answer to keep.
std::atomic<int> console_answer{0};

// Allocates the context from the cmds1 heap on the first call and keeps it for the rest of the
// process. The writers go through here, while mox_cmd_normalised and mox_cmd_get_param test
// context for null instead.
CmdContext* get_context() {
    if (context == nullptr) {
        void* payload = nullptr;
        mox_heap_malloc(&mox_heap_cmds1, &payload);
        context = static_cast<CmdContext*>(payload);
    }
    return context;
}

// Every control character, the blank, DEL and every byte above 127 count as white space. So 8-bit
// characters outside quotes are squeezed like blanks.
bool is_white(unsigned char c) { return c <= ' ' || c >= 127; }
bool is_quote(char c) { return c == '"' || c == '\''; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_control(char c) { return static_cast<unsigned char>(c) < ' '; }

// Writes into the normalised text, dropping what would not fit.
class Output {
public:
    // Terminating at once makes an empty parse leave an empty string, not the previous contents.
    explicit Output(char* buffer) : buffer_(buffer) { buffer_[0] = '\0'; }
    void put(char c) {
        // At most MOX_CMD_TEXT_SIZE - 1 characters are kept, and the terminator is rewritten on
        // every call, including dropped ones.
        if (length_ < MOX_CMD_TEXT_SIZE - 1) buffer_[length_++] = c;
        buffer_[length_] = '\0';
    }
    void put_rest(const char* text) {
        while (*text != '\0') put(*text++);
    }
    void unput_blank() {
        if (length_ > 0 && buffer_[length_ - 1] == ' ') buffer_[--length_] = '\0';
    }
    bool empty() const { return length_ == 0; }

private:
    char* buffer_;
    int length_ = 0;
};

// Fills buffer[0..size] with zeros and copies at most size characters of text into it.
void fill(char* buffer, std::size_t size, const char* text) {
    // Zeroing indices 0 to size is why every caller's buffer needs size + 1 bytes.
    std::memset(buffer, 0, size + 1);
    mox_text_copy(buffer, size + 1, text);
}

// True when entry starts with the first length characters of name, ignoring case. Entry may go on
// beyond them, which is how abbreviations match. An entry shorter than name fails at its
// terminator.
bool names_match(const char* name, std::size_t length, const char* entry) {
    for (std::size_t i = 0; i < length; ++i) {
        if (entry[i] == '\0' || lower(entry[i]) != lower(name[i])) return false;
    }
    return true;
}

enum class Match { kNone, kFound, kAmbiguous };

// Finds the table entry that name (of length characters) names: a whole name wins at once;
// otherwise the first abbreviation, unless another entry with another id shares it.
Match find_qualifier(const MoxQualifierEntry* table, const char* name, std::size_t length,
                     bool negatable_only, int16_t* id) {
    const MoxQualifierEntry* candidate = nullptr;
    bool ambiguous = false;
    // The table ends at the first entry whose id is 0 or less.
    for (const MoxQualifierEntry* e = table; e->id > 0; ++e) {
        if (negatable_only && !e->negatable) continue;
        if (e->name == nullptr || !names_match(name, length, e->name)) continue;
        // The entry ends right after the matched characters, so name is the whole entry name. A
        // whole name wins even over an earlier abbreviation candidate.
        if (e->name[length] == '\0') {
            *id = e->id;
            return Match::kFound;
        }
        // Only an entry with a different id makes an abbreviation ambiguous, so names sharing one
        // id act as aliases. Example: with list (1) and log (2), "l" is ambiguous and "li" finds
        // 1.
        if (candidate == nullptr) {
            candidate = e;
        } else if (e->id != candidate->id) {
            ambiguous = true;
        }
    }
    if (ambiguous) return Match::kAmbiguous;
    if (candidate == nullptr) return Match::kNone;
    *id = candidate->id;
    return Match::kFound;
}

// Hands out the next value of a list: moves past the separator after an element. A ')' ends
// the list, so text after it is never read as another element.
char* after_separator(char* p) {
    while (*p == ' ') ++p;
    // Called just past the closing quote of a list element. Blanks are skipped and ')' means the
    // list is done. Any other printable character is taken as the separator and stepped over.
    if (*p == ')') return nullptr;
    // At the end of the word p stays on the terminator, which the next mox_cmd_get_qualifier call
    // reads as a used-up list.
    if (*p != '\0' && !is_control(*p)) ++p;
    return p;
}

}  // namespace

// Empties the normalised text and the words so neither shows the previous command. The params and
// the qualifier list are rebuilt only by the next secondary parse.
void mox_cmd_set_text(const char* text, std::intptr_t user_data) {
    CmdContext* cmd = get_context();
    cmd->length = static_cast<int64_t>(mox_text_copy(cmd->text, text));
    cmd->user_data = user_data;
    cmd->normalised[0] = '\0';
    cmd->words[0] = '\0';
    cmd->text_set = 1;
}

// One pass with two pieces of state: quote, the open quote character, and previous, the last
// character written outside quotes, which decides whether a blank is kept. Example: "COPY
// A<tab>B" becomes "copy a b".
void mox_cmd_initial_parse() {
    CmdContext* cmd = get_context();
    mox_trace_if(mox_trace_switches.Cmds, MOX_CAT_CMDS, "... initial parse");
    Output out(cmd->normalised);
    char quote = '\0';
    char previous = ' ';
    for (const char* p = cmd->text; *p != '\0'; ++p) {
        char c = *p;
        // Inside quotes every character is copied as it is, case and blanks included, until the
        // same quote character comes again. A quote of the other kind does not close it.
        if (quote != '\0') {
            out.put(c);
            if (c == quote) quote = '\0';
            continue;
        }
        if (is_white(static_cast<unsigned char>(c))) {
            // Line breaks vanish rather than becoming a blank, so the text on each side of one
            // runs together.
            if (c == '\r' || c == '\n') continue;
            // A blank at the start, after another blank, or after '=', ',' or '(' is dropped.
            if (previous == ' ' || previous == '=' || previous == ',' || previous == '(') continue;
            out.put(' ');
            previous = ' ';
            continue;
        }
        // No blank before ')', ',' or '=', so "/a = (1 , 2)" reads as "/a=(1,2)".
        if (previous == ' ' && (c == ')' || c == ',' || c == '=')) out.unput_blank();
        // '@' and everything after it are copied verbatim, neither lower-cased nor squeezed, and
        // the parse ends.
        if (c == kEndChar) {
            out.put_rest(p);
            return;
        }
        // A '#' ends the parse. The comment is kept only when nothing came before it, so a line
        // holding only a comment normalises to that comment.
        if (c == kCommentChar) {
            if (out.empty()) out.put_rest(p);
            return;
        }
        if (is_quote(c)) {
            quote = c;
        } else if (c == kQualifierChar && previous != ' ') {
            out.put(' ');
        }
        // previous gets the lower-cased character, so later tests compare against what was
        // written.
        c = lower(c);
        out.put(c);
        previous = c;
    }
}

// Does not allocate; before any set or parse it answers an empty string.
const char* mox_cmd_normalised() { return context != nullptr ? context->normalised : ""; }

// Cuts words in place: each blank that ends a word outside quotes becomes a terminator. So params
// and the records' word pointers all point into words and stay valid until the next secondary
// parse.
void mox_cmd_secondary_parse() {
    CmdContext* cmd = get_context();
    mox_trace_if(mox_trace_switches.Cmds, MOX_CAT_CMDS, "... 2ndary parse");
    while (qualifiers != nullptr) {
        QualifierRecord* next = qualifiers->next;
        mox_heap_free(mox_block_of(qualifiers));
        qualifiers = next;
    }
    std::memset(cmd->params, 0, sizeof cmd->params);
    std::memset(cmd->retrieved, 0, sizeof cmd->retrieved);
    // The whole buffer is copied and its last byte forced to a terminator, so words ends within
    // the buffer whatever normalised holds.
    std::memcpy(cmd->words, cmd->normalised, sizeof cmd->words);
    cmd->words[MOX_CMD_TEXT_SIZE - 1] = '\0';

    char quote = '\0';
    char previous = ' ';
    bool in_param = false;
    int params = 0;
    for (char* p = cmd->words; *p != '\0'; ++p) {
        char c = *p;
        // Blanks inside quotes never end a word. For a parameter the closing quote is overwritten
        // with a terminator, so the parameter excludes both quotes. In a qualifier word the quotes
        // stay, and mox_cmd_get_qualifier strips them.
        if (quote != '\0') {
            if (c == quote) {
                quote = '\0';
                if (in_param) *p = '\0';
            }
            continue;
        }
        // A non-blank previous means we are inside a word. The word runs on, through any quoted
        // part, until a blank.
        if (previous != ' ') {
            if (c == ' ') {
                *p = '\0';
                previous = ' ';
            } else {
                if (is_quote(c)) quote = c;
                previous = c;
            }
            continue;
        }
        if (c == ' ') continue;
        // A word starting with '/' is a qualifier. Its record holds id -1 until
        // mox_cmd_match_qualifiers runs.
        if (c == kQualifierChar) {
            void* payload = nullptr;
            mox_heap_malloc(&mox_heap_cmds2, &payload);
            auto* record = static_cast<QualifierRecord*>(payload);
            record->word = p;
            record->position = params > 0 ? params - 1 : 0;
            record->id = -1;
            record->next = qualifiers;
            qualifiers = record;
            in_param = false;
        } else {
            in_param = true;
            char* start = p;
            if (is_quote(c)) {
                quote = c;
                ++start;
            }
            // Words past MOX_CMD_MAX_PARAMS are cut like the others but not recorded.
            if (params < MOX_CMD_MAX_PARAMS) cmd->params[params++] = start;
        }
        previous = c;
    }
}

// A position out of range, or no context yet, counts as absent. With a null buffer the call only
// tests existence, though it still marks a found parameter retrieved.
bool mox_cmd_get_param(int position, std::size_t size, char* buffer, const char* default_text) {
    const char* param = nullptr;
    if (context != nullptr && position >= 0 && position < MOX_CMD_MAX_PARAMS) {
        param = context->params[position];
        if (param != nullptr) context->retrieved[position] = 1;
    }
    if (buffer == nullptr) return param != nullptr;
    // A present but empty parameter, such as a quoted "", also takes default_text, yet the call
    // still returns true.
    const char* text = param != nullptr && *param != '\0' ? param : default_text;
    fill(buffer, size, text);
    return param != nullptr;
}

bool mox_cmd_get_param_upper(int position, std::size_t size, char* buffer,
                             const char* default_text) {
    bool found = mox_cmd_get_param(position, size, buffer, default_text);
    if (buffer != nullptr) {
        // Upper-cases at most size characters, stopping at the terminator, so default_text is
        // upper-cased too when it was used.
        for (std::size_t i = 0; i < size && buffer[i] != '\0'; ++i) buffer[i] = upper(buffer[i]);
    }
    return found;
}

// Rematches every record from scratch, so it may be called again with another table. The value
// starts just after the first '=', with a '(' skipped and the list flagged; quotes and the closing
// ')' stay for mox_cmd_get_qualifier.
int mox_cmd_match_qualifiers(const MoxQualifierEntry* table) {
    int result = MOX_OK;
    for (QualifierRecord* record = qualifiers; record != nullptr; record = record->next) {
        char* name = record->word + 1;
        std::size_t length = std::strcspn(name, "=");
        record->id = -1;
        record->negated = 0;
        record->list = 0;
        record->value = nullptr;
        if (name[length] == '=') {
            char* value = name + length + 1;
            if (*value == '(') {
                record->list = 1;
                ++value;
            }
            record->value = value;
        }
        // A bare slash names nothing; it must not match every entry as an abbreviation.
        Match match = Match::kNone;
        if (table != nullptr && length > 0) {
            match = find_qualifier(table, name, length, false, &record->id);
            // The "no" prefix is tried only when the plain name matches nothing, and only against
            // negatable entries. So with log (1, negatable), "/nolog" gives id 1 negated, while
            // "/no" alone is never a negation.
            if (match == Match::kNone && length > 2 && name[0] == 'n' && name[1] == 'o') {
                match = find_qualifier(table, name + 2, length - 2, true, &record->id);
                if (match == Match::kFound) record->negated = 1;
            }
        }
        // The list runs right to left, so when several qualifiers fail, the code returned is that
        // of the leftmost one.
        if (match == Match::kAmbiguous) {
            record->id = -1;
            result = MOX_ERR_AMBIGUOUS_COMMAND;
        } else if (match == Match::kNone) {
            record->id = -1;
            result = MOX_ERR_NO_SUCH_COMMAND;
        }
    }
    return result;
}

// Zero-fills size + 1 bytes first, so a false or value-less return leaves an empty string. The
// walk stops at the rightmost qualifier with the id; any further left with the same id are never
// read.
bool mox_cmd_get_qualifier(int id, std::size_t size, char* buffer, bool* negated) {
    if (buffer != nullptr) std::memset(buffer, 0, size + 1);
    if (negated != nullptr) *negated = false;
    if (id <= 0) return false;
    QualifierRecord* record = qualifiers;
    while (record != nullptr && record->id != id) record = record->next;
    if (record == nullptr) return false;
    record->retrieved = 1;
    if (negated != nullptr) *negated = record->negated != 0;

    char* value = record->value;
    // A qualifier without a value, or whose single value was taken, still returns true. A list
    // returns false once its elements are used up.
    if (value == nullptr || *value == '\0') return !record->list;

    std::size_t copied = 0;
    // Characters beyond size are skipped, not written, so a long value is cut to size characters
    // while value still moves to its end.
    auto take = [&](char c) {
        if (buffer != nullptr && copied < size) buffer[copied] = c;
        ++copied;
    };
    // Quotes are stripped. Copying stops at the closing quote or at the word's terminator, which
    // is_control also catches.
    if (is_quote(*value)) {
        char quote = *value++;
        while (*value != quote && !is_control(*value)) take(*value++);
        if (*value == quote) ++value;
        record->value = record->list ? after_separator(value) : nullptr;
    } else if (record->list) {
        while (*value != ',' && *value != ')' && !is_control(*value)) take(*value++);
        // Example: for "/a=(1,2)" the value is "1,2)". The first call gives "1" and leaves "2)",
        // the second gives "2" and sets null at ')', and the third returns false.
        if (*value == ',') {
            record->value = value + 1;
        } else if (*value == ')') {
            record->value = nullptr;
        } else {
            // The word ended without ')': value rests on the terminator, and the next call returns
            // false.
            record->value = value;
        }
    } else {
        while (!is_control(*value)) take(*value++);
        // A plain value takes the rest of the word, ')' and ',' included, and is handed out once.
        record->value = nullptr;
    }
    return true;
}

bool mox_cmd_get_value(int id, std::size_t size, char* buffer) {
    return mox_cmd_get_qualifier(id, size, buffer, nullptr);
}

int mox_console_check() {
    int answer = console_answer.load();
    if (answer != 0) return answer;
    // F_GETFD fails on a descriptor that is not open, so each test asks whether stream 0, 1 or 2
    // exists. A 0 answer is not stored, so the streams are probed again on the next call.
    bool input = fcntl(0, F_GETFD) != -1;
    bool output = fcntl(1, F_GETFD) != -1;
    bool error = fcntl(2, F_GETFD) != -1;
    if (input && output && error) {
        answer = 2;
    } else if (!input && !output && !error) {
        answer = 1;
    } else if (!input && output && !error) {
        answer = 3;
    }
    if (answer != 0) console_answer.store(answer);
    return answer;
}
