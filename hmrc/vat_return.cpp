// Filing a VAT return and viewing a filed one.
#include "hmrc/vat_return.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "hmrc/api_contract.h"
#include "hmrc/filing_checks.h"
#include "hmrc/json_scan.h"
#include "hmrc/receipts.h"
#include "hmrc/return_review.h"
#include "mox/date.h"
#include "mox/text.h"
#include "report/app_log.h"
#include "report/user_interface.h"
#include "settings/periods.h"

namespace orvane {

namespace {

// The boxes of a return: the JSON field of box n is kBoxFields[n - 1]; Values slot n + 4.
constexpr const char* kBoxFields[9] = {
    hmrc_api::kVatDueSalesKey,         hmrc_api::kVatDueAcquisitionsKey,
    hmrc_api::kTotalVatDueKey,         hmrc_api::kVatReclaimedKey,
    hmrc_api::kNetVatDueKey,           hmrc_api::kTotalValueSalesKey,
    hmrc_api::kTotalValuePurchasesKey, hmrc_api::kTotalValueGoodsSuppliedKey,
    hmrc_api::kTotalAcquisitionsKey,
};
constexpr int kFirstBoxSlot = 5;

constexpr char kReturnTemplate[] =
    "{ \n\"periodKey\": \"%s\",\n\"vatDueSales\": %0.2lf,\n\"vatDueAcquisitions\": %0.2lf,\n"
    "\"totalVatDue\": %0.2lf,\n\"vatReclaimedCurrPeriod\": %0.2lf,\n\"netVatDue\": %0.2lf,\n"
    "\"totalValueSalesExVAT\": %0.0lf,\n\"totalValuePurchasesExVAT\": %0.0lf,\n"
    "\"totalValueGoodsSuppliedExVAT\": %0.0lf,\n\"totalAcquisitionsExVAT\": %0.0lf,\n"
    "\"finalised\": true}";

constexpr char kDeclaration[] =
    "When you submit this VAT information you are making a legal\n"
    "declaration that the information is true and complete.\n"
    "A false declaration can result in prosecution.\n\n"
    "Are you sure that you're ready to submit the VAT return for\n"
    "the period %s to %s";

// text as the contents of a JSON string: quotes, backslashes and control characters escaped.
std::string JsonEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out;
}

// The sandbox's scenario choice, when one other than its first entry ("no scenario") is set.
const char* ChosenScenario(int count, const DialogControl* controls, int at) {
    if (!UsingSandbox || controls == nullptr || count <= at) return nullptr;
    const DialogControl& choice = controls[at];
    if (choice.kind != DialogControl::Kind::Choice || choice.index <= 0) return nullptr;
    return choice.text.c_str();
}

bool AddScenarioHeader(Interface& client, const char* scenario) {
    char header[204];
    std::snprintf(header, sizeof header, hmrc_api::kTestScenarioHeader, scenario);
    return client.AddHeader(hmrc_api::kTestScenarioLabel, header);
}

// Logs every pair of a reply and keeps nothing.
class PairLogger final : public JsonRecordSink {
public:
    void Pair(std::string_view, std::string_view) override {}
    void Log(const char* line) override { LogLine(line); }
};

// Reads a filed return into the boxes of values.
class ReturnReader final : public JsonRecordSink {
public:
    explicit ReturnReader(VatReturnValues& values) : m_values(values) {}

    JsonValueKind KindOf(std::string_view key) override {
        return JsonKeyEquals(key, hmrc_api::kPeriodKeyKey) ? JsonValueKind::Text
                                                           : JsonValueKind::Number;
    }
    void Pair(std::string_view key, std::string_view value) override {
        for (int box = 0; box < 9; ++box) {
            if (JsonKeyEquals(key, kBoxFields[box])) {
                m_values.Value[kFirstBoxSlot + box] = ParseAmount(value.data());
                return;
            }
        }
    }
    void Log(const char* line) override { LogLine(line); }

private:
    VatReturnValues& m_values;
};

// The three request steps every VAT call shares after the token: open, Accept, fraud headers,
// bearer.
bool OpenVatRequest(Interface& client, const char* verb, const std::string& path) {
    using namespace hmrc_api;
    return client.CreateRequest(verb, path.c_str()) &&
           client.AddHeader(kAcceptLabel, kAcceptHeader) && client.AddFraudHeaders() &&
           client.AddAuthorization();
}

}  // namespace

