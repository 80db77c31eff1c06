/*
 * Finds, shows, prints and exports the saved filing receipts of VAT periods. FindPeriodReceipt
 * scans the receipts folder for a period's key, and ShowPeriodReceipt opens a myReceiptWindow on
 * the match. The window builds the receipt's HTML once into m_html. The on-screen page, print
 * preview, printing and the PDF all use that same text, so all four agree. WriteHtmlPdf lays the
 * HTML out on A4 pages through cairo and writes a temporary file, which is renamed into place only
 * after cairo reports success.
 */
#include "ui/receipt_window.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <unistd.h>
#include <wx/button.h>
#include <wx/dcgraph.h>
#include <wx/filedlg.h>
#include <wx/graphics.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "report/app_log.h"
#include "report/user_interface.h"
#include "ui/ids.h"

namespace orvane {

namespace {

// A4 in PDF points; the HTML is laid out in screen pixels of 96 to the inch, as on screen.
constexpr double kPageWidthPt = 595.276;
// At 96 pixels to 72 points the page is lround(595.276 × 1.333) = 794 by lround(841.89 × 1.333) =
// 1123 pixels, and the 76-pixel margins leave 642 by 971 for the text.
constexpr double kPageHeightPt = 841.89;
constexpr double kPixelsPerPoint = 96.0 / 72.0;
constexpr int kMarginPx = 76;  // 20 mm
// No receipt comes near this; it bounds the work on a page break that never advances.
constexpr int kMostPages = 50;

// Invalid UTF-8 is shown byte by byte rather than as an empty string.
wxString Shown(const std::string& text) {
    wxString shown = wxString::FromUTF8(text);
    return shown.empty() && !text.empty() ? wxString::From8BitData(text.c_str()) : shown;
}

}  // namespace

bool FindPeriodReceipt(const Settings& s, const VatPeriod& period, Receipt* receipt) {
    // An empty key matches nothing, not even a receipt whose own key is empty.
    if (period.PeriodKey[0] == '\0') return false;
    const std::string_view key(period.PeriodKey);
    for (Receipt& r : ListReceipts(ReceiptsFolder(s.SettingsPath), s.VatNumber)) {
        // Newest first: the first readable receipt of the period is its latest filing.
        if (r.Damaged || r.PeriodKey != key) continue;
        // Moving out of the temporary list is fine because it is not read again; a null receipt
        // only asks whether a match exists.
        if (receipt != nullptr) *receipt = std::move(r);
        return true;
    }
    return false;
}

bool PeriodHasReceipt(const VatPeriod& period) {
    // The period must have kind 'O' and status 'F' before the folder is read at all.
    return period.Kind == 'O' && period.Status == 'F' &&
           FindPeriodReceipt(GlobalSettings(), period, nullptr);
}

bool ShowPeriodReceipt(wxWindow* parent, const VatPeriod& period) {
    Receipt receipt;
    // The first check applies the kind and status rule; the second search fills receipt.
    if (!PeriodHasReceipt(period) || !FindPeriodReceipt(GlobalSettings(), period, &receipt)) {
        return false;
    }
    // The frame is not kept here; wx deletes a top-level frame once it is closed.
    auto* window = new myReceiptWindow(parent, receipt);
    window->Show();
    return true;
}

wxString ReceiptPdfName(const Receipt& receipt) {
    const std::string stem = SafeFileStem(receipt.PeriodKey);
    // A key with nothing usable in it still yields a name, "VAT receipt unknown.pdf".
    return Shown("VAT receipt " + (stem.empty() ? std::string("unknown") : stem) + ".pdf");
}

bool WriteHtmlPdf(const wxString& html, const std::string& path, std::string* problem,
                  const std::string& title) {
    // Every failure path below unlinks this file, and only a finished surface is renamed onto
    // path, so a failed write leaves any existing file at path untouched.
    const std::string part = path + ".part";
    cairo_surface_t* surface = cairo_pdf_surface_create(part.c_str(), kPageWidthPt, kPageHeightPt);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        if (problem != nullptr) *problem = cairo_status_to_string(cairo_surface_status(surface));
        cairo_surface_destroy(surface);
        ::unlink(part.c_str());
        return false;
    }
#if CAIRO_VERSION >= CAIRO_VERSION_ENCODE(1, 16, 0)
    // The title is written only when one was given; both metadata calls are compiled in only
    // against cairo 1.16 or newer.
    if (!title.empty())
        cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, title.c_str());
    cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, "Orvane Bridge");
