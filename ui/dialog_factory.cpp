/*
 * Maps a command identifier to the Build method of a new modeless request dialog. An identifier
 * without a dialog destroys the dialog just made and gives null.
 */
#include "ui/dialog_factory.h"

#include "ui/ids.h"
#include "ui/main_frame.h"
#include "ui/request_dialog.h"

namespace orvane {

myModelessDialog* CreateRequestDialog(myFrame* frame, int kind, const wxString& extension) {
    auto* dialog = new myModelessDialog(frame);
    switch (kind) {
        case ID_IMPORT:
            // Only the import dialog takes extension; every other kind ignores it.
            dialog->BuildImport(extension);
            break;
        case ID_SUBMIT_RETURN:
            dialog->BuildSubmission();
            break;
        case ID_VIEW_RETURN:
            dialog->BuildViewReturn();
            break;
        case ID_GET_OBLIGATIONS:
            dialog->BuildObligations();
            break;
        case ID_GET_LIABILITIES:
            dialog->BuildLiabilities();
            break;
        case ID_GET_PAYMENTS:
            dialog->BuildPayments();
            break;
        case ID_GET_PENALTIES:
            dialog->BuildPenalties();
            break;
        // The dialog already exists as a child of frame, so it is released through the toolkit's
        // Destroy before null is returned.
        default:
            dialog->Destroy();
            return nullptr;
    }
    return dialog;
}

}  // namespace orvane
