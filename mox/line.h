// One line of text built by hand in a fixed buffer: no printf, no allocation and no lock, so a
// fault handler may build its report with it. Text beyond the buffer is cut.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

template <std::size_t Size>
class MoxLine {
public:
    void Text(const char* text, std::size_t length) {
        if (length > Size - used_) length = Size - used_;
        std::memcpy(buffer_ + used_, text, length);
        used_ += length;
    }
    void Text(const char* text) { Text(text, std::strlen(text)); }

    void Char(char c, int count = 1) {
        while (count-- > 0 && used_ < Size) buffer_[used_++] = c;
    }

    // A decimal number, right-aligned in width columns padded with pad; a negative width
    // left-aligns it in -width columns, padded with blanks.
    void Number(std::int64_t value, int width = 0, char pad = ' ') {
        char digits[24];
        int count = 0;
        std::uint64_t magnitude =
            value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
        do {
            digits[count++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) digits[count++] = '-';
        if (width > 0) Char(pad, width - count);
        const int columns = count;
        while (count > 0) Char(digits[--count]);
        if (width < 0) Char(' ', -width - columns);
    }

    // An address as "%p" prints it: "0x" and lower-case hex digits, "(nil)" for none.
    void Address(std::uintptr_t value) {
        if (value == 0) {
            Text("(nil)");
            return;
        }
        char digits[2 * sizeof value];
        int count = 0;
        while (value != 0) {
            digits[count++] = "0123456789abcdef"[value & 0xF];
            value >>= 4;
        }
        Text("0x");
        while (count > 0) Char(digits[--count]);
    }

    const char* data() const { return buffer_; }
    std::size_t size() const { return used_; }

private:
    char buffer_[Size];
    std::size_t used_ = 0;
};
