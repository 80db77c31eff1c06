/*
 * Keeps an INI file in memory line by line, so a load, edit and save rewrites only the lines Set
 * touches. Every line keeps its raw text; key lines also record where their value sits, and each
 * section maps lower-case keys to line indexes. Parse, reached through LoadFile, builds the
 * sections. Get and its variants look names up without regard to case, and Set replaces or inserts
 * whole lines. Text joins everything back with the file's own line end and byte-order mark, for
 * SaveFile to write through WriteFileAtomic.
 */
#include "settings/ini_store.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "settings/atomic_file.h"

namespace orvane {

namespace {

// A line feed is not a blank, because lines are already split there.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Lower-cases ASCII only: bytes of multi-byte UTF-8 pass unchanged, so keys that differ only in
// non-ASCII case stay distinct.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A value never spans lines: a line end inside it would smuggle further keys into the file.
std::string_view OneLine(std::string_view value) {
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\r' || value[i] == '\n') return value.substr(0, i);
    }
    return value;
}

}  // namespace

struct IniStore::Impl {
    struct Entry {
        std::string raw;       // the line as it stands in the file, without its line end
        // Lines that hold no key, such as comments, blanks and lines without '=', keep vbeg and
        // vend at 0.
        std::size_t vbeg = 0;  // value of a key line: raw[vbeg, vend)
        std::size_t vend = 0;
    };
    struct Section {
        std::string name;    // as written in the header; empty for the lines before any header
        std::string header;  // the header line as it stands
        std::vector<Entry> lines;
        // Filled with emplace, which keeps an existing entry. With a duplicate key the first line
        // wins, and later ones stay in the text but are never read.
        std::unordered_map<std::string, std::size_t> keys;  // lower-case key -> first line
    };

    // Clear always leaves sections[0] in place. Find starts at index 1, so lines before the first
    // header are never reached by name.
    std::vector<Section> sections;  // sections[0]: lines before the first header
    // Taken from the first line at Parse, then used for every line Text writes.
    std::string eol = "\n";
    bool bom = false;

    void Clear() {
        sections.clear();
        sections.emplace_back();
        eol = "\n";
        bom = false;
    }

    // Returns the first section whose name matches without regard to case. A later header with the
    // same name is never found.
    const Section* Find(std::string_view name) const {
        for (std::size_t i = 1; i < sections.size(); ++i) {
            if (EqualNoCase(sections[i].name, name)) return &sections[i];
        }
        return nullptr;
    }
    // Reuses the const search; the const_cast only removes the constness this overload itself
    // added.
    Section* Find(std::string_view name) {
        return const_cast<Section*>(static_cast<const Impl*>(this)->Find(name));
    }

    const Entry* FindKey(std::string_view section, std::string_view key) const {
        const Section* s = Find(section);
        if (s == nullptr) return nullptr;
        auto it = s->keys.find(Lower(Trim(key)));
        return it == s->keys.end() ? nullptr : &s->lines[it->second];
    }

    static void AddLine(Section& section, std::string_view line) {
        Entry entry;
        entry.raw.assign(line);
        std::string_view body = Trim(line);
        // A line whose first non-blank character is ';' or '#' is a comment: it is kept but not
        // indexed.
        if (!body.empty() && body.front() != ';' && body.front() != '#') {
            std::size_t eq = line.find('=');
            if (eq != std::string_view::npos) {
                std::string_view key = Trim(line.substr(0, eq));
                if (!key.empty()) {
                    std::string_view rest = line.substr(eq + 1);
                    std::string_view value = Trim(rest);
                    // For example, "  Port = 8080  " has '=' at 7, and rest " 8080  " has one
                    // leading blank, so vbeg = 7 + 1 + 1 = 9 and vend = 13.
                    entry.vbeg = eq + 1 + static_cast<std::size_t>(value.data() - rest.data());
                    entry.vend = entry.vbeg + value.size();
                    section.keys.emplace(Lower(key), section.lines.size());
                }
            }
        }
        section.lines.push_back(std::move(entry));
    }
};

// The constructor calls Clear so that sections[0] exists before any Parse or Set.
IniStore::IniStore() : impl_(std::make_unique<Impl>()) { impl_->Clear(); }
IniStore::~IniStore() = default;
// Moving hands the Impl over; the moved-from store holds none, so it is only fit to be assigned or
// destroyed.
IniStore::IniStore(IniStore&&) noexcept = default;
IniStore& IniStore::operator=(IniStore&&) noexcept = default;

bool IniStore::LoadFile(const std::string& path, int* error) {
    std::string text;
    int rc = ReadWholeFile(path, &text);
    // A missing file counts as success: error is 0 and the store is empty. Any other failure
    // returns false and never reaches Parse, so the previous contents stay.
    if (error != nullptr) *error = rc == ENOENT ? 0 : rc;
    if (rc == ENOENT) {
        impl_->Clear();
        return true;
    }
    if (rc != 0) return false;
    Parse(text);
    return true;
}

