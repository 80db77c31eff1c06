// The toolkit's floor for the start-up figures: the least a wxWidgets program linked with the
// same toolkit libraries as ours does to show a main window of the same default size.
#include <wx/app.h>
#include <wx/frame.h>

namespace {

class FloorApp : public wxApp {
public:
    bool OnInit() override {
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Orvane Floor Frame", wxDefaultPosition,
                                  wxSize(500, 200));
        frame->Centre(wxBOTH);
        frame->Show();
        return true;
    }
};

}  // namespace

wxIMPLEMENT_APP(FloorApp);
