/*
 * Keeps the period history and the two penalty lists of Settings as singly linked lists whose
 * nodes are built in place in mox_mem_grab memory and torn down by a destructor call plus
 * mox_mem_release. AddPeriod inserts in start-day order, RemovePeriods unlinks matching entries,
 * and the penalty adders append at the tail. FormatPeriodLine writes "?" into fields that would be
 * blank, so that ReadPeriodLine, whose LineScanner reads fields in order and stops at the first
 * mismatch, gets every field back. Penalty lines keep name and value between double quotes, which
 * ReadPenaltyLine locates.
 */
#include "settings/periods.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mox/date.h"
#include "mox/mem.h"
#include "mox/text.h"

namespace orvane {

namespace {

// Nodes built here must be released as FreeList does it: destructor call, then mox_mem_release,
// never delete.
template <typename T>
T* NewNode(const T& value) {
    return new (mox_mem_grab(sizeof(T))) T(value);
}

// Next is read before the node is destroyed; head ends null, so the list reads as empty.
template <typename T>
void FreeList(T*& head) {
    while (head != nullptr) {
        T* next = head->Next;
        head->~T();
        mox_mem_release(head);
        head = next;
    }
}

// A penalty text loses one leading double quote and ends at the next one.
std::string_view PenaltyText(const char* text) {
    // A null text reads as empty; "Late" gives Late and Late"x gives Late.
    if (text == nullptr) return {};
    std::string_view s(text);
    if (!s.empty() && s.front() == '"') s.remove_prefix(1);
    std::size_t quote = s.find('"');
    return quote == std::string_view::npos ? s : s.substr(0, quote);
}

// Walks to the tail, so elements keep the order of the calls.
PenaltyRecord* AppendPenalty(PenaltyRecord*& head, char tag, int level, const char* name,
                             const char* value, bool closes) {
    PenaltyRecord record;
    record.Tag = tag;
    record.Closes = closes;
    record.Level = level;
    mox_text_copy(record.Name, PenaltyText(name));
    mox_text_copy(record.Value, PenaltyText(value));
    PenaltyRecord** link = &head;
    while (*link != nullptr) link = &(*link)->Next;
    *link = NewNode(record);
    return *link;
}

// Reads a history line the way the C library's scanner reads it with
// "%s %d %d %c %d %c %d %lf %d %lf %lf %d %[^\n]": each field after optional blanks, stopping
// at the first field that does not match. Unlike the scanner it never looks past the line and
// cuts texts to their fields.
class LineScanner {
public:
    // Cut at the first newline; pos_ never passes the end, so no field is taken from a following
    // line.
    explicit LineScanner(std::string_view line) : line_(line.substr(0, line.find('\n'))) {}

    // Like %s; false when only blanks remain.
    bool Word(char* out, std::size_t size) {
        SkipBlanks();
        std::size_t end = pos_;
        while (end < line_.size() && !IsSpace(line_[end])) ++end;
        if (end == pos_) return false;
        mox_text_copy(out, size, line_.substr(pos_, end - pos_));
        pos_ = end;
        return true;
    }

    // A sign without digits fails and leaves pos_ unmoved; out-of-range values are clamped, so
    // "-5000000000" gives INT32_MIN.
    bool Int(std::int32_t* out) {
        SkipBlanks();
        std::size_t p = pos_;
        bool minus = false;
        if (p < line_.size() && (line_[p] == '-' || line_[p] == '+')) minus = line_[p++] == '-';
        std::size_t digits = p;
        long long value = 0;
        while (p < line_.size() && line_[p] >= '0' && line_[p] <= '9') {
            // Past 100000000000 the value already exceeds any 32-bit integer, so later digits are
            // consumed but not added, which keeps the long long from overflowing.
            if (value < 100000000000LL) value = value * 10 + (line_[p] - '0');
            ++p;
        }
        if (p == digits) return false;
        if (minus) value = -value;
        if (value > INT32_MAX) value = INT32_MAX;
        if (value < INT32_MIN) value = INT32_MIN;
        *out = static_cast<std::int32_t>(value);
        pos_ = p;
        return true;
    }

    // Skips blanks and takes one character, so a "?" placeholder comes back as '?'.
    bool Char(char* out) {
        SkipBlanks();
        if (pos_ >= line_.size()) return false;
        *out = line_[pos_++];
        return true;
    }

    // strtod needs a terminated string, so up to 63 characters are copied first; pos_ moves only
    // by what strtod used, so "12.5x" reads 12.5 and leaves "x" for the next field. An infinity or
    // NaN is stored as 0.
    bool Double(double* out) {
        SkipBlanks();
        char buffer[64];
        std::size_t n = 0;
        while (pos_ + n < line_.size() && !IsSpace(line_[pos_ + n]) && n < sizeof buffer - 1) {
            buffer[n] = line_[pos_ + n];
            ++n;
        }
        buffer[n] = '\0';
        char* end = nullptr;
        double value = std::strtod(buffer, &end);
        if (end == buffer) return false;
        *out = std::isfinite(value) ? value : 0.0;
        pos_ += static_cast<std::size_t>(end - buffer);
        return true;
    }

