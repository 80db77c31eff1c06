// The one place that builds the request dialog of a command. The main window asks here after
// its one-dialog guard, so the dialogs are connected by this file alone.
#pragma once

#include <wx/dialog.h>

namespace orvane {

class myFrame;
class myModelessDialog;

// Builds and shows (modeless) the request dialog of kind (the command identifier: 5 import,
// 16 submission, 17 view return, 18 obligations, 19 liabilities, 20 payments, 21 penalties),
// child of frame. extension is the import file's ("txt" or "csv"). The dialog never destroys
// itself: it hides and wakes the idle processing, and the frame destroys it. Null when the
// kind has no dialog (nothing is shown then).
myModelessDialog* CreateRequestDialog(myFrame* frame, int kind, const wxString& extension);

}  // namespace orvane
