/*
 * Marks a submission whose outcome is unknown with a per-period ".pending" file in the receipts
 * folder, then settles it against what HMRC reports. AfterFailedSubmission writes the mark on a
 * missing or 5xx reply and hands a 403 duplicate to ExplainDuplicate. ResolveDoubts, after an
 * obligations download, and CheckBeforeResubmission, before a new send, ask HMRC for the filed
 * return through FetchFiledReturn. A filed return yields a confirmed receipt, sets the obligation
 * to 'F', saves the settings and removes the mark. HMRC showing no return clears the mark so the
 * period can be sent again. The Settings object and its period list are shared and changed in
 * place.
 */
#include "hmrc/filing_checks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "hmrc/advice.h"
#include "hmrc/api_contract.h"
#include "hmrc/vat_return.h"
#include "mox/date.h"
#include "mox/text.h"
#include "report/app_log.h"
#include "report/user_interface.h"
#include "settings/atomic_file.h"

namespace orvane {

namespace {

constexpr char kPendingSuffix[] = ".pending";

// The same period key always gives the same path, so a later mark of a period takes the place of
// the earlier one.
std::string PendingPath(const Settings& s, std::string_view periodKey) {
    return ReceiptsFolder(s.SettingsPath) + "/" + SafeFileStem(periodKey) + kPendingSuffix;
}

// Logs text and shows it in the status bar and in a box of its own.
void Tell(const std::string& caption, const std::string& text) {
    LogLine(text);
    ShowMessage(std::string_view(text), false);
    ShowInformation(WidenUtf8(caption), WidenUtf8(text));
}

// Only obligation entries (Kind 'O') match; the first match in the list wins, and null means the
// period is not in the downloaded list.
VatPeriod* FindObligation(Settings& s, std::string_view periodKey) {
    for (VatPeriod* p = s.Periods; p != nullptr; p = p->Next) {
        if (p->Kind == 'O' && periodKey == p->PeriodKey) return p;
    }
    return nullptr;
}

// What asking HMRC for the return of a period found.
enum class Filed { Yes, No, Unknown };

// GET the filed return of periodKey into *json. A 404 means HMRC holds none; any other failure
// has been reported by the transport.
Filed FetchFiledReturn(Interface& client, std::string_view periodKey, std::string* json) {
    using namespace hmrc_api;
    Settings& s = client.Config();
    // Any failure before the request goes out gives Unknown, never No, so callers keep an existing
    // mark rather than allow a resend.
    if (!client.IsInitialised() && !client.Initialise()) return Filed::Unknown;
    if (!client.GetAccessToken(kReadScope, kGrantReuseOrRefresh)) return Filed::Unknown;
    const std::string key(periodKey);
    const std::string path = VatApiPath(kReturnPath, s.VatNumber, key.c_str());
    if (!client.CreateRequest("GET", path.c_str()) ||
        !client.AddHeader(kAcceptLabel, kAcceptHeader) || !client.AddFraudHeaders() ||
        !client.AddAuthorization() || !client.SendRequest())
        return Filed::Unknown;
    // Only a 404 counts as "no return"; any other failed status, such as 500, is Unknown, so a
    // passing server error never clears a doubt.
    if (!client.GetRequestStatus()) {
        return client.StatusCode() == 404 ? Filed::No : Filed::Unknown;
    }
    if (!client.GetResponseData()) return Filed::Unknown;
    client.CloseRequest();
    *json = client.ResponseBuffer();
    return Filed::Yes;
}

// The period is filed: fulfilled (received today unless HMRC said otherwise) and saved at once.
void MarkFulfilled(Settings& s, VatPeriod* period) {
    // Received keeps its date if it already has one; only a period not yet 'F' may get today's
    // date. The settings are saved even when the status was already 'F'.
    if (period == nullptr) return;
    if (period->Status != 'F') {
        period->Status = 'F';
        if (period->Received == 0) period->Received = Today();
    }
    s.Changed = true;
    SaveSettings(s);
}

// The receipt of a filing confirmed afterwards: the pending one with HMRC's figures.
void RecordConfirmed(Interface& client, const Receipt& pending, const std::string& filedJson) {
    // The copy carries over the pending receipt's fields, such as the period key and the body
    // sent; Origin, ReplyRead and Saved are reset before HMRC's boxes replace the figures.
    // Failures of TakeBoxes and RecordReceipt are ignored.
    Receipt confirmed = pending;
    confirmed.Origin = "confirmed";
    confirmed.ReplyRead = false;
    confirmed.Saved.clear();
    (void)TakeBoxes(confirmed, filedJson);
    (void)RecordReceipt(client.Config(), confirmed);
}

// Two decimals for the comparison table, e.g. 1234.5 gives "1234.50".
std::string Amount(double value) {
    char text[48];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

}  // namespace

bool MarkInDoubt(const Settings& s, const Receipt& pending) {
    const std::string folder = ReceiptsFolder(s.SettingsPath);
    // An existing folder is accepted; the folder is created owner-only and the mark is written
    // with mode 0600.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        LogLine("Error, the return in doubt could not be marked: " + std::string(strerror(errno)));
        return false;
    }
    const int error =
        WriteFileAtomic(PendingPath(s, pending.PeriodKey), ReceiptJson(pending), 0600);
    if (error != 0) {
        LogLine("Error, the return in doubt could not be marked: " + std::string(strerror(error)));
        return false;
    }
    LogLine("Return in doubt = <" + pending.PeriodKey + ">");
    return true;
}

bool IsInDoubt(const Settings& s, std::string_view periodKey) {
    // Only checks that the file exists, so a mark that ReturnsInDoubt cannot parse still blocks a
    // resubmission here.
    return ::access(PendingPath(s, periodKey).c_str(), F_OK) == 0;
}

std::vector<Receipt> ReturnsInDoubt(const Settings& s) {
    std::vector<Receipt> list;
    const std::string folder = ReceiptsFolder(s.SettingsPath);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return list;
    const std::size_t suffix = std::strlen(kPendingSuffix);
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // A name must be longer than the suffix and end with it; a file named only ".pending" is
        // skipped. Files of 1 MiB or more, and files that fail to parse, are skipped as well.
        if (name.size() <= suffix ||
            name.compare(name.size() - suffix, suffix, kPendingSuffix) != 0)
            continue;
        std::string text;
        Receipt r;
        if (ReadWholeFile(folder + "/" + name, &text) == 0 && text.size() < 1024 * 1024 &&
            ParseReceipt(text, r))
            list.push_back(std::move(r));
    }
    ::closedir(dir);
    return list;
}

