#include "import/import_values.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hmrc/return_review.h"
#include "import/workbook.h"
#include "mox/cmdline.h"
#include "mox/date.h"
#include "mox/error.h"
#include "mox/text.h"
#include "report/user_interface.h"
#include "settings/periods.h"

namespace orvane {

namespace {

ImportState g_import;

// The value slots whose figures an export file carries, in the order each line is offered.
constexpr int kCellSlots[] = {5, 8, 10, 11};
constexpr int kCellCount = static_cast<int>(sizeof kCellSlots / sizeof kCellSlots[0]);

// The qualifiers of the "SUBMIT" command that carry figures; 3 and 5 are computed.
constexpr int kQualifierBoxes[] = {1, 2, 4, 6, 7, 8, 9};

// A character that separates words in an export: controls, the blank and every byte of 128 or
// more (an 8-bit currency sign or any part of a UTF-8 sequence).
inline bool IsBlank(unsigned char c) { return c <= 32 || c >= 128; }

// A cell reference reduced to what the reader needs: how many separators precede the cell and
// which data line holds it. Line -1 matches no line.
struct Cell {
    long separators = 0;
    long line = -1;
};

// Reads "C2" as column C of data line 2. One letter is the usual form; lower-case letters and
// several letters ("AB7") are read as a spreadsheet would. A reference without a column letter
// or without a line number matches no line, so its slot stays 0.
Cell ParseCellRef(const char* text) {
    Cell cell;
    const char* p = text;
    long column = 0;
    int letters = 0;
    while (letters < 3) {
        char c = *p;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z') break;
        column = column * 26 + (c - 'A' + 1);
        ++letters;
        ++p;
    }
    if (letters == 0) return cell;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '+') ++p;
    if (*p < '0' || *p > '9') return cell;
    long line = 0;
    while (*p >= '0' && *p <= '9') {
        line = line * 10 + (*p - '0');
        if (line > 100000000L) return cell;  // more data lines than any export holds
        ++p;
    }
    cell.separators = column - 1;
    cell.line = line;
    return cell;
}

// Reads the file in line pieces as fgets with a 250-byte buffer would, over a large read buffer:
// a piece ends after a line feed or after 249 characters. A piece that runs into the end of the
// file without either is not handed out, so a last line without a line end is not used.
class PieceReader {
public:
    explicit PieceReader(int fd) : fd_(fd) {}

    enum class Result { Piece, End, Error };

    // The next piece into out (not terminated) and its length.
    Result Next(char* out, std::size_t* length) {
        std::size_t used = 0;
        for (;;) {
            if (pos_ == end_ && !Refill()) {
                *length = used;
                return error_ != 0 ? Result::Error : Result::End;
            }
            std::size_t room = kImportPieceLength - used;
            std::size_t available = end_ - pos_;
            std::size_t take = available < room ? available : room;
            const void* feed = std::memchr(buffer_ + pos_, '\n', take);
            if (feed != nullptr) take = static_cast<const char*>(feed) - (buffer_ + pos_) + 1;
            std::memcpy(out + used, buffer_ + pos_, take);
            used += take;
            pos_ += take;
            if (feed != nullptr || used == kImportPieceLength) {
                *length = used;
                return Result::Piece;
            }
        }
    }

    int error() const { return error_; }

private:
    bool Refill() {
        for (;;) {
            ssize_t got = ::read(fd_, buffer_, sizeof buffer_);
            if (got > 0) {
                pos_ = 0;
                end_ = static_cast<std::size_t>(got);
                return true;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) error_ = errno;
            return false;
        }
    }

