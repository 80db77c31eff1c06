// How a penalties reply and a financial-details reply become the flat element lists of Settings.
// The download operations (Interface::GetPenalties, Interface::ViewFinancialDetail) call these
// once the reply has arrived; they need no connection and can be exercised on their own.
#pragma once

#include "settings/settings.h"

namespace orvane {

// Replaces Penalties with the flattened reply (each element logged and appended through
// AddPenalty) and the penalties marker of the period history with a new one. reply must be
// zero-terminated; it is written into (see JsonFlattener).
void StorePenaltiesReply(char* reply, Settings& s);

// Replaces PenaltyDetails with the flattened reply (logged, appended through AddPenaltyDetail).
void StorePenaltyDetailsReply(char* reply, Settings& s);

}  // namespace orvane
