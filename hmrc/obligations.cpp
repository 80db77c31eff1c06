// The three period downloads: obligations, liabilities and payments. Each replaces the entries
// of its kind in the period history with the records of HMRC's reply; the settings file is
// written by a later save.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hmrc/api_contract.h"
#include "hmrc/filing_checks.h"
#include "hmrc/interface.h"
#include "hmrc/json_scan.h"
#include "hmrc/period_reply.h"
#include "hmrc/vat_return.h"
#include "mox/date.h"
#include "mox/text.h"
#include "report/app_log.h"
#include "report/user_interface.h"
#include "settings/periods.h"

namespace orvane {

namespace {

// What a download asks for: from the request dialog, or the automatic defaults.
struct DownloadRequest {
    int status = 0;  // obligations: 0 all in the range, 1 open (no dates sent), 2 fulfilled
    DayNumber from = 0;
    DayNumber to = 0;
    std::string scenario;  // sandbox test scenario, empty for none
};

// Reads the controls of a download dialog: (status choice,) from date, to date, then the
// sandbox's test-scenario choice. Without a dialog the range ends today and starts 364 days
// earlier, or on the registration date when that is later.
DownloadRequest ReadDownloadControls(int count, const DialogControl* controls, bool hasStatus,
                                     const Settings& s) {
    DownloadRequest request;
    if (controls == nullptr) count = 0;
    const int firstDate = hasStatus ? 1 : 0;
    if (hasStatus && count > 0 && controls[0].kind == DialogControl::Kind::Choice &&
        (controls[0].index == 1 || controls[0].index == 2)) {
        request.status = controls[0].index;
    }
    if (count > firstDate + 1 && controls[firstDate].kind == DialogControl::Kind::Date &&
        controls[firstDate + 1].kind == DialogControl::Kind::Date) {
        request.from = controls[firstDate].date;
        request.to = controls[firstDate + 1].date;
    } else {
        request.to = Today();
        request.from = request.to - 364;
        if (s.VatRegistration > request.from) request.from = s.VatRegistration;
    }
    const int scenarioAt = firstDate + 2;
    if (UsingSandbox && count > scenarioAt &&
        controls[scenarioAt].kind == DialogControl::Kind::Choice &&
        controls[scenarioAt].index > 0) {
        request.scenario = controls[scenarioAt].text;
    }
    return request;
}

// "?from=YYYY-MM-DD&to=YYYY-MM-DD" for the range.
std::string DateRangeQuery(DayNumber from, DayNumber to) {
    std::int32_t fy = 0, fm = 0, fd = 0, ty = 0, tm = 0, td = 0;
    SplitDate(from, &fy, &fm, &fd, nullptr);
    SplitDate(to, &ty, &tm, &td, nullptr);
    char query[64];
    std::snprintf(query, sizeof query, hmrc_api::kDateRangeQuery, fy, fm, fd, ty, tm, td);
    return query;
}

// A date of a reply, read year, month, day; 0 when there is none or it does not parse.
DayNumber ReplyDate(std::string_view value) {
    if (value.empty()) return 0;
    DayNumber day = 0;
    ParseDate(&day, value.data(), "YND", -1);  // the text is terminated where value ends
    return day;
}

double ReplyAmount(std::string_view value) { return ParseAmount(value.data()); }

const JsonField<VatPeriod> kObligationFields[] = {
    {hmrc_api::kStatusKey, JsonValueKind::Text,
     [](VatPeriod& p, std::string_view v) { p.Status = v.empty() ? 0 : v.front(); }},
    {hmrc_api::kPeriodKeyKey, JsonValueKind::Text,
     [](VatPeriod& p, std::string_view v) { mox_text_copy(p.PeriodKey, v.substr(0, 4)); }},
    {hmrc_api::kStartKey, JsonValueKind::Text,
     [](VatPeriod& p, std::string_view v) { p.Start = ReplyDate(v); }},
    {hmrc_api::kEndKey, JsonValueKind::Text,
     [](VatPeriod& p, std::string_view v) { p.End = ReplyDate(v); }},
    {hmrc_api::kDueKey, JsonValueKind::Text,
     [](VatPeriod& p, std::string_view v) { p.Due = ReplyDate(v); }, true},
    {hmrc_api::kReceivedKey, JsonValueKind::Text,
     [](VatPeriod& p, std::string_view v) { p.Received = ReplyDate(v); }},
};

const JsonField<VatPeriod> kLiabilityFields[] = {
    {hmrc_api::kTaxPeriodKey, JsonValueKind::Container, nullptr},
    {hmrc_api::kFromKey, JsonValueKind::Text,
     [](VatPeriod& p, std::string_view v) { p.Start = ReplyDate(v); }},
    {hmrc_api::kToKey, JsonValueKind::Text,
     [](VatPeriod& p, std::string_view v) { p.End = ReplyDate(v); }},
    // Type keeps 35 characters; a longer type text is cut there.
    {hmrc_api::kTypeKey, JsonValueKind::Text,
     [](VatPeriod& p, std::string_view v) { mox_text_copy(p.Type, v); }},
    {hmrc_api::kDueKey, JsonValueKind::Text,
     [](VatPeriod& p, std::string_view v) { p.LiabilityDue = ReplyDate(v); }, true},
    {hmrc_api::kOriginalAmountKey, JsonValueKind::Number,
     [](VatPeriod& p, std::string_view v) { p.OriginalAmount = ReplyAmount(v); }},
    {hmrc_api::kOutstandingAmountKey, JsonValueKind::Number,
     [](VatPeriod& p, std::string_view v) { p.OutstandingAmount = ReplyAmount(v); }},
};

const JsonField<VatPeriod> kPaymentFields[] = {
    {hmrc_api::kAmountKey, JsonValueKind::Number,
     [](VatPeriod& p, std::string_view v) { p.Amount = ReplyAmount(v); }},
    {hmrc_api::kReceivedKey, JsonValueKind::Text,
     [](VatPeriod& p, std::string_view v) { p.PaymentDate = p.Start = ReplyDate(v); }},
};

// The array, record kind and field table of each reply. A payment without a received date
// keeps the date of the payment before it, so payment records are not started afresh.
struct PeriodReplyTable {
    const char* array;
    char kind;
    std::span<const JsonField<VatPeriod>> fields;
    bool freshEachRecord;
};

PeriodReplyTable TableOf(PeriodReplyKind kind) {
    switch (kind) {
        case PeriodReplyKind::Liabilities:
            return {hmrc_api::kLiabilitiesKey, 'L', kLiabilityFields, true};
        case PeriodReplyKind::Payments:
            return {hmrc_api::kPaymentsKey, 'P', kPaymentFields, false};
        case PeriodReplyKind::Obligations:
            break;
    }
    return {hmrc_api::kObligationsKey, 'O', kObligationFields, true};
}

// One download of the history: the request, then the reply's records in place of the entries
// of kind in the range. The history changes only once the reply has been found good.
class PeriodDownload {
public:
    PeriodDownload(Interface& client, const char* title, const char* pathFormat,
                   PeriodReplyKind kind)
        : m_client(client), m_title(title), m_pathFormat(pathFormat), m_kind(kind) {}