    int fd_;
    int error_ = 0;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    char buffer_[64 * 1024];
};

// Stores in value the amount of the cell that follows `separators` separators in the line.
// A cell beyond the end of the line reads as empty text, which is 0.
void ReadCell(const char* line, std::size_t length, long separators, bool commas, double* value) {
    std::size_t at = 0;
    for (long passed = 0; passed < separators; ++at) {
        if (at == length) {
            *value = 0;
            return;
        }
        auto c = static_cast<unsigned char>(line[at]);
        if (c < 32 || c >= 128 || (commas && c == ',')) ++passed;
    }
    char cell[kImportCellLength + 1];
    std::size_t used = 0;
    while (at < length && used < kImportCellLength) {
        auto c = static_cast<unsigned char>(line[at]);
        if (c < 32 || c >= 128 || (commas && c == ',')) break;
        cell[used++] = static_cast<char>(c);
        ++at;
    }
    cell[used] = '\0';
    *value = ParseAmount(cell);
}

void AttachFirstOpenObligation(VatReturnValues& values, const Settings& s) {
    if (const VatPeriod* open = FirstOpenObligation(s)) {
        values.StartDate = open->Start;
        values.EndDate = open->End;
        values.DueDate = open->Due;
    }
}

// Source and Date as given, the other dates 0 and value slots 1 to 14 0; slot 0 is kept.
void ResetValues(VatReturnValues& values, std::int32_t source) {
    values.Source = source;
    values.Date = Today();
    values.StartDate = values.EndDate = values.DueDate = values.SentDate = 0;
    for (int slot = 1; slot < 15; ++slot) values.Value[slot] = 0;
}

// Boxes of the slots of kCellSlots, for the messages of an import.
constexpr int kCellBoxes[] = {1, 4, 6, 7};

// The reference of a box as the user wrote it, blanks around it removed.
std::string RefText(const char* ref) {
    std::string_view text(ref);
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    return std::string(text);
}

std::string Plain(double value) {
    char text[48];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Whole digits, with an optional sign in front: "2", "-12".
bool IsThousandsHead(const std::string& text) {
    std::size_t at = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    const std::size_t digits = text.size() - at;
    if (digits < 1 || digits > 3) return false;
    for (; at < text.size(); ++at)
        if (text[at] < '0' || text[at] > '9') return false;
    return true;
}

// Three digits, then possibly a decimal part: "450", "450.00".
bool IsThousandsTail(const std::string& text) {
    if (text.size() < 3) return false;
    for (std::size_t at = 0; at < 3; ++at)
        if (text[at] < '0' || text[at] > '9') return false;
    if (text.size() == 3) return true;
    if (text[3] != '.') return false;
    for (std::size_t at = 4; at < text.size(); ++at)
        if (text[at] < '0' || text[at] > '9') return false;
    return true;
}

// What one referenced cell of an export was, as read and as a person reads it: the cell's
// text goes into the origin, and whatever looks doubtful into its doubts.
void CheckCell(ValuesOrigin& origin, int box, const std::string& ref,
               const std::vector<std::string>& seen, long column, bool commas, double value) {
    const std::string label = "box " + std::to_string(box) + ": cell " + ref;
    const std::string read = "; read as " + Plain(value);
    if (column < 0 || static_cast<std::size_t>(column) >= seen.size()) {
        origin.cells[box] = ref + " (missing)";
        origin.doubts.push_back(label + " is missing (its line has " + std::to_string(seen.size()) +
                                " cells)" + read);
        return;
    }
    const std::string& text = seen[static_cast<std::size_t>(column)];
    origin.cells[box] = ref + " = " + (text.empty() ? std::string("(empty)") : text);
    const std::string reason = AmountTextDoubt(text, !commas);
    if (!reason.empty()) {
        origin.doubts.push_back(label + (text.empty() ? std::string() : " \"" + text + "\"") + " " +
                                reason + read);
    }
    if (!commas) return;
    const auto at = static_cast<std::size_t>(column);
    if (IsThousandsHead(text) && at + 1 < seen.size() && IsThousandsTail(seen[at + 1])) {
        origin.doubts.push_back(label + " \"" + text + "\" and the next cell \"" + seen[at + 1] +
                                "\" look like one number, " + text + "," + seen[at + 1] +
                                ", split by a thousands comma" + read);
    } else if (IsThousandsTail(text) && at > 0 && IsThousandsHead(seen[at - 1])) {
        origin.doubts.push_back(label + " \"" + text + "\" and the cell before it \"" +
                                seen[at - 1] + "\" look like one number, " + seen[at - 1] + "," +
                                text + ", split by a thousands comma" + read);
    }
}

// Keeps origin as the description of the figures now in s.Values and tells the user what was
// read and what looks doubtful.
void FinishOrigin(ValuesOrigin& origin, const Settings& s) {
    origin.values = s.Values;
    origin.valid = true;
    LatestValuesOrigin() = origin;
    std::vector<std::string> doubts = origin.doubts;
    const std::string box5 = Box5SignDoubt(s, s.Values);
    if (!box5.empty()) doubts.push_back(box5);
    ShowInformation(doubts.empty() ? L"Figures Imported" : L"Check the Imported Figures",
                    WidenUtf8(ImportReport(origin, doubts)));
}

// A refused workbook: the reason in the status bar (no line number: a workbook has no lines
// the user could count) and the import stopped; Values untouched.
int RefuseWorkbook(const std::string& message) {
    ShowMessage(message, false);
    g_import.Outcome = message;
    g_import.ImportActive = false;
    return MOX_ERR_FILE_READ;
}

// Reads the four cells from the workbook open on fd (closed here) and, when all of them are
// amounts, stores them as ImportValuesFromFile does for an export.
int ImportWorkbook(int fd, FileKind kind, const char* path, Settings& s) {
    if (kind == FileKind::Ole) {
        ::close(fd);
        return RefuseWorkbook(
            "This workbook is password-protected or in the old .xls format: save it as .xlsx, "
            ".ods or CSV");
    }
    std::vector<WorkbookRequest> requests;
    std::vector<int> slots;
    for (int at = 0; at < kCellCount; ++at) {
        const char* text = s.CellRef[kCellSlots[at]];
        const std::string label = "box " + std::to_string(kCellBoxes[at]);
        // A box without a cell is not imported, as with an export.
        const char* p = text;
        while (*p != '\0' && static_cast<unsigned char>(*p) <= ' ') ++p;
        if (*p == '\0') continue;
        WorkbookRequest request;
        if (!ParseWorkbookCellRef(text, &request.ref)) {
            ::close(fd);
            return RefuseWorkbook(std::string("The cell \"") + text + "\" of " + label +
                                  " is not a workbook cell such as C2 or 'Sheet name'!C2");
        }
        request.label = label;
        requests.push_back(std::move(request));
        slots.push_back(at);
    }

    const WorkbookResult result = ReadWorkbookFile(fd, requests);
    if (!result.ok) return RefuseWorkbook(result.message);

    VatReturnValues values = s.Values;
    ResetValues(values, 3);
    std::string outcome;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        values.Value[kCellSlots[slots[i]]] = result.values[i];
        outcome += (i == 0 ? "Box " : ", box ") + std::to_string(kCellBoxes[slots[i]]) + " from " +
                   result.cells[i];
    }
    values.Value[7] = values.Value[5] + values.Value[6];
    values.Value[9] = values.Value[7] - values.Value[8];
    AttachFirstOpenObligation(values, s);
    s.Values = values;
    mox_text_copy(s.ImportFile, path);
    s.Changed = true;
    g_import.Outcome = outcome.empty() ? "No cells are set for the import" : outcome;

    ValuesOrigin origin;
    origin.file = path;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const int box = kCellBoxes[slots[i]];
        const std::string label = "box " + std::to_string(box) + ": cell " + result.cells[i];
        const std::string read = "; read as " + Plain(result.values[i]);
        const bool empty = i < result.empty.size() && result.empty[i];
        const std::string text = i < result.texts.size() ? result.texts[i] : std::string();
        if (empty) {
            origin.cells[box] = result.cells[i] + " = (empty)";
            origin.doubts.push_back(label + " is empty" + read);
            continue;
        }
        origin.cells[box] =
            result.cells[i] + " = " + (text.empty() ? Plain(result.values[i]) : text);
        // A number stored as text is read by the export's rules: doubtful text is said.
        const std::string reason = text.empty() ? std::string() : AmountTextDoubt(text, true);
        if (!reason.empty()) origin.doubts.push_back(label + " \"" + text + "\" " + reason + read);
    }
    FinishOrigin(origin, s);
    return 0;
}

}  // namespace

