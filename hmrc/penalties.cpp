// Penalties and the financial details of one charge. HMRC's penalty documents are deeply nested
// and their shape is not modelled: each reply is kept whole as a flat list of elements that the
// penalty displays show as an indented tree.
#include "hmrc/penalties.h"

#include <cstdio>
#include <string>

#include "hmrc/api_contract.h"
#include "hmrc/interface.h"
#include "hmrc/json_scan.h"
#include "hmrc/vat_return.h"
#include "mox/text.h"
#include "report/app_log.h"
#include "report/user_interface.h"
#include "settings/periods.h"

namespace orvane {

namespace {

// Flattens the reply and hands each element, with its plain texts, to add (AddPenalty or
// AddPenaltyDetail), logging it as it goes.
template <class Add>
void StoreFlattened(char* reply, Add add) {
    JsonFlattener(reply, [&add](const JsonFlatEntry& entry) {
        // The views end where the flattener wrote a terminator; copies keep that explicit.
        const std::string key(entry.Key);
        const std::string value(entry.Value);
        const char* shownValue = entry.HasValue ? value.c_str() : nullptr;
        LogElement(entry.Level, key, shownValue);
        add(entry.Level, key.c_str(), shownValue, entry.Closes);
    });
}

}  // namespace

void StorePenaltiesReply(char* reply, Settings& s) {
    // The marker row of the status display goes with the old list and comes back with the new.
    RemovePeriods('1', 0, 0, 0, s);
    ClearPenalties(s);
    StoreFlattened(reply, [&s](int level, const char* name, const char* value, bool closes) {
        AddPenalty(level, name, value, closes, s);
    });
    VatPeriod marker;
    marker.Kind = '1';
    AddPeriod(marker, s);
}

void StorePenaltyDetailsReply(char* reply, Settings& s) {
    ClearPenaltyDetails(s);
    StoreFlattened(reply, [&s](int level, const char* name, const char* value, bool closes) {
        AddPenaltyDetail(level, name, value, closes, s);
    });
}

bool Interface::GetPenalties(int count, const DialogControl* controls) {
    using namespace hmrc_api;
    WaitStep step(L"Downloading Penalties");
    if (!IsInitialised() && !Initialise()) return false;
    LogLine("Get Penalties");
    if (!GetAccessToken(kReadScope, kGrantReuseOrRefresh)) return false;
    const std::string path = VatApiPath(kPenaltiesPath, m_settings.VatNumber);
    if (!CreateRequest("GET", path.c_str()) || !AddHeader(kAcceptLabel, kAcceptHeader) ||
        !AddFraudHeaders() || !AddAuthorization())
        return false;
    if (UsingSandbox && controls != nullptr && count > 0 &&
        controls[0].kind == DialogControl::Kind::Choice && controls[0].index > 0) {
        char header[204];
        std::snprintf(header, sizeof header, kTestScenarioHeader, controls[0].text.c_str());
        (void)AddHeader(kTestScenarioLabel, header);
    }
    if (!SendRequest() || !GetRequestStatus() || !GetResponseData()) return false;
    CloseRequest();

    StorePenaltiesReply(ResponseBuffer(), m_settings);
    return true;
}

bool Interface::ViewPenaltyDetails() {
    LogLine("View Penalty Details");
    SelectDisplay(DISPLAY_PENALTY_DETAILS);
    ShowMessage(std::string_view("Viewing Penalty Details"), false);
    return true;
}

bool Interface::ViewFinancialDetail(const PenaltyRecord* entry) {
    using namespace hmrc_api;
    WaitStep step(L"Downloading Individual Penalty Detail");
    if (!IsInitialised() && !Initialise()) return false;
    LogLine("View Individual Penalty Detail");
    if (entry == nullptr) return false;

    // Copied first: the entry may belong to the detail list this download replaces.
    char reference[sizeof entry->Value];
    mox_text_copy(reference, entry->Value);
    m_settings.Changed = true;
    SaveSettings(m_settings);

    if (!GetAccessToken(kReadScope, kGrantReuseOrRefresh)) return false;
    const std::string path = VatApiPath(kFinancialDetailsPath, m_settings.VatNumber, reference);
    if (!CreateRequest("GET", path.c_str()) || !AddHeader(kAcceptLabel, kAcceptHeader) ||
        !AddFraudHeaders() || !AddAuthorization() || !SendRequest() || !GetRequestStatus() ||
        !GetResponseData())
        return false;
    CloseRequest();

    StorePenaltyDetailsReply(ResponseBuffer(), m_settings);
    SelectDisplay(DISPLAY_PENALTY_DETAIL);
    ShowMessage(std::string_view("Viewing Individual Penalty Detail"), false);
    return true;
}

}  // namespace orvane