    bool Run(const DownloadRequest& request, std::string_view query, int removeFilter) {
        using namespace hmrc_api;
        Settings& s = m_client.Config();
        std::string path = VatApiPath(m_pathFormat, s.VatNumber);
        path.append(query);

        if (!m_client.GetAccessToken(kReadScope, kGrantReuseOrRefresh)) return false;
        if (!m_client.CreateRequest("GET", path.c_str()) ||
            !m_client.AddHeader(kAcceptLabel, kAcceptHeader) || !m_client.AddFraudHeaders() ||
            !m_client.AddAuthorization())
            return false;
        if (!request.scenario.empty()) {
            char header[204];
            std::snprintf(header, sizeof header, kTestScenarioHeader, request.scenario.c_str());
            (void)m_client.AddHeader(kTestScenarioLabel, header);
        }
        if (!m_client.SendRequest() || !m_client.GetRequestStatus() || !m_client.GetResponseData())
            return false;
        m_client.CloseRequest();

        // The records go into the history only once the reply was found good.
        std::vector<VatPeriod> records;
        if (!ReadPeriodReply(m_client.ResponseBuffer(), m_kind, records).KeyFound) {
            std::snprintf(m_client.MessageText(), Interface::kMessageSize,
                          "ERROR, <%s> Data Response Missing", TableOf(m_kind).array);
            Interface::Report(m_client.MessageText());
            return false;
        }
        RemovePeriods(TableOf(m_kind).kind, request.from, request.to, removeFilter, s);
        for (const VatPeriod& record : records) AddPeriod(record, s);
        return true;
    }

    // Connects when needed and writes the operation's log line.
    bool Begin() {
        if (!m_client.IsInitialised() && !m_client.Initialise()) return false;
        LogLine(m_title);
        return true;
    }

private:
    Interface& m_client;
    const char* m_title;
    const char* m_pathFormat;
    PeriodReplyKind m_kind;
};

}  // namespace

JsonRecordScan ReadPeriodReply(char* reply, PeriodReplyKind kind, std::vector<VatPeriod>& out) {
    const PeriodReplyTable table = TableOf(kind);
    VatPeriod fresh;
    fresh.Kind = table.kind;
    JsonRecordReader<VatPeriod> reader(
        table.fields, fresh, [&out](const VatPeriod& record) { out.push_back(record); },
        table.freshEachRecord, [](const char* line) { LogLine(line); });
    return JsonRecordScanner(reply, table.array, reader);
}

bool Interface::GetObligations(int count, const DialogControl* controls) {
    using namespace hmrc_api;
    WaitStep step(L"Downloading Latest Obligations");
    PeriodDownload download(*this, "Get Obligations", kObligationsPath,
                            PeriodReplyKind::Obligations);
    if (!download.Begin()) return false;
    DownloadRequest request = ReadDownloadControls(count, controls, true, m_settings);
    std::string query;
    if (request.status == 1) {
        query = kOpenObligationsQuery;
    } else {
        query = DateRangeQuery(request.from, request.to);
        if (request.status == 2) query += kFulfilledQuery;
    }
    if (!download.Run(request, query, request.status)) return false;
    ResolveDoubts(*this);  // returns whose fate was unknown, settled by the fresh obligations
    return true;
}

bool Interface::GetLiabilities(int count, const DialogControl* controls) {
    using namespace hmrc_api;
    WaitStep step(L"Downloading Liabilities");
    PeriodDownload download(*this, "Get Liabilities", kLiabilitiesPath,
                            PeriodReplyKind::Liabilities);
    if (!download.Begin()) return false;
    DownloadRequest request = ReadDownloadControls(count, controls, false, m_settings);
    return download.Run(request, DateRangeQuery(request.from, request.to), 0);
}

bool Interface::GetPayments(int count, const DialogControl* controls) {
    using namespace hmrc_api;
    WaitStep step(L"Downloading Payments");
    PeriodDownload download(*this, "Get Payments", kPaymentsPath, PeriodReplyKind::Payments);
    if (!download.Begin()) return false;
    DownloadRequest request = ReadDownloadControls(count, controls, false, m_settings);
    return download.Run(request, DateRangeQuery(request.from, request.to), 0);
}

}  // namespace orvane