void ClearDoubt(const Settings& s, std::string_view periodKey) {
    if (::unlink(PendingPath(s, periodKey).c_str()) == 0)
        LogLine("Return no longer in doubt = <" + std::string(periodKey) + ">");
}

void AfterFailedSubmission(Interface& client, std::string_view periodKey, VatPeriod* period,
                           std::string_view body) {
    const std::int32_t status = client.StatusCode();
    // The duplicate check comes before the status test, because a 403 is below 500 and would
    // otherwise return without a word.
    if (status == 403 && IsDuplicateSubmission(client.ResponseBuffer())) {
        ExplainDuplicate(client, periodKey, period);
        return;
    }
    // Status 0 (no reply at all) or 500 and above goes on to be marked; a 422, for example,
    // returns with no mark.
    if (status != 0 && status < 500) return;  // refused: HMRC did not file it
    Settings& s = client.Config();
    (void)MarkInDoubt(s, SubmissionReceipt(s, periodKey, period, body, "", ""));
    LogLine(kInDoubtText);
    ShowMessage(std::string_view(kInDoubtText), true);
    ShowInformation(L"Return in doubt", WidenUtf8(kInDoubtText));
}

void ExplainDuplicate(Interface& client, std::string_view periodKey, VatPeriod* period) {
    Settings& s = client.Config();
    // Taken before the fetch so that the "Prepared here" column shows the figures as they were
    // prepared.
    const VatReturnValues prepared = s.Values;  // fetching must not change what was prepared
    std::string filedJson;
    const Filed filed = FetchFiledReturn(client, periodKey, &filedJson);
    if (period == nullptr) period = FindObligation(s, periodKey);
    std::string text = std::string(kDuplicateText) + " (" + std::string(periodKey) + ").\n\n";
    // A 404 contradicts the duplicate reply, so nothing is marked fulfilled and the mark is left
    // in place.
    if (filed == Filed::No) {
        // HMRC's two answers disagree: the period stays as it is until HMRC can show the return.
        text += "Yet HMRC shows no return for it: check with HMRC before sending it again.";
        LogLine(text);
        ShowInformation(WidenUtf8(kDuplicateText), WidenUtf8(text));
        return;
    }
    // Reached on both Yes and Unknown: the duplicate reply alone is taken as proof that HMRC holds
    // a return.
    MarkFulfilled(s, period);
    ClearDoubt(s, periodKey);

    Receipt held;
    if (filed == Filed::Yes && TakeBoxes(held, filedJson)) {
        text += "Box\tFiled with HMRC\tPrepared here\n";
        bool differ = false;
        // Box n is compared with prepared.Value[n + 4], so box 1 uses Value[5] and box 9 uses
        // Value[13]. Box 5 is compared by absolute value and boxes 6 to 9 as rounded pounds, e.g.
        // 1234.56 becomes 1235. A gap under half a penny counts as equal.
        for (int box = 1; box <= 9; ++box) {
            double mine = prepared.Value[box + 4];
            if (box == 5) mine = std::fabs(mine);   // sent as its absolute value
            if (box >= 6) mine = std::round(mine);  // sent as whole pounds
            const double theirs = held.Boxes[box - 1];
            const bool same = std::fabs(theirs - mine) < 0.005;
            differ = differ || !same;
            text += std::to_string(box) + "\t" + Amount(theirs) + "\t" + Amount(mine) +
                    (same ? "" : "\t<- differs") + "\n";
        }
        text += differ ? "\nThe figures differ. A return cannot be sent twice: corrections go "
                         "through HMRC's error-correction process, not a second return."
                       : "\nThe figures are the same: nothing more needs to be sent.";
    } else {
        text +=
            "The filed figures could not be fetched; View Return shows them later. "
            "Corrections go through HMRC's error-correction process, not a second return.";
    }
    LogLine(text);
    ShowInformation(WidenUtf8(kDuplicateText), WidenUtf8(text));
}