    // Like %[^\n]: takes the rest of the line, inner and trailing blanks (and a trailing '\r')
    // included.
    bool Rest(char* out, std::size_t size) {
        SkipBlanks();
        if (pos_ >= line_.size()) return false;
        mox_text_copy(out, size, line_.substr(pos_));
        pos_ = line_.size();
        return true;
    }

private:
    static bool IsSpace(char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
    }
    void SkipBlanks() {
        while (pos_ < line_.size() && IsSpace(line_[pos_])) ++pos_;
    }

    std::string_view line_;
    std::size_t pos_ = 0;
};

// atoi needs a terminated string, so the view is copied into a local buffer first.
int AtoiOf(std::string_view text) {
    char buffer[32];
    mox_text_copy(buffer, text);
    return std::atoi(buffer);
}

}  // namespace

// predecessor ends as the last entry the new one must follow: any entry of an earlier day, and on
// the same day the kinds allowed to go first. Example: a day holding L then O and a new P: neither
// qualifies, so P goes right after the previous day's entries.
void AddPeriod(const VatPeriod& entry, Settings& s) {
    s.Changed = true;
    s.PeriodsDownloadDate = Today();
    VatPeriod* node = NewNode(entry);
    node->Tag = 'V';
    node->Next = nullptr;

    VatPeriod* predecessor = nullptr;
    for (VatPeriod* p = s.Periods; p != nullptr && p->Start <= node->Start; p = p->Next) {
        if (p->Start < node->Start) {
            predecessor = p;
        } else if (node->Kind == 'L') {
            if (p->Kind != 'O') predecessor = p;
        } else if (node->Kind == 'P') {
            if (p->Kind != 'O' && p->Kind != 'L') predecessor = p;
        } else {
            predecessor = p;
        }
    }
    VatPeriod** link = predecessor != nullptr ? &predecessor->Next : &s.Periods;
    node->Next = *link;
    *link = node;
}

void RemovePeriods(char kind, std::int32_t from, std::int32_t to, int filter, Settings& s) {
    // The range widens to -1 .. 999999.
    if ((kind == 'O' && filter == 1) || UsingSandbox) {
        from = -1;
        to = 999999;
    }
    // link advances only past kept nodes, so consecutive matches, the head included, are all
    // unlinked.
    VatPeriod** link = &s.Periods;
    while (*link != nullptr) {
        VatPeriod* p = *link;
        bool passes = filter == 1 ? p->Status == 'O' : filter == 2 ? p->Status == 'F' : true;
        if (p->Kind == kind && p->Start >= from && p->Start <= to && passes) {
            *link = p->Next;
            p->~VatPeriod();
            mox_mem_release(p);
            s.Changed = true;
        } else {
            link = &p->Next;
        }
    }
}

void AddPenalty(int level, const char* name, const char* value, bool closes, Settings& s) {
    s.Changed = true;
    s.PenaltiesDownloadDate = Today();
    if (level > s.PenaltyMaxLevel) s.PenaltyMaxLevel = level;
    AppendPenalty(s.Penalties, 'P', level, name, value, closes);
}

void AddPenaltyDetail(int level, const char* name, const char* value, bool closes, Settings& s) {
    if (level > s.DetailMaxLevel) s.DetailMaxLevel = level;
    AppendPenalty(s.PenaltyDetails, 'Q', level, name, value, closes);
}

// None of the Clear functions sets Changed.
void ClearPeriods(Settings& s) { FreeList(s.Periods); }

void ClearPenalties(Settings& s) {
    FreeList(s.Penalties);
    s.PenaltyMaxLevel = 0;
}

void ClearPenaltyDetails(Settings& s) {
    FreeList(s.PenaltyDetails);
    s.DetailMaxLevel = 0;
}

// texts is appended to, not cleared; the count covers only the new lines.
int ListFiledPeriods(std::vector<std::string>& texts, const Settings& s) {
    int count = 0;
    for (const VatPeriod* p = s.Periods; p != nullptr; p = p->Next) {
        if (p->Kind != 'O' || p->Status != 'F') continue;
        char start[22];
        char end[22];
        FormatDate(start, p->Start, "DD-MMM-YYYY");
        FormatDate(end, p->End, "DD-MMM-YYYY");
        texts.push_back(std::string(start) + " to " + end);
        ++count;
    }
    return count;
}

// For a ListFiledPeriods text this takes the start date before " to " and parses it in
// day-month-year order.
VatPeriod* FindFiledPeriod(const char* text, const Settings& s) {
    if (text == nullptr) return nullptr;
    std::string_view choice(text);
    std::string start(choice.substr(0, choice.find(" to ")));
    DayNumber day = 0;
    if (!ParseDate(&day, start.c_str(), "DMY", -1)) return nullptr;
    for (VatPeriod* p = s.Periods; p != nullptr; p = p->Next) {
        if (p->Kind == 'O' && p->Status == 'F' && p->Start == day) return p;
    }
    return nullptr;
}

VatPeriod* FirstOpenObligation(const Settings& s) {
    for (VatPeriod* p = s.Periods; p != nullptr; p = p->Next) {
        if (p->Kind == 'O' && p->Status == 'O') return p;
    }
    return nullptr;
}

int CountPeriods(const Settings& s) {
    int n = 0;
    for (const VatPeriod* p = s.Periods; p != nullptr; p = p->Next) ++n;
    return n;
}

int CountPenalties(const Settings& s) {
    int n = 0;
    for (const PenaltyRecord* p = s.Penalties; p != nullptr; p = p->Next) ++n;
    return n;
}

std::string FormatPeriodLine(VatPeriod& e) {
    if (e.Kind != 'O') {
        e.PeriodKey[0] = '?';
        e.Status = '?';
    }
    if (e.Kind != 'L') e.Type[0] = '?';

    // A field that would be missing from the line (an empty key, a blank or absent status)
    // shifts every later field when the line is read back; it is written as "?" instead.
    auto present = [](char c) { return c > ' ' ? c : '?'; };
    // Amounts are written with two decimals and read back rounded; a liability with an empty Type
    // writes nothing last, so ReadPeriodLine returns 12.
    const char* key = e.PeriodKey[0] > ' ' ? e.PeriodKey : "?";

    char buffer[512];
    int n = std::snprintf(
        buffer, sizeof buffer, "%s %d %d %c %d %c %d %0.2lf %d %0.2lf %0.2lf %d %s", key, e.Start,
        e.End, present(e.Kind), e.Due, present(e.Status), e.Received, e.Amount, e.PaymentDate,
        e.OriginalAmount, e.OutstandingAmount, e.LiabilityDue, e.Type);
    // snprintf returns the length it needed; a 600-character line misses the 512-byte buffer and
    // is formatted again into 601 bytes, then trimmed to 600.
    if (n < 0) return std::string();
    if (static_cast<std::size_t>(n) < sizeof buffer) return std::string(buffer, n);
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), "%s %d %d %c %d %c %d %0.2lf %d %0.2lf %0.2lf %d %s", key,
                  e.Start, e.End, present(e.Kind), e.Due, present(e.Status), e.Received, e.Amount,
                  e.PaymentDate, e.OriginalAmount, e.OutstandingAmount, e.LiabilityDue, e.Type);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Returns at the first failing field; the fields after it keep the zeros of VatPeriod().
