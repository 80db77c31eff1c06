// Cut-to-fit copying into fixed-size, zero-terminated text fields.
// Every fixed-size character field of the program is filled through these helpers,
// so no copy can ever overrun its field: text that does not fit is cut.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// Copies at most size - 1 bytes of src into dst and terminates it. A null src
// copies as empty text; a size of 0 writes nothing. Returns the bytes copied.
inline std::size_t mox_text_copy(char* dst, std::size_t size, std::string_view src) {
    if (dst == nullptr || size == 0) return 0;
    std::size_t n = src.size() < size - 1 ? src.size() : size - 1;
    if (n > 0) std::memmove(dst, src.data(), n);
    dst[n] = '\0';
    return n;
}

inline std::size_t mox_text_copy(char* dst, std::size_t size, const char* src) {
    return mox_text_copy(dst, size, src ? std::string_view(src) : std::string_view());
}

// The same for a character array, whose size the compiler knows.
template <std::size_t N>
inline std::size_t mox_text_copy(char (&dst)[N], std::string_view src) {
    return mox_text_copy(dst, N, src);
}

template <std::size_t N>
inline std::size_t mox_text_copy(char (&dst)[N], const char* src) {
    return mox_text_copy(dst, N, src);
}