void ResolveDoubts(Interface& client) {
    Settings& s = client.Config();
    for (const Receipt& pending : ReturnsInDoubt(s)) {
        VatPeriod* period = FindObligation(s, pending.PeriodKey);
        // A status of 'O' means HMRC shows the period still open, so the mark is dropped and the
        // user is told the return can be sent again.
        if (period == nullptr) continue;  // not in this download's range: asked again later
        if (period->Status == 'O') {
            ClearDoubt(s, pending.PeriodKey);
            Tell("Return not received", "HMRC has not received the return for period " +
                                            pending.PeriodKey + ": it can be sent again.");
            continue;
        }
        // Any status other than 'O' or 'F' leaves the mark for a later download.
        if (period->Status != 'F') continue;
        std::string filedJson;
        // A failed fetch keeps the mark; the next obligations download tries again.
        if (FetchFiledReturn(client, pending.PeriodKey, &filedJson) != Filed::Yes) continue;
        RecordConfirmed(client, pending, filedJson);
        MarkFulfilled(s, period);
        ClearDoubt(s, pending.PeriodKey);
        Tell("Return received", "HMRC has received the return for period " + pending.PeriodKey +
                                    ": it is recorded as filed and its receipt kept.");
    }
}

bool CheckBeforeResubmission(Interface& client, std::string_view periodKey, VatPeriod* period) {
    Settings& s = client.Config();
    // With no mark, the submission goes ahead without asking anything.
    if (!IsInDoubt(s, periodKey)) return true;
    const std::string question = std::string(kInDoubtText) + ".\n\nCheck with HMRC now?";
    if (!AskYesNo(L"Return in doubt", WidenUtf8(question))) {
        LogLine("VAT Submission Abandoned");
        ShowMessage(std::string_view("VAT Submission Abandoned"), false);
        return false;
    }
    std::string filedJson;
    switch (FetchFiledReturn(client, periodKey, &filedJson)) {
        case Filed::No:
            ClearDoubt(s, periodKey);
            LogLine("HMRC has no return for period " + std::string(periodKey));
            return true;
        case Filed::Yes: {
            Receipt pending;
            // The last readable mark for the key wins. When none can be read, a minimal receipt
            // with only the VAT number and period key is confirmed instead.
            for (const Receipt& r : ReturnsInDoubt(s)) {
                if (r.PeriodKey == periodKey) pending = r;
            }
            if (pending.PeriodKey.empty()) {
                pending.VatNumber = s.VatNumber;
                pending.PeriodKey = std::string(periodKey);
            }
            RecordConfirmed(client, pending, filedJson);
            if (period == nullptr) period = FindObligation(s, periodKey);
            MarkFulfilled(s, period);
            ClearDoubt(s, periodKey);
            Tell("Return received", "HMRC has received the return for period " +
                                        std::string(periodKey) +
                                        ": it is recorded as filed and its receipt kept. "
                                        "Nothing was sent again.");
            // False even though the check succeeded: the return is already filed, so the caller
            // must not send it.
            return false;
        }
        // A failed check keeps the mark and stops the submission, so the user can try again later.
        case Filed::Unknown:
            break;
    }
    return false;
}

}  // namespace orvane