#endif
    cairo_t* cr = cairo_create(surface);
    // wx draws through a context of no known size: each page gets a fresh one, inside a saved
    // cairo state, so that the clip the HTML renderer leaves behind ends with its page.
    wxGraphicsRenderer* renderer = wxGraphicsRenderer::GetCairoRenderer();
    wxHtmlDCRenderer layout;
    std::vector<int> breaks;  // where each page starts, then where the last one ends
    bool drawn = true;
    // Page 0 always runs and computes the breaks; after that there is one pass for each pair of
    // neighbouring breaks. With breaks 0, 971 and 1600 there are two pages.
    for (std::size_t page = 0; drawn && (page == 0 || page + 1 < breaks.size()); ++page) {
        cairo_save(cr);
        wxGraphicsContext* context =
            renderer != nullptr ? renderer->CreateContextFromNativeContext(cr) : nullptr;
        // A missing cairo renderer or context ends the loop, and the whole write then fails.
        drawn = context != nullptr;
        if (drawn) {
            wxGCDC dc(context);  // owns the context
            // With this scale, coordinates drawn in pixels land in points, so the 96-per-inch
            // layout fills the A4 page.
            dc.SetUserScale(1.0 / kPixelsPerPoint, 1.0 / kPixelsPerPoint);
            // The DC is new on each page, so it must be set again before the renderer draws.
            layout.SetDC(&dc);
            if (page == 0) {
                const int width = static_cast<int>(std::lround(kPageWidthPt * kPixelsPerPoint));
                const int height = static_cast<int>(std::lround(kPageHeightPt * kPixelsPerPoint));
                layout.SetSize(width - 2 * kMarginPx, height - 2 * kMarginPx);
                layout.SetHtmlText(html);
                breaks.push_back(0);
                // next > breaks.back() stops at a break that does not advance, and the size test
                // caps the list at 51 entries, which is 50 pages.
                for (int next = layout.FindNextPageBreak(0);
                     next != wxNOT_FOUND && next > breaks.back() && breaks.size() <= kMostPages;
                     next = layout.FindNextPageBreak(next)) {
                    breaks.push_back(next);
                }
            } else {
                // This ends the previous page before the current one is drawn; the last page is
                // ended after the loop.
                cairo_show_page(cr);
            }
            if (page + 1 < breaks.size()) {
                layout.Render(kMarginPx, kMarginPx, breaks[page], breaks[page + 1]);
            }
        }
        // Restoring drops the clip the renderer left, so it does not carry over to the next page.
        cairo_restore(cr);
    }
    if (!drawn) {
        if (problem != nullptr) *problem = "no drawing context for PDF";
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        ::unlink(part.c_str());
        return false;
    }
    // cairo_destroy comes before finishing; finishing flushes the file, so the status read after
    // it tells whether the write worked.
    cairo_show_page(cr);
    cairo_destroy(cr);
    cairo_surface_finish(surface);
    const cairo_status_t status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        if (problem != nullptr) *problem = cairo_status_to_string(status);
        ::unlink(part.c_str());
        return false;
    }
    // On POSIX, rename replaces an existing file at path in one step.
    if (std::rename(part.c_str(), path.c_str()) != 0) {
        if (problem != nullptr) *problem = std::strerror(errno);
        ::unlink(part.c_str());
        return false;
    }
    return true;
}