int ReadPeriodLine(std::string_view line, VatPeriod& e) {
    e = VatPeriod();
    LineScanner scan(line);
    int n = 0;
    if (!scan.Word(e.PeriodKey, sizeof e.PeriodKey)) return n;
    ++n;
    if (!scan.Int(&e.Start)) return n;
    ++n;
    if (!scan.Int(&e.End)) return n;
    ++n;
    if (!scan.Char(&e.Kind)) return n;
    ++n;
    if (!scan.Int(&e.Due)) return n;
    ++n;
    if (!scan.Char(&e.Status)) return n;
    ++n;
    if (!scan.Int(&e.Received)) return n;
    ++n;
    if (!scan.Double(&e.Amount)) return n;
    ++n;
    if (!scan.Int(&e.PaymentDate)) return n;
    ++n;
    if (!scan.Double(&e.OriginalAmount)) return n;
    ++n;
    if (!scan.Double(&e.OutstandingAmount)) return n;
    ++n;
    if (!scan.Int(&e.LiabilityDue)) return n;
    ++n;
    if (!scan.Rest(e.Type, sizeof e.Type)) return n;
    return ++n;
}

// AppendPenalty leaves no double quote in name and value, so the four quotes written here are the
// ones ReadPenaltyLine finds; output past 127 characters is cut.
std::string FormatPenaltyLine(const PenaltyRecord& r) {
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%d %c%s%c %c%s%c %d", r.Level, '"', r.Name, '"', '"',
                  r.Value, '"', r.Closes ? 1 : 0);
    return buffer;
}

// Example: 2 "Late" "100" 1 gives level 2, name Late, value 100, closes true; text between the
// second and third quote is ignored.
bool ReadPenaltyLine(std::string_view line, PenaltyLine& out) {
    line = line.substr(0, line.find('\n'));
    std::size_t q[4];
    std::size_t from = 0;
    for (std::size_t& at : q) {
        at = line.find('"', from);
        if (at == std::string_view::npos) return false;
        from = at + 1;
    }
    out.level = AtoiOf(line.substr(0, q[0]));
    out.name.assign(line.substr(q[0] + 1, q[1] - q[0] - 1));
    out.value.assign(line.substr(q[2] + 1, q[3] - q[2] - 1));
    out.closes = AtoiOf(line.substr(q[3] + 1)) > 0;
    return true;
}

}  // namespace orvane
