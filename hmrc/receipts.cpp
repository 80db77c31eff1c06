/*
 * Builds VAT return submission receipts, saves them as files, reads them back and renders them for
 * display. SubmissionReceipt assembles a receipt from the settings, the body that was sent (the
 * nine boxes), HMRC's reply body and its headers. RecordReceipt stamps the local time and writes
 * the receipt as indented JSON under a unique name in a Receipts folder beside the settings file.
 * ListReceipts reads that folder back, newest first, for one VAT number. ReceiptSummary and
 * ReceiptHtml turn one receipt into text or a page; ParseReceipt accepts only files whose "kind"
 * member matches.
 */
#include "hmrc/receipts.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "mox/date.h"
#include "report/app_log.h"
#include "report/user_interface.h"
#include "settings/atomic_file.h"

namespace orvane {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kFolderName[] = "Receipts";
// ReceiptJson writes this text and ParseReceipt requires it, so changing it makes every earlier
// file read as "not a receipt".
constexpr char kKind[] = "Orvane Bridge VAT receipt";
// The key of box i+1 sits at index i. TakeBoxes reads the sent body with these keys in this order.
constexpr const char* kBoxKeys[9] = {"vatDueSales",
                                     "vatDueAcquisitions",
                                     "totalVatDue",
                                     "vatReclaimedCurrPeriod",
                                     "netVatDue",
                                     "totalValueSalesExVAT",
                                     "totalValuePurchasesExVAT",
                                     "totalValueGoodsSuppliedExVAT",
                                     "totalAcquisitionsExVAT"};

// A text member of object, or "" when it is missing or not a text (a number is written out).
std::string Text(const Json& object, const char* key) {
    // An integer becomes decimal text; a fraction, a boolean, null, an array or an object gives
    // "".
    auto it = object.find(key);
    if (it == object.end()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<long long>());
    return "";
}

// The value of header name in a raw header block, "" when it is not there.
std::string HeaderValue(std::string_view headers, std::string_view name) {
    // The block is split at '\n' with any trailing '\r' dropped. The name is matched ignoring case
    // and must be followed at once by ':'. The first match wins, with spaces and tabs trimmed:
    // "receipt-id:  abc \r" gives "abc" for "Receipt-ID".
    std::size_t at = 0;
    while (at < headers.size()) {
        std::size_t end = headers.find('\n', at);
        if (end == std::string_view::npos) end = headers.size();
        std::string_view line = headers.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() <= name.size() || line[name.size()] != ':') continue;
        if (strncasecmp(line.data(), name.data(), name.size()) != 0) continue;
        line.remove_prefix(name.size() + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        return std::string(line);
    }
    return "";
}

}  // namespace

// Letters and digits are kept and every other byte becomes '_', with at most 16 characters, so a
// period key like "#001" gives "_001" and can never add a directory to the path.
std::string SafeFileStem(std::string_view key) {
    std::string name;
    for (char c : key) {
        const bool plain =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        name += plain ? c : '_';
        if (name.size() >= 16) break;
    }
    return name.empty() ? std::string("period") : name;
}

namespace {

std::string LocalNow() {
    DayNumber day = 0;
    std::int32_t time = 0;
    mox_local_now(&day, &time);
    // The division shows that time counts hundredths of a second since midnight: 4530000 gives
    // 45300 seconds, 12:35:00. The "date time" text sorts in time order, which the sorting in
    // ListReceipts relies on.
    const int seconds = time / 100;
    char text[48];
    std::snprintf(text, sizeof text, "%s %02d:%02d:%02d", IsoDate(day).c_str(), seconds / 3600,
                  seconds / 60 % 60, seconds % 60);
    return text;
}

}  // namespace

std::string IsoDate(DayNumber day) {
    // Day 0 stands for no date and gives "".
    if (day == 0) return "";
    std::int32_t year = 0, month = 0, dayOfMonth = 0, weekday = 0;
    SplitDate(day, &year, &month, &dayOfMonth, &weekday);
    char text[24];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, dayOfMonth);
    return text;
}

std::string ReceiptsFolder(std::string_view settingsPath) {
    // The receipts sit beside the settings file: "conf/settings" gives "conf/Receipts". With no
    // slash the current directory is used. A path in the root, such as "/settings", gives an empty
    // prefix and so "/Receipts".
    const std::size_t slash = settingsPath.rfind('/');
    std::string folder = slash == std::string_view::npos
                             ? std::string(".")
                             : std::string(settingsPath.substr(0, slash));
    if (folder.empty()) folder = "/";
    if (folder.back() != '/') folder += '/';
    return folder + kFolderName;
}

