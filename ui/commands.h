// The HMRC and import operations as the commands of the main window, its displays and its
// dialogs call them: the one place where the user interface meets the operations of the core.
// Each returns what the operation returns; the operation has already told the user why when
// it fails.
#pragma once

#include "hmrc/dialog_controls.h"
#include "settings/settings.h"

namespace orvane::ops {

// Authorisation in the browser for scope ("read:vat write:vat", or "hello" for the test).
bool RequestClientAuthorisation(const char* scope);

// The test operations of the sandbox's "Testing" menu.
bool TestHelloWorld();
bool TestRefreshToken();
bool TestFraudHeaders();
bool TestEncryption();

// The downloads, with the dialog's controls (count 0 and null: the defaults).
bool GetObligations(int count, const DialogControl* controls);
bool GetLiabilities(int count, const DialogControl* controls);
bool GetPayments(int count, const DialogControl* controls);
bool GetPenalties(int count, const DialogControl* controls);

// The filed return of a fulfilled obligation; scenario null for none.
bool ViewReturn(const VatPeriod* period, const char* scenario);
// The penalty display after the penalties download; the financial details of one charge.
bool ViewPenaltyDetails();
bool ViewFinancialDetail(const PenaltyRecord* entry);

// Submits the return for the first open obligation, after the legal declaration.
bool SubmitVatReturn(int count, const DialogControl* controls);

// The figures of a return from an export file (a result code for ShowResult) or from the
// command line's qualifiers.
int ImportValuesFromFile(const char* path);
void LoadCommandLineValues();

}  // namespace orvane::ops
