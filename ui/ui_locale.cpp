#include "ui/ui_locale.h"

#include <wx/uilocale.h>

#include <clocale>

namespace orvane {

bool UseUserLocale() {
    const bool taken = wxUILocale::UseDefault();
    // The amounts of the settings file, the import, the command line and the body of a return
    // are written and read by the C library (printf, strtod), which follows LC_NUMERIC: under
    // a German locale it would write "120,00" into the JSON HMRC receives.
    std::setlocale(LC_NUMERIC, "C");
    return taken;
}

}  // namespace orvane