const ImportState& CurrentImport() { return g_import; }

std::string AmountTextDoubt(std::string_view text, bool commasInCell) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
    if (text.empty()) return "is empty";
    bool currency = false, quotes = false, letters = false, blanks = false, other = false;
    bool signLate = false;
    int points = 0, signs = 0, digits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= '0' && c <= '9') {
            ++digits;
        } else if (c == '.') {
            ++points;
        } else if (c == '+' || c == '-') {
            ++signs;
            if (i != 0) signLate = true;
        } else if (c == ',') {
            if (!commasInCell) other = true;
        } else if (c == '"' || c == '\'') {
            quotes = true;
        } else if (c == '$') {
            currency = true;
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0xA3) {
            currency = true;  // the pound sign in UTF-8
            ++i;
        } else if (c == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x82 &&
                   static_cast<unsigned char>(text[i + 2]) == 0xAC) {
            currency = true;  // the euro sign in UTF-8
            i += 2;
        } else if (c == 0xA3) {
            currency = true;  // the pound sign in Latin-1
        } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80) {
            letters = true;
        } else if (c <= ' ') {
            blanks = true;
        } else {
            other = true;
        }
    }
    std::vector<std::string> reasons;
    if (currency) reasons.emplace_back("a currency sign");
    if (quotes) reasons.emplace_back("quotes");
    if (letters) reasons.emplace_back("letters");
    if (blanks) reasons.emplace_back("blanks inside");
    if (points > 1) reasons.emplace_back("more than one decimal point");
    if (signs > 1 || signLate) reasons.emplace_back("a sign that is not in front");
    if (other) reasons.emplace_back("characters that are not part of a number");
    if (reasons.empty() && digits == 0) reasons.emplace_back("no digits");
    if (reasons.empty()) return std::string();
    std::string out = "holds " + reasons[0];
    for (std::size_t i = 1; i < reasons.size(); ++i)
        out += (i + 1 == reasons.size() ? " and " : ", ") + reasons[i];
    return out;
}

