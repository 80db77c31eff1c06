// Reading a few cells straight from a spreadsheet workbook: Office Open XML (.xlsx, .xlsm) or
// OpenDocument (.ods). The container is read with libzip and every part with expat, streamed:
// only the sheet list, the referenced sheets up to their last referenced row, and the shared
// strings or number formats when a referenced cell needs them. Memory stays bounded whatever
// the size of the sheet. No GUI, no global state; the import (import_values.h) decides what a
// file is and reports the outcome to the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// What the first bytes of a file say it is.
enum class FileKind {
    Text,  // anything else: a CSV or tab export
    Zip,   // a ZIP container ("PK"): possibly an .xlsx or .ods workbook
    Ole,   // an OLE compound file: a legacy .xls or a password-protected workbook
};
// The kind of a file whose first length bytes (up to 8 are looked at) are head.
FileKind SniffFileKind(const unsigned char* head, std::size_t length);

// A cell as the spreadsheet program names it: "C2" (first worksheet), "Sheet2!C2",
// "'Sales data'!C2". Column and row count from 1.
struct WorkbookCellRef {
    std::string sheet;  // empty: the first worksheet
    std::uint32_t column = 0;
    std::uint32_t row = 0;
};
// The largest cell the spreadsheet programs know (XFD1048576).
inline constexpr std::uint32_t kWorkbookMaxColumn = 16384;
inline constexpr std::uint32_t kWorkbookMaxRow = 1048576;

// Reads text (blanks around it ignored; "$" anchors and lower-case column letters accepted;
// '' inside a quoted sheet name is one quote). False when it is not such a reference.
bool ParseWorkbookCellRef(std::string_view text, WorkbookCellRef* out);

// The name of a cell as shown to the user: the sheet quoted when it holds anything but letters,
// digits and "_" (VAT!B3, 'Sales data'!C2).
std::string WorkbookCellName(std::string_view sheet, std::uint32_t column, std::uint32_t row);

// Caps against archives that unpack to far more than they hold. Parts are streamed, so memory
// stays bounded whatever their size; the size cap bounds the time. A sheet of 200,000 rows by
// 10 columns as LibreOffice writes it is about 280 MB of XML, so the cap leaves room above that.
struct WorkbookLimits {
    std::uint64_t maxEntryBytes = 1ull << 30;  // uncompressed size of any one part read
    std::uint64_t maxRatio = 100;              // uncompressed : compressed, per part...
    std::uint64_t ratioFloor = 1ull << 20;     // ...once the part is larger than this
};

// One cell to read: its reference and how the messages name the figure ("box 1").
struct WorkbookRequest {
    WorkbookCellRef ref;
    std::string label;
};

// The outcome of a read. On success values[i] is the amount of requests[i] and cells[i] the
// cell's full name (with the sheet the reference resolved to). On failure message says what
// is wrong in words for the user, naming the cell where one is to blame.
struct WorkbookResult {
    bool ok = false;
    std::vector<double> values;
    std::vector<std::string> cells;
    // texts[i]: the text of requests[i]'s cell when it holds text (a number stored as text),
    // else ""; empty[i]: the cell holds nothing (read as 0).
    std::vector<std::string> texts;
    std::vector<bool> empty;
    std::string message;
};

// Reads the cells from the workbook file open on fd (a plain file; the descriptor is always
// closed). Numbers as stored; a formula's cached result; strings (shared or inline) through
// the amount rules of the text import (StringAmount); an empty cell inside the sheet is 0.
// Booleans, errors, dates, formulas without a cached result, a missing sheet, a cell beyond
// its sheet's last row, an encrypted or damaged file and a part over the limits fail.
WorkbookResult ReadWorkbookFile(int fd, const std::vector<WorkbookRequest>& requests,
                                const WorkbookLimits& limits = WorkbookLimits());
// The same for a workbook held in memory (data must stay valid during the call).
WorkbookResult ReadWorkbookBuffer(const void* data, std::size_t size,
                                  const std::vector<WorkbookRequest>& requests,
                                  const WorkbookLimits& limits = WorkbookLimits());

// The amount of a text cell as the tab-delimited import reads one: blanks and 8-bit
// characters before it skipped, then at most 20 characters up to the next control or 8-bit
// character, through ParseAmount (so "1,234.56" is 1234.56 and "£12" is 12).
double StringAmount(std::string_view text);

}  // namespace orvane