std::string VatApiPath(const char* format, const char* vrn, const char* key) {
    // 36 characters at most in either field, each encoded to at most three.
    char vrnSegment[128] = {};
    char keySegment[128] = {};
    Interface::PercentEncode(vrnSegment, sizeof vrnSegment, vrn ? vrn : "");
    Interface::PercentEncode(keySegment, sizeof keySegment, key ? key : "");
    char path[384];
    std::snprintf(path, sizeof path, format, vrnSegment, keySegment);
    return path;
}

std::string SandboxPeriodKey(std::string_view typed) {
    std::string key;
    for (std::size_t i = 0; i < typed.size() && key.size() < 21;) {
        const unsigned char c = static_cast<unsigned char>(typed[i++]);
        if (c < 0x80) {
            key += static_cast<char>(c);
            continue;
        }
        // One "_" for each character beyond ASCII, however many bytes UTF-8 gave it.
        key += '_';
        const int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        for (int n = 0;
             n < more && i < typed.size() && (static_cast<unsigned char>(typed[i]) & 0xC0) == 0x80;
             ++n)
            ++i;
    }
    return key;
}

bool ComposeReturnBody(char* out, std::size_t size, std::string_view periodKey,
                       const VatReturnValues& values) {
    if (out == nullptr || size == 0) return false;
    const double* box = values.Value + kFirstBoxSlot - 1;  // box[n] is box n
    const std::string key = JsonEscape(periodKey);
    const int length =
        std::snprintf(out, size, kReturnTemplate, key.c_str(), box[1], box[2], box[3], box[4],
                      std::fabs(box[5]), box[6], box[7], box[8], box[9]);
    if (length < 0 || static_cast<std::size_t>(length) >= size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

bool SubmitVatReturn(int count, const DialogControl* controls) {
    return SubmitVatReturn(GlobalInterface(), count, controls);
}

bool SubmitVatReturn(Interface& client, int count, const DialogControl* controls) {
    using namespace hmrc_api;
    Settings& s = client.Config();
    WaitStep step(L"Submitting the VAT return",
                  L"The VAT return is being sent and can no longer be cancelled");
    if (!client.IsInitialised() && !client.Initialise()) return false;
    LogLine("SubmitVatReturn");

    // A return HMRC already holds, viewed from it, is never offered as the next period's: the
    // menu allows it whenever any figures are loaded.
    const std::string refusal = FiledReturnRefusal(s.Values);
    if (!refusal.empty()) {
        LogLine(refusal);
        ShowMessage(std::string_view(refusal), true);
        if (UserInterface* ui = InstalledUserInterface(); ui != nullptr && ui->HasMainWindow())
            ShowErrorBox(WidenUtf8(refusal));
        return false;
    }

    // The period: in the sandbox the key typed in the dialog, otherwise the earliest open
    // obligation of the history.
    std::string periodKey;
    char start[24] = "xx";
    char end[24] = "yy";
    VatPeriod* period = nullptr;
    if (UsingSandbox && controls != nullptr && count >= 2 &&
        controls[1].kind == DialogControl::Kind::Text) {
        periodKey = SandboxPeriodKey(controls[1].text);
    } else {
        period = FirstOpenObligation(s);
        if (period == nullptr) {
            Interface::Report("There are no OPEN Vat Periods.");
            return false;
        }
        periodKey = period->PeriodKey;
        FormatDate(start, period->Start, "DD-MMM-YYYY");
        FormatDate(end, period->End, "DD-MMM-YYYY");
    }

    // A period whose last return may have reached HMRC is checked before anything is sent.
    if (!CheckBeforeResubmission(client, periodKey, period)) return false;

    // The figures, their period and their source are shown before the declaration; Cancel
    // abandons as the declaration's No does.
    const ReturnReview review = MakeReturnReview(s, periodKey, period);
    for (const std::wstring& warning : review.warnings) LogLine("Review: " + NarrowUtf8(warning));
    const bool reviewed = ReviewReturn(review);

    char question[512];
    std::snprintf(question, sizeof question, kDeclaration, start, end);
    if (!reviewed || !AskYesNo(L"Please confirm", WidenUtf8(question))) {
        LogLine("VAT Submission Abandoned");
        ShowMessage(std::string_view("VAT Submission Abandoned"), false);
        return false;
    }

    if (!client.GetAccessToken(kWriteScope, kGrantReuseOrRefresh)) return false;
    const std::string path = VatApiPath(kReturnsPath, s.VatNumber);
    char body[512];
    if (!ComposeReturnBody(body, sizeof body, periodKey, s.Values)) {
        Interface::Report("Error, the VAT Return values are too large to send");
        return false;
    }
    if (!OpenVatRequest(client, "POST", path) ||
        !client.AddHeader(kSubmissionLabel, kJsonContentHeader))
        return false;
    if (const char* scenario = ChosenScenario(count, controls, 0))
        (void)AddScenarioHeader(client, scenario);
    if (!client.SendRequest(body)) return false;
    if (!client.GetRequestStatus()) {
        AfterFailedSubmission(client, periodKey, period, body);
        return false;
    }

    char receipt[208];
    char line[256];
    if (client.GetHeaderValue(kReceiptIdHeader, receipt)) {
        std::snprintf(line, sizeof line, "ReceiptID = <%s>", receipt);
        LogLine(line);
    } else {
        LogLine("ReceiptID NOT Recvd");
    }
    if (client.GetHeaderValue(kReceiptTimestampHeader, receipt)) {
        std::snprintf(line, sizeof line, "ReceiptTimestamp = <%s>", receipt);
        LogLine(line);
    } else {
        LogLine("ReceiptTimestamp NOT Recvd");
    }

    // HMRC has filed the return once it answered with success: a reply body that cannot be read
    // (cut off, too long) must not leave the period open, or the user would file it again.
    const bool replyRead = client.GetResponseData();
    client.CloseRequest();

    if (period != nullptr) {
        const DayNumber today = Today();
        period->Status = 'F';
        period->Received = today;
        s.Values.SentDate = today;
        s.Changed = true;
        SaveSettings(s);
    }

    char* reply = client.ResponseBuffer();
    // The receipt is kept before the user is told: a failure to keep it is reported on its own.
    const Receipt filed = SubmissionReceipt(s, periodKey, period, body, replyRead ? reply : "",
                                            client.ResponseHeaders());
    (void)RecordReceipt(s, filed);
    if (replyRead && reply[0] == '{') {
        PairLogger logger;
        JsonRecordScanner(reply, nullptr, logger);
    }
    const char* done =
        replyRead ? "VAT Submission Completed ok" : "VAT Submission Completed ok (reply not read)";
    LogLine(done);
    ShowMessage(std::string_view(done), false);
    ShowInformation(L"VAT Return Filed", WidenUtf8(ReceiptSummary(filed, s.Values.Value[9])));
    return true;
}

bool Interface::ViewReturn(const VatPeriod* period, const char* scenario) {
    using namespace hmrc_api;
    WaitStep step(L"Downloading the VAT Return");
    if (!IsInitialised() && !Initialise()) return false;
    LogLine("View Return");
    if (period == nullptr) return false;

    // The entry is copied: nothing below may depend on it staying in the history.
    const VatPeriod entry = *period;
    m_settings.Changed = true;
    SaveSettings(m_settings);

    if (!GetAccessToken(kReadScope, kGrantReuseOrRefresh)) return false;
    if (!OpenVatRequest(*this, "GET",
                        VatApiPath(kReturnPath, m_settings.VatNumber, entry.PeriodKey)))
        return false;
    if (UsingSandbox && scenario != nullptr && scenario[0] != '\0')
        (void)AddScenarioHeader(*this, scenario);
    if (!SendRequest() || !GetRequestStatus() || !GetResponseData()) return false;
    CloseRequest();

    VatReturnValues& values = m_settings.Values;
    values = VatReturnValues{};
    values.Source = 1;  // previous return
    values.Date = Today();
    values.StartDate = entry.Start;
    values.EndDate = entry.End;
    values.DueDate = entry.Due;
    values.SentDate = entry.Received;
    ReturnReader reader(values);
    JsonRecordScanner(ResponseBuffer(), nullptr, reader);
    m_settings.Changed = true;

    SelectDisplay(DISPLAY_VAT_VALUES);
    ShowMessage(std::string_view("Viewing Return"), false);
    return true;
}

}  // namespace orvane