void IniStore::Parse(std::string_view text) {
    impl_->Clear();
    // The UTF-8 byte-order mark is remembered so that Text writes it back.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {
        impl_->bom = true;
        text.remove_prefix(3);
    }
    // Only the first line decides the line-end style of the whole file.
    std::size_t firstEnd = text.find('\n');
    if (firstEnd != std::string_view::npos && firstEnd > 0 && text[firstEnd - 1] == '\r') {
        impl_->eol = "\r\n";
    }

    Impl::Section* current = &impl_->sections[0];
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a line end takes the rest of the text.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Only the file's own line end is taken off: a stray carriage return in a file of line
        // feeds stays in its line (the blank trimming of names and values ignores it), so the
        // line is written back as it was read and a save never changes it.
        if (impl_->eol.size() == 2 && !line.empty() && line.back() == '\r') line.remove_suffix(1);

        std::string_view body = Trim(line);
        // For example, "[ Main ] ; note" gives the name "Main", while the header keeps the whole
        // line. With no ']' the rest of the line is the name. Each header opens a new section,
        // even if its name repeats.
        if (!body.empty() && body.front() == '[') {
            std::size_t close = body.find(']');
            std::string_view name =
                Trim(body.substr(1, close == std::string_view::npos ? body.npos : close - 1));
            impl_->sections.emplace_back();
            current = &impl_->sections.back();
            current->name.assign(name);
            current->header.assign(line);
            continue;
        }
        Impl::AddLine(*current, line);
    }
}

// Returns the whole value, where Get returns at most kValueLimit characters of it.
std::string IniStore::GetFull(std::string_view section, std::string_view key) const {
    const Impl::Entry* e = impl_->FindKey(section, key);
    if (e == nullptr) return std::string();
    return e->raw.substr(e->vbeg, e->vend - e->vbeg);
}

std::string IniStore::Get(std::string_view section, std::string_view key) const {
    const Impl::Entry* e = impl_->FindKey(section, key);
    if (e == nullptr) return std::string();
    std::size_t n = e->vend - e->vbeg;
    return e->raw.substr(e->vbeg, n < kValueLimit ? n : kValueLimit);
}

int IniStore::GetInt(std::string_view section, std::string_view key) const {
    // A missing key or a non-numeric value gives 0; "42abc" gives 42.
    return std::atoi(Get(section, key).c_str());
}

bool IniStore::Has(std::string_view section, std::string_view key) const {
    return impl_->FindKey(section, key) != nullptr;
}

void IniStore::Set(std::string_view section, std::string_view key, std::string_view value) {
    key = Trim(key);
    // The value is cut at its first line end and then trimmed, so "a\nb=c" stores "a".
    value = Trim(OneLine(value));
    Impl::Section* s = impl_->Find(section);
    // An unknown section is appended at the end with the header "[name]" as the caller spelt it.
    // An empty name makes a new "[]" section, because sections[0] is never found.
    if (s == nullptr) {
        impl_->sections.emplace_back();
        s = &impl_->sections.back();
        s->name.assign(section);
        s->header = "[" + s->name + "]";
    }

    Impl::Entry entry;
    entry.raw.reserve(key.size() + 1 + value.size());
    // The line is written as key=value with no blanks, in the caller's spelling of the key.
    entry.raw.append(key).append(1, '=').append(value);
    entry.vbeg = key.size() + 1;
    entry.vend = entry.raw.size();

    std::string lower = Lower(key);
    auto it = s->keys.find(lower);
    if (it != s->keys.end()) {
        // Replaces the whole first line of that key, so its old spacing or a comment after the
        // value is lost. The index stays the same, so the keys map needs no change.
        s->lines[it->second] = std::move(entry);
        return;
    }
    // After the section's last non-blank line, so a blank line before the next header stays
    // where it is. Every key line lies at or before that point, so no index moves.
    std::size_t at = s->lines.size();
    while (at > 0 && Trim(s->lines[at - 1].raw).empty()) --at;
    s->lines.insert(s->lines.begin() + static_cast<std::ptrdiff_t>(at), std::move(entry));
    s->keys.emplace(std::move(lower), at);
}

void IniStore::SetInt(std::string_view section, std::string_view key, long value) {
    char buffer[24];
    // 24 bytes hold any 64-bit long, at most 20 characters with its sign. to_chars adds no
    // terminator, so the length comes from result.ptr.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    Set(section, key, std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

std::string IniStore::Text() const {
    // An upper bound: 3 bytes for the mark and 2 per line for "\r\n". Section 0's empty header is
    // counted as well.
    std::size_t size = 3;
    for (const auto& s : impl_->sections) {
        size += s.header.size() + 2;
        for (const auto& e : s.lines) size += e.raw.size() + 2;
    }
    std::string out;
    out.reserve(size);
    if (impl_->bom) out.append("\xEF\xBB\xBF");
    for (std::size_t i = 0; i < impl_->sections.size(); ++i) {
        const auto& s = impl_->sections[i];
        // Section 0 has no header line; every other section writes its header as stored.
        if (i > 0) out.append(s.header).append(impl_->eol);
        // Every line is written with eol, so a file whose last line had none gains one on save.
        for (const auto& e : s.lines) out.append(e.raw).append(impl_->eol);
    }
    return out;
}

int IniStore::SaveFile(const std::string& path, unsigned mode) const {
    // Returns 0 or the errno of the step that failed. The file on disk is always the whole old
    // text or the whole new one.
    return WriteFileAtomic(path, Text(), mode);
}

}  // namespace orvane
