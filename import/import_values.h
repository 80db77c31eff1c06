// The figures of a VAT return from outside the program: a comma-separated or tab-delimited
// export whose cells are named like spreadsheet cells ("C2": column C of data line 2, lines
// counted from 0 without comment and blank lines), a spreadsheet workbook (.xlsx, .xlsm, .ods,
// told by its content; "C2" is column C, row 2 of the first worksheet as the spreadsheet
// program shows it, "Sheet name!C2" another sheet), or the /1 .. /9 qualifiers of the
// "SUBMIT" command line. Both derive the dependent boxes and attach the figures to the first
// open obligation of the period history. GUI thread only; one import at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "settings/values_origin.h"

namespace orvane {

// The state of the import now running (meaningful only during ImportValuesFromFile).
struct ImportState {
    bool ImportActive = false;    // set at the start, cleared by the first error
    std::int32_t ImportLine = 0;  // physical line reads so far, for the error messages
    // What a workbook import leaves in the status bar: the cell each figure came from, or why
    // the workbook was refused. Empty after a text import.
    std::string Outcome;
};
const ImportState& CurrentImport();

// Longest line piece taken by one read; a longer physical line is read as several lines.
inline constexpr std::size_t kImportPieceLength = 249;
// Most characters of one cell handed to ParseAmount.
inline constexpr std::size_t kImportCellLength = 20;

// Imports boxes 1, 4, 6 and 7 from the file at path (UTF-8) through the cell references of s,
// derives boxes 3 and 5, stores the path in ImportFile and attaches the first open obligation;
// Source becomes 3. A workbook (a ZIP or OLE file by its first bytes) is read whatever
// ImportFormat says, and CurrentImport().Outcome names the cell of each figure; any other file
// is an export read by ImportFormat (1 comma-separated, anything else tab-delimited).
// Returns 0 on success. On failure (the file cannot be opened or read, its path does not fit
// ImportFile, or the workbook is refused) the user has been told, Values is left as it was and
// the result is a non-zero status for ShowResult.
int ImportValuesFromFile(const char* path, Settings& s = GlobalSettings());
// The same for a path in wide text (converted to UTF-8, nothing replaced).
int ImportValuesFromFile(std::wstring_view path, Settings& s = GlobalSettings());

// Fills Values from the qualifiers 1, 2, 4, 6, 7, 8 and 9 of the parsed and matched
// "SUBMIT" command line (absent ones give 0), derives box 3 (1 + 2), box 5 (3 - 4) and the EU
// balance (8 - 9), sets Source 2, Date today and Changed, and attaches the first open
// obligation.
void LoadCommandLineValues(Settings& s = GlobalSettings());

// Why a person would doubt text read as an amount, or "" when it is a plain number: digits with
// at most one leading sign and one decimal point, and commas only where the format keeps them
// in the cell (tab-delimited). Blanks around it do not count. Examples of reasons: "is empty",
// "holds a currency sign", "holds quotes", "holds letters".
std::string AmountTextDoubt(std::string_view text, bool commasInCell);

// The texts of a line's cells as a person reads them in the file: split at tabs (and, with
// commasSeparate, at commas), blanks around each cell removed, every other character kept (a
// pound sign stays in its cell, unlike in the amount reading).
std::vector<std::string> PersonCells(std::string_view line, bool commasSeparate);

// What the latest import or command-line load read, for the box shown right after it: "4 figures
// read: box 1 from C2 = 2,450.00, ..." and, when something looked doubtful, every doubt;
// doubts are the lines listed after the figures (the origin's own and any found since).
std::string ImportReport(const ValuesOrigin& origin, const std::vector<std::string>& doubts);

// Shows "Error, Line <ImportLine>, <text>" through ShowMessage (error mark off) and stops the
// import now running.
void ReportImportError(std::string_view text);

}  // namespace orvane