std::vector<std::string> PersonCells(std::string_view line, bool commasSeparate) {
    std::vector<std::string> cells(1);
    for (char ch : line) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 32 || (commasSeparate && c == ',')) {
            cells.emplace_back();
        } else {
            cells.back() += ch;
        }
    }
    for (std::string& cell : cells) {
        std::size_t first = 0;
        while (first < cell.size() && cell[first] == ' ') ++first;
        std::size_t last = cell.size();
        while (last > first && cell[last - 1] == ' ') --last;
        cell = cell.substr(first, last - first);
    }
    return cells;
}

std::string ImportReport(const ValuesOrigin& origin, const std::vector<std::string>& doubts) {
    int read = 0;
    std::string list;
    for (int box = 1; box <= 9; ++box) {
        const std::string& cell = origin.cells[box];
        if (cell.empty()) continue;
        if (cell.find(" = ") != std::string::npos && cell.find("(empty)") == std::string::npos)
            ++read;
        list += (list.empty() ? "box " : ", box ") + std::to_string(box) + " from " + cell;
    }
    std::string out = std::to_string(read) + (read == 1 ? " figure read" : " figures read");
    if (!list.empty()) out += ": " + list;
    if (doubts.empty()) return out + ".\nNothing in it looks doubtful.";
    out += ".\n\nPlease check:";
    for (const std::string& doubt : doubts) out += "\n- " + doubt;
    return out;
}

void ReportImportError(std::string_view text) {
    std::string message = "Error, Line " + std::to_string(g_import.ImportLine) + ", ";
    message.append(text);
    ShowMessage(message, false);
    g_import.ImportActive = false;
}