myReceiptWindow::myReceiptWindow(wxWindow* parent, const Receipt& receipt)
    : wxFrame(parent, wxID_ANY, Shown("VAT Receipt " + receipt.PeriodKey), wxDefaultPosition,
              wxSize(640, 720)),
      m_receipt(receipt),
      m_html(Shown(ReceiptHtml(receipt))) {
    m_page = new wxHtmlWindow(this, wxID_ANY);
    m_page->SetPage(m_html);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, ID_RECEIPT_PREVIEW, L"Print Pre&view\u2026"), 0, wxALL, 4);
    buttons->Add(new wxButton(this, wxID_PRINT, L"&Print\u2026"), 0, wxALL, 4);
    buttons->Add(new wxButton(this, ID_RECEIPT_PDF, L"Save as P&DF\u2026"), 0, wxALL, 4);
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(this, wxID_CLOSE, "&Close"), 0, wxALL, 4);
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(m_page, 1, wxEXPAND);
    column->Add(buttons, 0, wxEXPAND);
    SetSizer(column);
    CentreOnParent();
    // The page, not a button, has the keyboard: a stray Return prints nothing.
    m_page->SetFocus();

    // The window title becomes the print job's name, and the window becomes the parent of the
    // printing dialogs.
    m_printing = std::make_unique<wxHtmlEasyPrinting>(GetTitle(), this);
    // wxHtmlEasyPrinting fills in @PAGENUM@ and @PAGESCNT@ on each printed page.
    m_printing->SetFooter("<p align=\"right\"><small>Page @PAGENUM@ of @PAGESCNT@</small></p>");

    Bind(wxEVT_BUTTON, &myReceiptWindow::OnPreview, this, ID_RECEIPT_PREVIEW);
    Bind(wxEVT_BUTTON, &myReceiptWindow::OnPrint, this, wxID_PRINT);
    Bind(wxEVT_BUTTON, &myReceiptWindow::OnSavePdf, this, ID_RECEIPT_PDF);
    Bind(wxEVT_BUTTON, &myReceiptWindow::OnCloseButton, this, wxID_CLOSE);
    LogLine("Receipt shown = <" + receipt.PeriodKey + "> form bundle <" + receipt.FormBundleNumber +
            ">");
}

myReceiptWindow::~myReceiptWindow() = default;

void myReceiptWindow::OnPreview(wxCommandEvent&) { m_printing->PreviewText(m_html); }

void myReceiptWindow::OnPrint(wxCommandEvent&) { m_printing->PrintText(m_html); }

void myReceiptWindow::OnSavePdf(wxCommandEvent&) {
    wxFileDialog ask(this, "Save the receipt as PDF", wxEmptyString, ReceiptPdfName(m_receipt),
                     "PDF files (*.pdf)|*.pdf", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    // Cancelling, or a dialog that returns no path, writes nothing.
    if (ask.ShowModal() != wxID_OK || ask.GetPath().empty()) return;
    SavePdf(ask.GetPath());
}

bool myReceiptWindow::SavePdf(const wxString& path) {
    std::string problem;
    const std::string file = path.utf8_string();
    // The window title, "VAT Receipt <key>", becomes the PDF's document title.
    if (WriteHtmlPdf(m_html, file, &problem, GetTitle().utf8_string())) {
        LogLine("Receipt saved as PDF = <" + file + ">");
        // Success shows on the status line only; a failure, handled below, also opens an error
        // box, and both outcomes are logged.
        ShowMessage(std::string_view("Receipt saved as " + file), false);
        return true;
    }
    const std::string text =
        "Error, the receipt could not be saved as " + file + " (" + problem + ").";
    LogLine(text);
    wxMessageBox(Shown(text), "*** ERROR ***", wxOK | wxICON_ERROR, this);
    return false;
}

// Close sends the usual close event, so the frame closes just as it would from its title bar.
void myReceiptWindow::OnCloseButton(wxCommandEvent&) { Close(); }

}  // namespace orvane
