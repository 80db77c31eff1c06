/*
 * Lists every receipt found in the receipts folder as a grid row, and opens a receipt window for
 * the chosen one. Populate fills m_receipts and m_rows side by side, so a row's receipt is found
 * by the index of its row pointer. RowReceipt does that lookup for the context menu, the double
 * click and the Return key, and all three end in OpenRow.
 */
#include "ui/receipts_display.h"

#include <string>

#include "report/app_log.h"
#include "settings/settings.h"
#include "ui/receipt_window.h"

namespace orvane {

namespace {

// Invalid UTF-8 is shown byte by byte rather than as an empty string.
wxString Shown(const std::string& text) {
    wxString shown = wxString::FromUTF8(text);
    return shown.empty() && !text.empty() ? wxString::From8BitData(text.c_str()) : shown;
}

}  // namespace

myReceiptsDisplay::myReceiptsDisplay(wxWindow* parent) : myDisplay(parent) {}

void myReceiptsDisplay::Setup(int type) {
    myDisplay::Setup(type);
    UseThreeColumns();
    // The menu handler is bound here, so Show Receipt works only after Setup has run.
    Bind(wxEVT_MENU, &myReceiptsDisplay::OnShowReceipt, this, ID_CTX_SHOW_RECEIPT);
    // The rows are read-only, and the grid reports no double click on those: the mouse's own.
    m_grid->Bind(wxEVT_LEFT_DCLICK, &myReceiptsDisplay::OnDoubleClick, this);
    // A char hook sees Return before the grid's own key handling does.
    m_grid->Bind(wxEVT_CHAR_HOOK, &myReceiptsDisplay::OnKey, this);
}

void myReceiptsDisplay::Populate() {
    const Settings& s = GlobalSettings();
    m_rowCount = 0;
    // Both lists start empty so that row i and receipt i stay paired; the heading and blank rows
    // are never in m_rows.
    m_rows.clear();
    m_receipts = ListReceipts(ReceiptsFolder(s.SettingsPath), s.VatNumber);
    const wxString heading("Form bundle number, saved");
    AddInfoRow("VAT Period", "Processed by HMRC", &heading);
    AddBlankRow();
    if (m_receipts.empty()) AddInfoRow("No receipts yet", wxEmptyString);
    for (const Receipt& r : m_receipts) {
        wxPGProperty* row = nullptr;
        if (r.Damaged) {
            const wxString none;
            // A damaged file shows its file name and the problem, with an empty third column.
            row = AddInfoRow(Shown(r.FileName), Shown("damaged: " + r.Problem), &none);
        } else {
            std::string label = r.PeriodKey;
            // The dates are added only when both are present, as in "<key>  <start> to <end>".
            if (!r.Start.empty() && !r.End.empty()) label += "  " + r.Start + " to " + r.End;
            const std::string processed = r.ProcessingDate.empty() ? "-" : r.ProcessingDate;
            const std::string third =
                (r.FormBundleNumber.empty() ? std::string("-") : r.FormBundleNumber) + ", saved " +
                r.Saved;
            const wxString shownThird = Shown(third);
            row = AddInfoRow(Shown(label), Shown(processed), &shownThird);
        }
        m_rows.push_back(row);
    }
    AddBlankRow();
    // The newest receipt is selected and the grid takes the keyboard once shown: Return
    // opens it.
    wxPGProperty* newest = nullptr;
    // The first readable receipt in list order is selected; when all are damaged, nothing is.
    for (std::size_t i = 0; i < m_rows.size() && newest == nullptr; ++i) {
        if (!m_receipts[i].Damaged) newest = m_rows[i];
    }
    if (newest != nullptr) m_grid->SelectProperty(newest, false);
    const std::size_t count = m_receipts.size();
    // CallAfter runs once the current event is done, so focus is set only after the display can be
    // shown; count is captured by value.
    CallAfter([this, count] {
        if (IsShown()) m_grid->SetFocus();
        LogLine("Receipts listed = <" + std::to_string(count) + ">");
    });
}

const Receipt* myReceiptsDisplay::RowReceipt(wxPGProperty* row) const {
    if (row == nullptr) return nullptr;
    // The search compares row pointers, so a row from an earlier Populate no longer matches.
    for (std::size_t i = 0; i < m_rows.size() && i < m_receipts.size(); ++i) {
        if (m_rows[i] == row) return m_receipts[i].Damaged ? nullptr : &m_receipts[i];
    }
    return nullptr;
}

void myReceiptsDisplay::PrepareMenu(wxPGProperty* row) {
    myDisplay::PrepareMenu(row);
    if (m_menu != nullptr) m_menu->Enable(ID_CTX_SHOW_RECEIPT, RowReceipt(row) != nullptr);
}

bool myReceiptsDisplay::OpenRow(wxPGProperty* row) {
    const Receipt* receipt = RowReceipt(row);
    if (receipt == nullptr) return false;
    // The new window's parent is the top-level window, not this display.
    auto* window = new myReceiptWindow(wxGetTopLevelParent(this), *receipt);
    window->Show();
    return true;
}

void myReceiptsDisplay::OnShowReceipt(wxCommandEvent&) {
    if (m_menu != nullptr) OpenRow(m_menu->m_property);
}

void myReceiptsDisplay::OnDoubleClick(wxMouseEvent& event) {
    // A double click on a row without a readable receipt is skipped on to the grid.
    if (!OpenRow(m_grid->HitTest(event.GetPosition()).GetProperty())) event.Skip();
}

void myReceiptsDisplay::OnKey(wxKeyEvent& event) {
    const int key = event.GetKeyCode();
    // Other keys, and Return on a row without a receipt, go on to the grid.
    if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && OpenRow(m_grid->GetSelection())) return;
    event.Skip();
}

}  // namespace orvane
