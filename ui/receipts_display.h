// The receipts display: every receipt of this business, newest first, one row each (period,
// HMRC's processing date, form bundle number and time saved); a damaged file has a row that
// says so. A row's receipt opens with a double click, Return, or "Show Receipt".
#pragma once

#include <wx/window.h>

#include <cstddef>
#include <vector>

#include "hmrc/receipts.h"
#include "ui/display.h"

namespace orvane {

class myReceiptsDisplay : public myDisplay {
public:
    explicit myReceiptsDisplay(wxWindow* parent);

    // The base set-up, then three columns.
    void Setup(int type) override;
    // Reads the receipts folder again: a heading, a blank row, one row per receipt ("No
    // receipts yet" when there is none).
    void Populate() override;
    // Show Receipt is enabled on the row of a readable receipt.
    void PrepareMenu(wxPGProperty* row) override;

    // The receipts as listed, and the receipt of a row (null for other rows and damaged files).
    const std::vector<Receipt>& Receipts() const { return m_receipts; }
    const Receipt* RowReceipt(wxPGProperty* row) const;
    // Opens the receipt window of the row's receipt; false when the row has none.
    bool OpenRow(wxPGProperty* row);

private:
    void OnShowReceipt(wxCommandEvent& event);
    void OnDoubleClick(wxMouseEvent& event);
    void OnKey(wxKeyEvent& event);

    std::vector<Receipt> m_receipts;
    // The row of each receipt, by its place in m_receipts.
    std::vector<wxPGProperty*> m_rows;
};

}  // namespace orvane
