/*
 * Builds the review window from a ReturnReview and reports whether the user chose to go on. The
 * constructor puts the heading, period line, box figures, sources and warnings into a vertically
 * scrolling body. The optional confirmation box and the Continue and Cancel buttons sit below the
 * body. The window is fitted to its content, then shrunk to the display's work area if it is
 * taller. Texts gathers the labels in creation order. RunReviewDialog shows the window modally and
 * accepts OK only when any confirmation box is ticked.
 */
#include "ui/review_dialog.h"

#include <wx/display.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <algorithm>

namespace orvane {

namespace {

// Pixel width at which source and warning lines wrap, so long explanations keep the column narrow.
constexpr int kWrapWidth = 560;

// Passes the length explicitly, so the whole wide string is converted rather than stopping at a
// terminator.
wxString ToWx(const std::wstring& text) { return wxString(text.data(), text.size()); }

wxStaticText* Heading(wxWindow* parent, const wxString& text) {
    auto* heading = new wxStaticText(parent, wxID_ANY, text);
    wxFont font = heading->GetFont();
    font.SetWeight(wxFONTWEIGHT_BOLD);
    heading->SetFont(font);
    return heading;
}

// With start, end, due and key all present this gives "Period S to E, due D (period key K)"; an
// empty due or key drops its part. With no start, only the key is shown. The end text is used
// unchecked.
wxString PeriodLine(const ReturnReview& review) {
    wxString line;
    if (!review.start.empty()) {
        line = "Period " + ToWx(review.start) + " to " + ToWx(review.end);
        if (!review.due.empty()) line += ", due " + ToWx(review.due);
        if (!review.periodKey.empty()) line += " (period key " + ToWx(review.periodKey) + ")";
    } else {
        line = "Period key " + ToWx(review.periodKey) +
               " (its dates are not among the downloaded obligations)";
    }
    return line;
}

}  // namespace

ReviewDialog::ReviewDialog(wxWindow* parent, const ReturnReview& review)
    : wxDialog(parent, wxID_ANY, kReviewTitle, wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE) {
    // The figures, their sources and the warnings scroll when they outgrow the screen; the
    // confirmation and the buttons below them stay in sight.
    auto* body = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
    auto* column = new wxBoxSizer(wxVERTICAL);

    column->Add(Heading(body, "The VAT return you are about to file"), 0, wxALL, 10);
    column->Add(new wxStaticText(body, wxID_ANY, PeriodLine(review)), 0,
                wxLEFT | wxRIGHT | wxBOTTOM, 10);

    // Two columns with a 4 pixel vertical and 24 pixel horizontal gap; the growable value column
    // lets the right-aligned figures line up at its edge.
    auto* boxes = new wxFlexGridSizer(2, 4, 24);
    boxes->AddGrowableCol(1);
    // Stops at the shorter of the two lists, so a label without a text, or a text without a label,
    // is not shown.
    for (std::size_t i = 0; i < review.boxLabels.size() && i < review.boxTexts.size(); ++i) {
        boxes->Add(new wxStaticText(body, wxID_ANY, ToWx(review.boxLabels[i])));
        boxes->Add(new wxStaticText(body, wxID_ANY, ToWx(review.boxTexts[i])), 0, wxALIGN_RIGHT);
    }
    column->Add(boxes, 0, wxEXPAND | wxLEFT | wxRIGHT, 20);

    column->Add(new wxStaticLine(body), 0, wxEXPAND | wxALL, 10);
    column->Add(Heading(body, "Where the figures came from"), 0, wxLEFT | wxRIGHT, 10);
    for (const std::wstring& line : review.sources) {
        auto* text = new wxStaticText(body, wxID_ANY, ToWx(line));
        text->Wrap(kWrapWidth);
        column->AddSpacer(4);
        column->Add(text, 0, wxLEFT | wxRIGHT, 10);
    }

    column->Add(new wxStaticLine(body), 0, wxEXPAND | wxALL, 10);
    if (review.warnings.empty()) {
        column->Add(new wxStaticText(body, wxID_ANY, "Nothing in these figures looks doubtful."), 0,
                    wxLEFT | wxRIGHT | wxBOTTOM, 10);
    } else {
        column->Add(Heading(body, "Please check"), 0, wxLEFT | wxRIGHT, 10);
        for (const std::wstring& line : review.warnings) {
            auto* text = new wxStaticText(body, wxID_ANY, L"\u2022 " + ToWx(line));
            text->Wrap(kWrapWidth);
            column->AddSpacer(4);
            column->Add(text, 0, wxLEFT | wxRIGHT, 10);
        }
        column->AddSpacer(10);
    }
    body->SetSizer(column);
    // Scrolls only vertically, 10 pixels per step.
    body->SetScrollRate(0, 10);

    auto* main = new wxBoxSizer(wxVERTICAL);
    main->Add(body, 1, wxEXPAND);

    // Only this box exists when confirmation is needed; its presence is what later disables
    // Continue and what RunReviewDialog checks.
    if (review.needsConfirmation) {
        m_confirm = new wxCheckBox(this, wxID_ANY, ToWx(review.confirmation));
        main->Add(m_confirm, 0, wxLEFT | wxRIGHT | wxTOP, 10);
        m_confirm->Bind(wxEVT_CHECKBOX, &ReviewDialog::OnConfirm, this);
    }

    auto* buttons = new wxStdDialogButtonSizer();
    m_continue = new wxButton(this, wxID_OK, "&Continue");
    buttons->AddButton(m_continue);
    buttons->AddButton(new wxButton(this, wxID_CANCEL, "Cancel"));
    buttons->Realize();
    main->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 10);

