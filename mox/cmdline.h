// The command-line parser: one command text per process, made of positional parameters
// (the first is the verb) and qualifiers ("/name", "/name=value", "/name=(v1,v2)").
// The text is set, normalised (initial parse), cut into words (secondary parse), and then
// read by position and by qualifier id. Qualifier names match case-insensitively and
// accept unambiguous abbreviations; a negatable qualifier may be written "/noname".
//
// Buffers: the functions that fill a buffer take size, the most characters wanted, and
// write index size as well, so the buffer must hold size + 1 bytes. The array overloads
// work that out from the array.
#pragma once

#include <cstddef>
#include <cstdint>

// One entry of a caller's qualifier table; the table ends with an entry whose id is 0 or
// less.
struct MoxQualifierEntry {
    int16_t id;         // above 0
    const char* name;   // full qualifier name, without the slash
    uint8_t negatable;  // 1: "no" + name is accepted and reports negated
};

inline constexpr int MOX_CMD_TEXT_SIZE = 2048;  // command text, at most 2047 characters
inline constexpr int MOX_CMD_MAX_PARAMS = 10;

// Sets the command text (at most 2047 characters are kept) and a user data word, which
// is stored only. Replaces any earlier text; the parse passes must be run again.
void mox_cmd_set_text(const char* text, std::intptr_t user_data = 0);

// Normalises the text: white-space runs become one blank, letters outside quotes become
// lower case, no blanks after '=', ',', '(' or before ')', ',', qualifiers written
// together are separated, a '#' comment is dropped, and '@' ends the parse.
void mox_cmd_initial_parse();

// The normalised text of the last initial parse (empty before one), for traces and tests.
const char* mox_cmd_normalised();

// Cuts the normalised text into positional parameters (at most 10) and qualifiers,
// dropping the qualifiers of any earlier parse.
void mox_cmd_secondary_parse();

// Copies parameter position (0 is the first word) into buffer, at most size characters,
// zero-filling up to index size; an absent or empty parameter gives default_text (null:
// empty). Returns true when the parameter exists.
bool mox_cmd_get_param(int position, std::size_t size, char* buffer, const char* default_text);

// As mox_cmd_get_param, then upper-cases the buffer.
bool mox_cmd_get_param_upper(int position, std::size_t size, char* buffer,
                             const char* default_text);

// Gives every qualifier of the text its id from table (-1 when unknown or ambiguous).
// Returns 0, or the last error met: MOX_ERR_AMBIGUOUS_COMMAND (10018) or
// MOX_ERR_NO_SUCH_COMMAND (10020).
int mox_cmd_match_qualifiers(const MoxQualifierEntry* table);

// Copies the value of the rightmost qualifier with this id into buffer (at most size
// characters, zero-filled up to index size; empty when there is no value) and reports
// whether it was negated (negated may be null). Returns true when the qualifier was given;
// for a list value each call hands out the next element and false once they are used up.
bool mox_cmd_get_qualifier(int id, std::size_t size, char* buffer, bool* negated);

// As mox_cmd_get_qualifier without the negated flag.
bool mox_cmd_get_value(int id, std::size_t size, char* buffer);

template <std::size_t N>
inline bool mox_cmd_get_param(int position, char (&buffer)[N], const char* default_text) {
    static_assert(N > 0);
    return mox_cmd_get_param(position, N - 1, buffer, default_text);
}
template <std::size_t N>
inline bool mox_cmd_get_param_upper(int position, char (&buffer)[N], const char* default_text) {
    static_assert(N > 0);
    return mox_cmd_get_param_upper(position, N - 1, buffer, default_text);
}
template <std::size_t N>
inline bool mox_cmd_get_qualifier(int id, char (&buffer)[N], bool* negated) {
    static_assert(N > 0);
    return mox_cmd_get_qualifier(id, N - 1, buffer, negated);
}
template <std::size_t N>
inline bool mox_cmd_get_value(int id, char (&buffer)[N]) {
    static_assert(N > 0);
    return mox_cmd_get_value(id, N - 1, buffer);
}

// Which standard streams exist: 2 all three; 1 none; 3 no input, output but no error
// output; 0 any other mix. Cached after the first non-zero answer.
int mox_console_check();
