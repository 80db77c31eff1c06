#include "ui/review_dialog.h"

#include <wx/display.h>
#include <wx/sizer.h>
#include <wx/statline.h>
#include <wx/stattext.h>

namespace orvane {

namespace {

constexpr int kWrapWidth = 560;

wxString ToWx(const std::wstring& text) { return wxString(text.data(), text.size()); }

wxStaticText* Heading(wxWindow* parent, const wxString& text) {
    auto* heading = new wxStaticText(parent, wxID_ANY, text);
    wxFont font = heading->GetFont();
    font.SetWeight(wxFONTWEIGHT_BOLD);
    heading->SetFont(font);
    return heading;
}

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
    auto* main = new wxBoxSizer(wxVERTICAL);

    main->Add(Heading(this, "The VAT return you are about to file"), 0, wxALL, 10);
    main->Add(new wxStaticText(this, wxID_ANY, PeriodLine(review)), 0, wxLEFT | wxRIGHT | wxBOTTOM,
              10);

    auto* boxes = new wxFlexGridSizer(2, 4, 24);
    boxes->AddGrowableCol(1);
    for (std::size_t i = 0; i < review.boxLabels.size() && i < review.boxTexts.size(); ++i) {
        boxes->Add(new wxStaticText(this, wxID_ANY, ToWx(review.boxLabels[i])));
        boxes->Add(new wxStaticText(this, wxID_ANY, ToWx(review.boxTexts[i])), 0, wxALIGN_RIGHT);
    }
    main->Add(boxes, 0, wxEXPAND | wxLEFT | wxRIGHT, 20);

    main->Add(new wxStaticLine(this), 0, wxEXPAND | wxALL, 10);
    main->Add(Heading(this, "Where the figures came from"), 0, wxLEFT | wxRIGHT, 10);
    for (const std::wstring& line : review.sources) {
        auto* text = new wxStaticText(this, wxID_ANY, ToWx(line));
        text->Wrap(kWrapWidth);
        main->AddSpacer(4);
        main->Add(text, 0, wxLEFT | wxRIGHT, 10);
    }

    main->Add(new wxStaticLine(this), 0, wxEXPAND | wxALL, 10);
    if (review.warnings.empty()) {
        main->Add(new wxStaticText(this, wxID_ANY, "Nothing in these figures looks doubtful."), 0,
                  wxLEFT | wxRIGHT, 10);
    } else {
        main->Add(Heading(this, "Please check"), 0, wxLEFT | wxRIGHT, 10);
        for (const std::wstring& line : review.warnings) {
            auto* text = new wxStaticText(this, wxID_ANY, L"\u2022 " + ToWx(line));
            text->Wrap(kWrapWidth);
            main->AddSpacer(4);
            main->Add(text, 0, wxLEFT | wxRIGHT, 10);
        }
    }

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

    if (m_confirm != nullptr) {
        m_continue->Disable();
        SetDefaultItem(FindWindow(wxID_CANCEL));
        m_confirm->SetFocus();
    } else {
        m_continue->SetDefault();
        m_continue->SetFocus();
    }
    SetEscapeId(wxID_CANCEL);
    SetSizerAndFit(main);

    // Never larger than the screen's work area, whatever the number of warnings.
    const int index = wxDisplay::GetFromWindow(parent != nullptr ? parent : this);
    const wxRect area =
        wxDisplay(index == wxNOT_FOUND ? 0u : static_cast<unsigned>(index)).GetClientArea();
    wxSize size = GetSize();
    if (size.y > area.height) size.y = area.height;
    if (size.x > area.width) size.x = area.width;
    SetSize(size);
    CentreOnParent();
}

std::vector<wxString> ReviewDialog::Texts() const {
    std::vector<wxString> texts;
    for (wxWindow* child : GetChildren()) {
        if (auto* text = dynamic_cast<wxStaticText*>(child)) texts.push_back(text->GetLabel());
        if (auto* box = dynamic_cast<wxCheckBox*>(child)) texts.push_back(box->GetLabel());
    }
    return texts;
}

void ReviewDialog::OnConfirm(wxCommandEvent& event) {
    m_continue->Enable(event.IsChecked());
    if (event.IsChecked()) m_continue->SetDefault();
}

bool RunReviewDialog(wxWindow* parent, const ReturnReview& review) {
    ReviewDialog dialog(parent, review);
    const int answer = dialog.ShowModal();
    // Continue counts only with the confirmation ticked, however the dialog was ended.
    return answer == wxID_OK &&
           (dialog.Confirmation() == nullptr || dialog.Confirmation()->IsChecked());
}

}  // namespace orvane