    // With a confirmation, Cancel is the default, so Enter cannot continue before the box is
    // ticked.
    if (m_confirm != nullptr) {
        m_continue->Disable();
        SetDefaultItem(FindWindow(wxID_CANCEL));
        m_confirm->SetFocus();
    } else {
        m_continue->SetDefault();
        m_continue->SetFocus();
    }
    SetEscapeId(wxID_CANCEL);
    // The body asks for room for all it holds, and a scroll bar's width, so that the window
    // opens showing everything whenever the screen has the room.
    const wxSize content = column->GetMinSize();
    // GetMetric can report a negative value when the width is unknown, hence the clamp to 0 below.
    const int scrollBar = wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, body);
    body->SetMinClientSize(wxSize(content.x + std::max(scrollBar, 0), content.y));
    SetSizerAndFit(main);

    // Never taller than the screen's work area, whatever the number of warnings: the body gives
    // up the excess and scrolls.
    const int index = wxDisplay::GetFromWindow(parent != nullptr ? parent : this);
    const wxRect area =
        wxDisplay(index == wxNOT_FOUND ? 0u : static_cast<unsigned>(index)).GetClientArea();
    // Example: the dialog is 900 high and the work area is 800, so the excess is 100. The body's
    // minimum becomes content.y - 100, but never less than 120 DIP.
    const int excess = GetSize().y - area.height;
    if (excess > 0) {
        const int least = FromDIP(120);
        body->SetMinClientSize(
            wxSize(content.x + std::max(scrollBar, 0), std::max(content.y - excess, least)));
        // Clearing the old minimum and reapplying the sizer's hints lets the dialog shrink to the
        // reduced body.
        SetMinSize(wxDefaultSize);
        main->SetSizeHints(this);
    }
    CentreOnParent();
}

std::vector<wxString> ReviewDialog::Texts() const {
    std::vector<wxString> texts;
    // The lambda receives itself to recurse. Static texts and check boxes contribute their labels,
    // and any other window is searched through its children, in creation order.
    auto gather = [&texts](const wxWindow* window, auto& self) -> void {
        for (const wxWindow* child : window->GetChildren()) {
            if (auto* text = dynamic_cast<const wxStaticText*>(child)) {
                texts.push_back(text->GetLabel());
            } else if (auto* box = dynamic_cast<const wxCheckBox*>(child)) {
                texts.push_back(box->GetLabel());
            } else {
                self(child, self);
            }
        }
    };
    gather(this, gather);
    return texts;
}

void ReviewDialog::OnConfirm(wxCommandEvent& event) {
    // Continue follows the tick; ticking also makes it the default button.
    m_continue->Enable(event.IsChecked());
    if (event.IsChecked()) m_continue->SetDefault();
}

bool RunReviewDialog(wxWindow* parent, const ReturnReview& review) {
    // Constructed on the stack, so the dialog is destroyed when the function returns.
    ReviewDialog dialog(parent, review);
    const int answer = dialog.ShowModal();
    // Continue counts only with the confirmation ticked, however the dialog was ended.
    return answer == wxID_OK &&
           (dialog.Confirmation() == nullptr || dialog.Confirmation()->IsChecked());
}

}  // namespace orvane
