// The receipt archive: one JSON file for every return HMRC accepted, kept in the "Receipts"
// folder beside the settings file (folder 0700, files 0600). A receipt is written once and never
// replaced; a second receipt for the same period gets a file of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mox/date.h"
#include "settings/settings.h"

namespace orvane {

// What the user can show HMRC about one filed return.
struct Receipt {
    std::string VatNumber;
    bool Sandbox = false;  // filed with HMRC's sandbox, not the live service
    std::string PeriodKey;
    std::string Start, End, Due;  // the period's dates, "YYYY-MM-DD" ("" when not known)
    std::string Body;             // the JSON body exactly as it was sent ("" when not known)
    // HMRC's reply: processingDate, formBundleNumber, paymentIndicator, chargeRefNumber.
    std::string ProcessingDate, FormBundleNumber, PaymentIndicator, ChargeRefNumber;
    // HMRC's receipt headers.
    std::string ReceiptId, ReceiptTimestamp, CorrelationId;
    std::string Saved;      // local date and time of the receipt, "YYYY-MM-DD HH:MM:SS"
    bool ReplyRead = true;  // false: HMRC accepted the return but its reply was lost
    // How the filing became known: "submitted" (HMRC's reply to this program), or "confirmed"
    // (read back from HMRC afterwards, when the reply was lost or HMRC already held it).
    std::string Origin = "submitted";
    // The nine boxes as filed (box n in Boxes[n - 1]); taken from Body, or from HMRC's data.
    double Boxes[9] = {};

    // Set by reading: the file's name, and whether it could not be read as a receipt.
    std::string FileName;
    bool Damaged = false;
    std::string Problem;  // why it is damaged
};

// The folder of the receipts: "Receipts" in the folder of settingsPath.
std::string ReceiptsFolder(std::string_view settingsPath);

// The receipt as the text of its file (a JSON object, keys in a fixed order).
std::string ReceiptJson(const Receipt& receipt);

// Reads the text of a receipt file; false (Damaged set, Problem says why) when it is not a
// receipt. Unknown keys are ignored.
bool ParseReceipt(std::string_view text, Receipt& receipt);

// Takes HMRC's 201 reply body (processingDate, formBundleNumber, paymentIndicator,
// chargeRefNumber; other keys ignored) and the receipt headers from the raw header block
// (lines "Name: value", names in any case) into receipt. A body that is not JSON leaves those
// fields empty.
void TakeReply(Receipt& receipt, std::string_view body, std::string_view headers);

// Takes the nine boxes from a return's JSON (the body sent, or HMRC's view of a filed return).
// False when it is not JSON; missing boxes stay 0.
bool TakeBoxes(Receipt& receipt, std::string_view json);

// The receipt of a return HMRC accepted: the business of s, periodKey with the dates of
// period (or of the history's obligation with that key), the body sent, HMRC's reply body ("" when
// it was not read) and header block.
Receipt SubmissionReceipt(const Settings& s, std::string_view periodKey, const VatPeriod* period,
                          std::string_view body, std::string_view reply, std::string_view headers);

// Writes receipt as a new file in folder (created 0700 when missing), named after its period
// and the time of writing, through the atomic writer, never over an existing file. Returns 0
// and the file's path in *path, or the errno of the failure.
int WriteReceipt(const std::string& folder, const Receipt& receipt, std::string* path);

// Every receipt in folder for vatNumber, newest first (by Saved, then file name). Damaged files
// are listed too, marked, with their file name; files of other businesses are left out.
std::vector<Receipt> ListReceipts(const std::string& folder, std::string_view vatNumber);

// Writes receipt into the folder beside the settings file of s; a failure is logged and shown in
// an error box ("the submission still counts as filed"). True when it was written.
bool RecordReceipt(const Settings& s, const Receipt& receipt);

// The summary the user gets after a successful submission, in plain words: period, HMRC's
// processing date, form bundle number, the net VAT due or to be repaid (box5 of the prepared
// return: below 0 is a repayment), the payment indicator, the charge reference, the due date.
std::string ReceiptSummary(const Receipt& receipt, double box5);

// The receipt laid out as a formal confirmation in HTML (for wx's HTML printing): business VAT
// number, period, the nine boxes, HMRC's references, the time received. A damaged receipt gives
// a page that says so. Every text from the file is HTML-escaped.
std::string ReceiptHtml(const Receipt& receipt);

// The part of a period key that may stand in a file name: letters and digits, others "_".
std::string SafeFileStem(std::string_view periodKey);

// "YYYY-MM-DD" of a day number, "" for 0.
std::string IsoDate(DayNumber day);

}  // namespace orvane
