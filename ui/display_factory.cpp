/*
 * Maps each display type to the class that shows it, created as a child of parent.
 * DISPLAY_PROPERTIES, and any value the switch does not name, falls through to a plain myDisplay.
 */
#include "ui/display_factory.h"

#include "ui/penalty_displays.h"
#include "ui/receipts_display.h"
#include "ui/settings_displays.h"
#include "ui/status_display.h"
#include "ui/values_display.h"

namespace orvane {

myDisplay* CreateDisplay(DisplayType type, wxWindow* parent) {
    switch (type) {
        case DISPLAY_HMRC_SETTINGS:
            return new myUserSettingsDisplay(parent);
        case DISPLAY_CSV_SETTINGS:
            return new myCSVSettingsDisplay(parent);
        case DISPLAY_VAT_VALUES:
            return new myValuesDisplay(parent);
        case DISPLAY_SUBMISSIONS_HISTORY:
            return new myStatusDisplay(parent);
        case DISPLAY_PENALTY_DETAILS:
            return new myPenaltyDisplay(parent);
        case DISPLAY_PENALTY_DETAIL:
            return new myPenaltyDetailDisplay(parent);
        case DISPLAY_RECEIPTS:
            return new myReceiptsDisplay(parent);
        // DISPLAY_PROPERTIES has no class of its own, so it leaves the switch and gets the base
        // display below.
        case DISPLAY_PROPERTIES:
            break;
    }
    return new myDisplay(parent);
}

}  // namespace orvane