std::string ReceiptJson(const Receipt& r) {
    // ordered_json keeps insertion order, so the file lists its members in the order they are set
    // here.
    Json json;
    json["kind"] = kKind;
    json["vatNumber"] = r.VatNumber;
    json["environment"] = r.Sandbox ? "sandbox" : "production";
    json["periodKey"] = r.PeriodKey;
    json["periodStart"] = r.Start;
    json["periodEnd"] = r.End;
    json["periodDue"] = r.Due;
    json["origin"] = r.Origin;
    json["replyRead"] = r.ReplyRead;
    json["processingDate"] = r.ProcessingDate;
    json["formBundleNumber"] = r.FormBundleNumber;
    // These two are written only when present; ParseReceipt reads a missing member as "", so the
    // receipt reads back the same.
    if (!r.PaymentIndicator.empty()) json["paymentIndicator"] = r.PaymentIndicator;
    if (!r.ChargeRefNumber.empty()) json["chargeRefNumber"] = r.ChargeRefNumber;
    json["receiptId"] = r.ReceiptId;
    json["receiptTimestamp"] = r.ReceiptTimestamp;
    json["correlationId"] = r.CorrelationId;
    json["saved"] = r.Saved;
    Json boxes = Json::array();
    for (double box : r.Boxes) boxes.push_back(box);
    json["boxes"] = boxes;
    json["sentBody"] = r.Body;
    // Invalid UTF-8 (a typed key beyond ASCII) is replaced, never a reason to lose the receipt.
    return json.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool ParseReceipt(std::string_view text, Receipt& r) {
    // Parsing raises no exception: bad text yields a discarded value.
    Json json = Json::parse(text.begin(), text.end(), nullptr, false);
    // Fields read before a failure stay in r, and Damaged with its Problem tells ListReceipts and
    // ReceiptHtml how to show the file.
    auto damaged = [&r](const char* why) {
        r.Damaged = true;
        r.Problem = why;
        return false;
    };
    if (json.is_discarded()) return damaged("not readable JSON");
    if (!json.is_object() || Text(json, "kind") != kKind) return damaged("not a receipt");
    r.VatNumber = Text(json, "vatNumber");
    r.Sandbox = Text(json, "environment") == "sandbox";
    r.PeriodKey = Text(json, "periodKey");
    r.Start = Text(json, "periodStart");
    r.End = Text(json, "periodEnd");
    r.Due = Text(json, "periodDue");
    r.Origin = Text(json, "origin");
    auto read = json.find("replyRead");
    // A missing or non-boolean replyRead counts as read; only an explicit false says otherwise.
    r.ReplyRead = read == json.end() || !read->is_boolean() || read->get<bool>();
    r.ProcessingDate = Text(json, "processingDate");
    r.FormBundleNumber = Text(json, "formBundleNumber");
    r.PaymentIndicator = Text(json, "paymentIndicator");
    r.ChargeRefNumber = Text(json, "chargeRefNumber");
    r.ReceiptId = Text(json, "receiptId");
    r.ReceiptTimestamp = Text(json, "receiptTimestamp");
    r.CorrelationId = Text(json, "correlationId");
    r.Saved = Text(json, "saved");
    r.Body = Text(json, "sentBody");
    auto boxes = json.find("boxes");
    if (boxes != json.end() && boxes->is_array()) {
        // Only numeric entries among the first nine are taken; the other boxes keep the values r
        // already held.
        for (std::size_t i = 0; i < 9 && i < boxes->size(); ++i) {
            if ((*boxes)[i].is_number()) r.Boxes[i] = (*boxes)[i].get<double>();
        }
    }
    // A receipt without a VAT number or period key is damaged, even though every other field has
    // been filled in.
    if (r.VatNumber.empty() || r.PeriodKey.empty()) return damaged("VAT number or period missing");
    return true;
}

void TakeReply(Receipt& r, std::string_view body, std::string_view headers) {
    Json json = Json::parse(body.begin(), body.end(), nullptr, false);
    // The body's references are taken only when it parses as an object; otherwise r keeps the
    // values it had. The three header fields below are always replaced, with "" for a missing
    // header.
    if (!json.is_discarded() && json.is_object()) {
        r.ProcessingDate = Text(json, "processingDate");
        r.FormBundleNumber = Text(json, "formBundleNumber");
        r.PaymentIndicator = Text(json, "paymentIndicator");
        r.ChargeRefNumber = Text(json, "chargeRefNumber");
    }
    r.ReceiptId = HeaderValue(headers, "Receipt-ID");
    r.ReceiptTimestamp = HeaderValue(headers, "Receipt-Timestamp");
    r.CorrelationId = HeaderValue(headers, "X-CorrelationId");
}

bool TakeBoxes(Receipt& r, std::string_view text) {
    Json json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return false;
    for (int i = 0; i < 9; ++i) {
        auto it = json.find(kBoxKeys[i]);
        // A missing or non-numeric box becomes 0.
        r.Boxes[i] = it != json.end() && it->is_number() ? it->get<double>() : 0;
    }
    return true;
}

Receipt SubmissionReceipt(const Settings& s, std::string_view periodKey, const VatPeriod* period,
                          std::string_view body, std::string_view reply, std::string_view headers) {
    Receipt r;
    r.VatNumber = s.VatNumber;
    r.Sandbox = UsingSandbox;
    r.PeriodKey = std::string(periodKey);
    // When the caller passes no period, the first obligation record (kind 'O') with this key
    // supplies the dates. When none matches, the three dates stay "".
    for (const VatPeriod* p = s.Periods; period == nullptr && p != nullptr; p = p->Next) {
        if (p->Kind == 'O' && periodKey == p->PeriodKey) period = p;
    }
    if (period != nullptr) {
        r.Start = IsoDate(period->Start);
        r.End = IsoDate(period->End);
        r.Due = IsoDate(period->Due);
    }
    r.Body = std::string(body);
    r.ReplyRead = !reply.empty();
    TakeReply(r, reply, headers);
    (void)TakeBoxes(r, body);
    return r;
}

int WriteReceipt(const std::string& folder, const Receipt& receipt, std::string* path) {
    // EEXIST is accepted from mkdir, but the stat that follows still has to show a directory,
    // because a plain file of that name also gives EEXIST.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return errno;
    if (!S_ISDIR(info.st_mode)) return ENOTDIR;
    // The moment of writing names the file; a clash (two receipts in one second) takes a number.
    std::string stamp = receipt.Saved;
    // Spaces become '_' and colons '-', so "HH:MM:SS" turns into "HH-MM-SS" for the file name.
    for (char& c : stamp) {
        if (c == ' ' || c == ':') c = c == ' ' ? '_' : '-';
    }
    const std::string base = folder + "/" + SafeFileStem(receipt.PeriodKey) + "_" + stamp;
    std::string name = base + ".json";
    // A name that has a ".tmp" file beside it also counts as taken. The names go _2, _3 and on to
    // _999, and EEXIST is returned after that.
    for (int n = 2;
         ::access(name.c_str(), F_OK) == 0 || ::access((name + ".tmp").c_str(), F_OK) == 0; ++n) {
        if (n > 999) return EEXIST;
        name = base + "_" + std::to_string(n) + ".json";
    }
    const int result = WriteFileAtomic(name, ReceiptJson(receipt), 0600);
    // path is set only when the write succeeds.
    if (result == 0 && path != nullptr) *path = name;
    return result;
}

std::vector<Receipt> ListReceipts(const std::string& folder, std::string_view vatNumber) {
    std::vector<Receipt> list;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return list;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // Only names that end in ".json" after at least one more character are read.
        if (name.size() < 6 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        Receipt r;
        r.FileName = name;
        std::string text;
        const std::string full = folder + "/" + name;
        struct stat info {};
        if (::stat(full.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        // Files over 1 MiB are not read; they are listed as damaged.
        if (info.st_size > 1024 * 1024) {
            r.Damaged = true;
            r.Problem = "too large to be a receipt";
        } else if (int error = ReadWholeFile(full, &text); error != 0) {
            r.Damaged = true;
            r.Problem = std::strerror(error);
        } else if (ParseReceipt(text, r) && r.VatNumber != vatNumber) {
            continue;
        }
        list.push_back(std::move(r));
    }
    ::closedir(dir);
    // Newest Saved first, compared as text; ties fall back to the file name, descending. A damaged
    // file with no Saved time sorts last.
    std::sort(list.begin(), list.end(), [](const Receipt& a, const Receipt& b) {
        if (a.Saved != b.Saved) return a.Saved > b.Saved;
        return a.FileName > b.FileName;
    });
    return list;
}

std::string ReceiptSummary(const Receipt& r, double box5) {
    auto known = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
    char amount[64];
    // The amount is printed without its sign, and the sign chooses the label: box5 -120.5 gives
    // "Net VAT to be repaid: 120.50".
    std::snprintf(amount, sizeof amount, "%.2f", box5 < 0 ? -box5 : box5);
    std::string text = "HMRC has accepted the VAT return for period " + r.PeriodKey;
    if (!r.Start.empty() && !r.End.empty()) text += " (" + r.Start + " to " + r.End + ")";
    text += ".\n\n";
    text += "Processing date: " + known(r.ProcessingDate) + "\n";
    text += "Form bundle number: " + known(r.FormBundleNumber) + "\n";
    text += (box5 < 0 ? "Net VAT to be repaid: " : "Net VAT due: ") + std::string(amount) + "\n";
    text += "Payment indicator: " + known(r.PaymentIndicator) + "\n";
    text += "Charge reference: " + known(r.ChargeRefNumber) + "\n";
    text += "Due date: " + known(r.Due) + "\n";
    if (!r.ReplyRead) text += "\nHMRC's reply could not be read; its references are in the log.\n";
    return text;
}

namespace {

// Escapes &, <, > and the double quote, which makes the text fit for an element's content or for
// an attribute in double quotes.
std::string Html(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string ReceiptHtml(const Receipt& r) {
    // A damaged receipt shows only its file name and the problem.
    if (r.Damaged) {
        return "<html><body><h2>Damaged receipt</h2><p>The file " + Html(r.FileName) +
               " cannot be read as a receipt: " + Html(r.Problem) + ".</p></body></html>";
    }
    static const char* const kBoxNames[9] = {
        "VAT due on sales and other outputs",
        "VAT due on acquisitions from EU member states",
        "Total VAT due (boxes 1 and 2)",
        "VAT reclaimed on purchases and other inputs",
        "Net VAT to pay to HMRC or reclaim",
        "Total value of sales and all other outputs, excluding VAT",
        "Total value of purchases and all other inputs, excluding VAT",
        "Total value of supplies of goods to EU member states, excluding VAT",
        "Total value of acquisitions of goods from EU member states, excluding VAT"};
    auto row = [](const std::string& name, const std::string& value) {
        return "<tr><td>" + Html(name) + "</td><td><b>" + Html(value) + "</b></td></tr>\n";
    };
    std::string page = "<html><body>\n<h2>VAT return submission receipt</h2>\n";
    if (r.Sandbox) page += "<p><i>Filed with HMRC's sandbox, not the live service.</i></p>\n";
    page += "<table cellpadding=\"3\">\n";
    page += row("VAT registration number", r.VatNumber);
    page +=
        row("Period", r.PeriodKey + (r.Start.empty() ? "" : " (" + r.Start + " to " + r.End + ")"));
    if (!r.Due.empty()) page += row("Due date", r.Due);
    page += "</table>\n<h3>The return</h3>\n<table border=\"1\" cellpadding=\"3\">\n";
    for (int box = 1; box <= 9; ++box) {
        char amount[48];
        // Boxes 1 to 5 show pence and boxes 6 to 9 whole pounds: 1234.4 shows as "1234.40" in box
        // 1 and as "1234" in box 6.
        std::snprintf(amount, sizeof amount, box <= 5 ? "%.2f" : "%.0f", r.Boxes[box - 1]);
        page += "<tr><td>" + std::to_string(box) + "</td><td>" + kBoxNames[box - 1] +
                "</td><td align=\"right\">" + amount + "</td></tr>\n";
    }
    page += "</table>\n<h3>HMRC's references</h3>\n<table cellpadding=\"3\">\n";
    page += row("Form bundle number", r.FormBundleNumber);
    page += row("Processing date", r.ProcessingDate);
    if (!r.PaymentIndicator.empty()) page += row("Payment indicator", r.PaymentIndicator);
    if (!r.ChargeRefNumber.empty()) page += row("Charge reference", r.ChargeRefNumber);
    page += row("Receipt ID", r.ReceiptId);
    page += row("Receipt timestamp", r.ReceiptTimestamp);
    page += row("Correlation ID", r.CorrelationId);
    page += row("Received by this program", r.Saved);
    page += "</table>\n";
    // The origin "confirmed" adds a note that the receipt was rebuilt from HMRC's data.
    if (r.Origin == "confirmed")
        page +=
            "<p>Confirmed afterwards from HMRC's data: the reply to the submission was lost.</p>\n";
    page += "</body></html>\n";
    return page;
}

bool RecordReceipt(const Settings& s, const Receipt& receipt) {
    // A copy is stamped, so the caller's receipt is left unchanged. A receipt that already has a
    // Saved time keeps it.
    Receipt stamped = receipt;
    if (stamped.Saved.empty()) stamped.Saved = LocalNow();
    const std::string folder = ReceiptsFolder(s.SettingsPath);
    std::string path;
    const int error = WriteReceipt(folder, stamped, &path);
    if (error == 0) {
        LogLine("Receipt saved = <" + path + ">");
        return true;
    }
    // On failure the error is logged and then shown, in an error box when a main window exists and
    // as a message otherwise, and false is returned.
    const std::string text = "Error, the receipt of this return could not be saved in " + folder +
                             " (" + std::strerror(error) +
                             "). HMRC has the return: its references are in the log.";
    LogLine(text);
    UserInterface* ui = InstalledUserInterface();
    if (ui != nullptr && ui->HasMainWindow()) {
        ui->ShowErrorBox(WidenUtf8(text));
    } else {
        ShowMessage(std::string_view(text), true);
    }
    return false;
}

}  // namespace orvane
