/*
 * Passes each user-interface command straight to the core. The HMRC operations go to the object
 * GlobalInterface returns, and submission and import go to the functions of the orvane namespace.
 * Nothing is added on the way, so every result is the operation's own.
 */
#include "ui/commands.h"

#include "hmrc/interface.h"
#include "hmrc/vat_return.h"
#include "import/import_values.h"

namespace orvane::ops {

bool RequestClientAuthorisation(const char* scope) {
    return GlobalInterface().RequestClientAuthorisation(scope);
}

bool TestHelloWorld() { return GlobalInterface().TestHelloWorld(); }

bool TestRefreshToken() { return GlobalInterface().TestRefreshToken(); }

bool TestFraudHeaders() { return GlobalInterface().TestFraudHeaders(); }

bool TestEncryption() { return GlobalInterface().TestEncryption(); }

// count and controls pass through untouched, so what count 0 and null controls mean is left to the
// operation.
bool GetObligations(int count, const DialogControl* controls) {
    return GlobalInterface().GetObligations(count, controls);
}

bool GetLiabilities(int count, const DialogControl* controls) {
    return GlobalInterface().GetLiabilities(count, controls);
}

bool GetPayments(int count, const DialogControl* controls) {
    return GlobalInterface().GetPayments(count, controls);
}

bool GetPenalties(int count, const DialogControl* controls) {
    return GlobalInterface().GetPenalties(count, controls);
}

bool ViewReturn(const VatPeriod* period, const char* scenario) {
    return GlobalInterface().ViewReturn(period, scenario);
}

bool ViewPenaltyDetails() { return GlobalInterface().ViewPenaltyDetails(); }

bool ViewFinancialDetail(const PenaltyRecord* entry) {
    return GlobalInterface().ViewFinancialDetail(entry);
}

bool SubmitVatReturn(int count, const DialogControl* controls) {
    // Qualified with orvane:: because the unqualified name inside ops would find this very
    // function and call itself.
    return orvane::SubmitVatReturn(count, controls);
}

// The same qualification applies here; the result code is returned unchanged for the caller's
// ShowResult.
int ImportValuesFromFile(const char* path) { return orvane::ImportValuesFromFile(path); }

void LoadCommandLineValues() { orvane::LoadCommandLineValues(); }

}  // namespace orvane::ops
