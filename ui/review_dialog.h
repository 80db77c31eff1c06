// The review window shown before the legal declaration of a submission: the period, the nine
// boxes as money, where the figures came from and every warning. "Continue" goes on to the
// declaration; when the figures may be for another period it stays disabled until the user
// ticks the confirmation.
#pragma once

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/dialog.h>

#include <vector>

#include "report/user_interface.h"

namespace orvane {

inline constexpr char kReviewTitle[] = "Review the VAT Return";

class ReviewDialog : public wxDialog {
public:
    ReviewDialog(wxWindow* parent, const ReturnReview& review);

    // Every text the window shows, in order (for the tests and the screen reader's order).
    std::vector<wxString> Texts() const;
    wxButton* ContinueButton() const { return m_continue; }
    wxCheckBox* Confirmation() const { return m_confirm; }

private:
    void OnConfirm(wxCommandEvent& event);

    wxButton* m_continue = nullptr;
    wxCheckBox* m_confirm = nullptr;
};

// Shows the review modally over parent; true when the user chose Continue.
bool RunReviewDialog(wxWindow* parent, const ReturnReview& review);

}  // namespace orvane
