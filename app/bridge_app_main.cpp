// The program's entry point: registers the application factory with the window framework and
// runs its desktop main loop.
#include <wx/app.h>

namespace orvane {
wxAppConsole* CreateBridgeApp();
}

static wxAppInitializer g_bridgeAppInitializer(orvane::CreateBridgeApp);

wxIMPLEMENT_WXWIN_MAIN