int ImportValuesFromFile(const char* path, Settings& s) {
    if (path == nullptr) path = "";
    g_import.ImportLine = 0;
    g_import.ImportActive = true;
    g_import.Outcome.clear();

    // The path is kept in ImportFile for the next import; one that does not fit is refused
    // rather than remembered cut.
    const std::size_t pathLength = std::strlen(path);
    if (pathLength >= sizeof s.ImportFile) {
        ReportImportError("File name longer than " + std::to_string(sizeof s.ImportFile - 1) +
                          " characters, " + path + " ");
        return MOX_ERR_PATH_TOO_LONG;
    }

    // Only a plain file is read: a pipe would hold the window until something writes to it,
    // a device like /dev/zero would never end. O_NONBLOCK keeps the open itself from waiting.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = fd < 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        if (fd >= 0) ::close(fd);
        ReportImportError(std::string("Failed to open ") + path + " ");
        return error;
    }

    // A workbook is known by its content, whatever its name or the format setting says.
    unsigned char head[8];
    const ssize_t got = ::pread(fd, head, sizeof head, 0);
    const FileKind kind = SniffFileKind(head, got > 0 ? static_cast<std::size_t>(got) : 0);
    if (kind != FileKind::Text) return ImportWorkbook(fd, kind, path, s);

    // The figures are built aside and only replace Values once the whole file was read, so a
    // file that fails half-way loses nothing.
    VatReturnValues values = s.Values;
    ResetValues(values, 3);

    Cell cells[kCellCount];
    for (int at = 0; at < kCellCount; ++at) cells[at] = ParseCellRef(s.CellRef[kCellSlots[at]]);
    const bool commas = s.ImportFormat == 1;

    ValuesOrigin origin;
    origin.file = path;
    std::string refs[kCellCount];
    for (int at = 0; at < kCellCount; ++at) {
        refs[at] = RefText(s.CellRef[kCellSlots[at]]);
        if (!refs[at].empty() && cells[at].line < 0) {
            origin.doubts.push_back("box " + std::to_string(kCellBoxes[at]) + ": \"" + refs[at] +
                                    "\" names no cell (a column letter and a line number, "
                                    "such as C2); read as 0.00");
        }
    }

    auto reader = std::make_unique<PieceReader>(fd);
    char piece[kImportPieceLength + 1];
    long lineIndex = -1;
    int readError = 0;
    while (g_import.ImportActive) {
        std::size_t length = 0;
        const PieceReader::Result result = reader->Next(piece, &length);
        ++g_import.ImportLine;
        if (result == PieceReader::Result::Error) readError = reader->error();
        if (result != PieceReader::Result::Piece) break;

        // A NUL ends the line as it ends any text.
        if (const void* nul = std::memchr(piece, '\0', length)) {
            length = static_cast<const char*>(nul) - piece;
        }
        // The line as a person reads it keeps its 8-bit characters (a pound sign).
        std::size_t seenFirst = 0;
        std::size_t seenLength = length;
        while (seenFirst < seenLength && static_cast<unsigned char>(piece[seenFirst]) <= 32)
            ++seenFirst;
        while (seenLength > seenFirst && static_cast<unsigned char>(piece[seenLength - 1]) <= 32)
            --seenLength;
        std::size_t first = 0;
        while (first < length && IsBlank(static_cast<unsigned char>(piece[first]))) ++first;
        while (length > first && IsBlank(static_cast<unsigned char>(piece[length - 1]))) --length;
        if (first == length) continue;
        const char* line = piece + first;
        length -= first;
        if (line[0] == '!' || line[0] == '#') continue;

        ++lineIndex;
        std::vector<std::string> seen;
        bool split = false;
        for (int at = 0; at < kCellCount; ++at) {
            if (cells[at].line != lineIndex) continue;
            double& value = values.Value[kCellSlots[at]];
            ReadCell(line, length, cells[at].separators, commas, &value);
            if (!split) {
                seen = PersonCells(std::string_view(piece + seenFirst, seenLength - seenFirst),
                                   commas);
                split = true;
            }
            CheckCell(origin, kCellBoxes[at], refs[at], seen, cells[at].separators, commas, value);
        }
    }
    ::close(fd);
    for (int at = 0; at < kCellCount; ++at) {
        if (cells[at].line > lineIndex) {
            origin.cells[kCellBoxes[at]] = refs[at] + " (missing)";
            origin.doubts.push_back("box " + std::to_string(kCellBoxes[at]) + ": cell " + refs[at] +
                                    " is missing (the file has " +
                                    (lineIndex < 0
                                         ? std::string("no data lines")
                                         : "data lines 0 to " + std::to_string(lineIndex)) +
                                    "); read as 0.00");
        }
    }

    if (readError != 0) {
        ReportImportError(std::string("Failed to read ") + path + " ");
        return readError;
    }

    values.Value[7] = values.Value[5] + values.Value[6];
    values.Value[9] = values.Value[7] - values.Value[8];
    AttachFirstOpenObligation(values, s);
    s.Values = values;
    mox_text_copy(s.ImportFile, path);
    s.Changed = true;
    FinishOrigin(origin, s);
    return 0;
}

int ImportValuesFromFile(std::wstring_view path, Settings& s) {
    // Paths are UTF-8 here: a name with accented letters is opened as it is.
    return ImportValuesFromFile(NarrowUtf8(path).c_str(), s);
}

void LoadCommandLineValues(Settings& s) {
    VatReturnValues& values = s.Values;
    ResetValues(values, 2);
    ValuesOrigin origin;
    for (int box : kQualifierBoxes) {
        char text[kImportCellLength + 1];
        if (!mox_cmd_get_value(box, text)) continue;
        values.Value[box + 4] = ParseAmount(text);
        const std::string qualifier = "/" + std::to_string(box);
        origin.cells[box] = qualifier + " = " + text;
        const std::string reason = AmountTextDoubt(text, true);
        if (!reason.empty()) {
            origin.doubts.push_back("box " + std::to_string(box) + ": " + qualifier + " \"" + text +
                                    "\" " + reason + "; read as " + Plain(values.Value[box + 4]));
        }
    }
    values.Value[7] = values.Value[5] + values.Value[6];
    values.Value[9] = values.Value[7] - values.Value[8];
    values.Value[14] = values.Value[12] - values.Value[13];
    s.Changed = true;
    AttachFirstOpenObligation(values, s);
    origin.values = values;
    origin.valid = true;
    LatestValuesOrigin() = origin;
}

}  // namespace orvane
