// One receipt shown in full, as the formal confirmation it prints as, with "Print…" and
// "Save as PDF…"; and the finding of a period's receipt for the displays.
#pragma once

#include <wx/frame.h>
#include <wx/html/htmlwin.h>
#include <wx/html/htmprint.h>

#include <memory>
#include <string>

#include "hmrc/receipts.h"
#include "settings/settings.h"

namespace orvane {

// The newest readable receipt of this business for the period (its key); false when there is
// none. The receipts are read from the folder beside the settings file.
bool FindPeriodReceipt(const Settings& s, const VatPeriod& period, Receipt* receipt);
// Whether "Show Receipt" can show something for the period: a fulfilled obligation that has a
// receipt.
bool PeriodHasReceipt(const VatPeriod& period);
// Opens the receipt window of the period's newest receipt; false (and nothing opened) when the
// period has none.
bool ShowPeriodReceipt(wxWindow* parent, const VatPeriod& period);

// The file name offered for a receipt saved as PDF: "VAT receipt <period key>.pdf".
wxString ReceiptPdfName(const Receipt& receipt);

// Lays html out on A4 pages, as wx's HTML printing does, and writes them as a PDF file at path.
// The file appears whole or not at all (written beside it first, then renamed). False, with
// the reason in *problem, when it could not be written. title names the document in its
// properties.
bool WriteHtmlPdf(const wxString& html, const std::string& path, std::string* problem,
                  const std::string& title = std::string());

class myReceiptWindow : public wxFrame {
public:
    // A new window, not yet shown, titled "VAT Receipt <period key>".
    myReceiptWindow(wxWindow* parent, const Receipt& receipt);
    ~myReceiptWindow() override;

    const Receipt& GetReceipt() const { return m_receipt; }
    wxHtmlWindow* Page() const { return m_page; }
    // Writes the receipt as PDF to path; tells the user how it went (status bar or error box).
    bool SavePdf(const wxString& path);

private:
    void OnPreview(wxCommandEvent& event);
    void OnPrint(wxCommandEvent& event);
    void OnSavePdf(wxCommandEvent& event);
    void OnCloseButton(wxCommandEvent& event);

    Receipt m_receipt;
    wxString m_html;
    wxHtmlWindow* m_page = nullptr;
    std::unique_ptr<wxHtmlEasyPrinting> m_printing;
};

}  // namespace orvane
