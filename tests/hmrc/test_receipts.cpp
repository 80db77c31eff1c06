// The receipt archive: every return HMRC accepts leaves one file beside the settings file, kept
// before the user is told, never written over, and readable again even when other files in the
// folder are damaged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "hmrc/receipts.h"
#include "hmrc/vat_return.h"
#include "mox/date.h"
#include "settings/periods.h"

namespace orvane_test {
namespace {

using orvane::Receipt;
using orvane::VatPeriod;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Creates or truncates the file and writes the text unchanged.
void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Returns the entry names sorted; the error_code overload means a missing folder gives an empty
// list instead of throwing.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Returns the permission bits, including setuid, setgid and sticky, or 0 when stat fails, so a
// missing path fails any mode check.
unsigned ModeOf(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The value the client logged as "<name> = <value>", independently of the receipt code.
std::string Logged(const std::string& log, const std::string& name) {
    std::smatch match;
    // The name goes into the pattern unescaped, and the capture stops at the first '>':
    // "processingDate = <2025-07-01>" gives "2025-07-01". A missing line gives "(not logged)",
    // which fails the comparison with a readable value.
    const std::regex line(name + " = <([^>]*)>");
    return std::regex_search(log, match, line) ? match[1].str() : std::string("(not logged)");
}

class Receipts : public OpenQuarterFixture {
protected:
    void SetUp() override {
        OpenQuarterFixture::SetUp();
        // Receipts are expected in a "Receipts" folder inside the fixture's directory.
        folder = dir + "/Receipts";
    }

    // Finds the period with key "25A2" or returns nullptr; the tests dereference the result, so
    // they rely on the fixture's open quarter having that key.
    VatPeriod* Period() {
        for (VatPeriod* p = settings.Periods; p != nullptr; p = p->Next)
            if (std::strcmp(p->PeriodKey, "25A2") == 0) return p;
        return nullptr;
    }

    std::string folder;
};

TEST_F(Receipts, AcceptedReturnLeavesItsReceiptFieldByField) {
    // One yes answer is queued for the question that the submit asks before sending.
    ui.answers = {true};
    ASSERT_TRUE(orvane::SubmitVatReturn(*client, 0, nullptr));

    // The folder must be private to its owner (0700) and the receipt file readable only by its
    // owner (0600).
    ASSERT_EQ(ModeOf(folder), 0700u);
    const auto files = FilesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    // The file name is the period key, then the save date and time, with '-' in place of ':' in
    // the time.
    EXPECT_TRUE(
        std::regex_match(files[0], std::regex(R"(25A2_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.json)")))
        << files[0];
    const std::string path = folder + "/" + files[0];
    EXPECT_EQ(ModeOf(path), 0600u);

    const Json receipt = Json::parse(ReadAll(path));
    const std::string log = LogText();
    const auto sent = RequestsTo("/organisations/vat/" + sandbox->Vrn() + "/returns");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(receipt["kind"], "Orvane Bridge VAT receipt");
    EXPECT_EQ(receipt["vatNumber"], sandbox->Vrn());
    EXPECT_EQ(receipt["environment"], "production");
    EXPECT_EQ(receipt["periodKey"], "25A2");
    EXPECT_EQ(receipt["periodStart"], "2025-04-01");
    EXPECT_EQ(receipt["periodEnd"], "2025-06-30");
    EXPECT_EQ(receipt["periodDue"], "2025-08-07");
    EXPECT_EQ(receipt["origin"], "submitted");
    EXPECT_EQ(receipt["replyRead"], true);
    // The receipt keeps the body exactly as it was sent.
    EXPECT_EQ(receipt["sentBody"], sent[0].body);
    // HMRC's reply and headers, as the client logged them while reading the reply.
    EXPECT_EQ(receipt["processingDate"], Logged(log, "processingDate"));
    EXPECT_EQ(receipt["formBundleNumber"], Logged(log, "formBundleNumber"));
    EXPECT_EQ(receipt["paymentIndicator"], Logged(log, "paymentIndicator"));
    // A repayment (box 4 above box 3) carries no charge reference.
    EXPECT_FALSE(receipt.contains("chargeRefNumber"));
    EXPECT_EQ(log.find("chargeRefNumber"), std::string::npos);
    EXPECT_EQ(receipt["receiptId"], Logged(log, "ReceiptID"));
    EXPECT_EQ(receipt["receiptTimestamp"], Logged(log, "ReceiptTimestamp"));
    EXPECT_EQ(receipt["correlationId"], Logged(log, "X-Correlationid"));
    EXPECT_EQ(receipt["formBundleNumber"].get<std::string>().size(), 12u);
    // All nine boxes are stored as numbers, in box order.
    EXPECT_EQ(receipt["boxes"], Json::parse("[100, 0, 100, 350, 250, 1235, 500, 0, 0]"));
    EXPECT_EQ(receipt["saved"].get<std::string>().substr(0, 10), orvane::IsoDate(Today()));

    // Kept before the user was told.
    const std::size_t saved = log.find("Receipt saved = <" + path + ">");
    ASSERT_NE(saved, std::string::npos);
    EXPECT_LT(saved, log.find("VAT Submission Completed ok"));
    EXPECT_EQ(ui.LastStatus(), "VAT Submission Completed ok");
    // The confirmation goes to infos, and no message box is raised.
    EXPECT_TRUE(ui.boxes.empty());
    // The confirmation in plain words, beside the status text.
    ASSERT_EQ(ui.infos.size(), 1u);
    EXPECT_EQ(orvane::NarrowUtf8(ui.infos[0]),
              "VAT Return Filed: HMRC has accepted the VAT return for period 25A2 (2025-04-01 to "
              "2025-06-30).\n\nProcessing date: " +
                  Logged(log, "processingDate") +
                  "\nForm bundle number: " + Logged(log, "formBundleNumber") +
                  "\nNet VAT to be repaid: 250.00\nPayment indicator: BANK\n"
                  "Charge reference: -\nDue date: 2025-08-07\n");

    // Read back as the display reads it.
    auto list = orvane::ListReceipts(folder, sandbox->Vrn());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].Damaged);
    EXPECT_EQ(list[0].FormBundleNumber, Logged(log, "formBundleNumber"));
    // Boxes is zero-based, so index 5 is box 6, holding 1235.
    EXPECT_EQ(list[0].Boxes[5], 1235);
}

// The folder cannot be made: the return is filed all the same, and the user is told why the
// receipt is missing.
TEST_F(Receipts, UnwritableFolderIsReportedAndTheReturnStillCounts) {
    // A plain file with the folder's name makes creating the folder fail with "Not a directory".
    WriteAll(folder, "a file where the folder should be");
    ui.answers = {true};
    ASSERT_TRUE(orvane::SubmitVatReturn(*client, 0, nullptr));
    // The period is still marked 'F' and the settings are saved, because HMRC accepted the return
    // even though no receipt was written.
    EXPECT_EQ(Period()->Status, 'F');
    EXPECT_FALSE(settings.Changed) << "saved";
    EXPECT_EQ(ui.LastStatus(), "VAT Submission Completed ok");
    const std::string expected = "Error, the receipt of this return could not be saved in " +
                                 folder +
                                 " (Not a directory). HMRC has the return: its references are "
                                 "in the log.";
    EXPECT_THAT(ui.boxes, ElementsAre(orvane::WidenUtf8(expected)));
    EXPECT_THAT(LogText(), HasSubstr(expected));
    EXPECT_THAT(LogText(), HasSubstr("ReceiptID = <"));
    // The file standing in the folder's place is left unchanged.
    EXPECT_EQ(ReadAll(folder), "a file where the folder should be");
}

// HMRC accepted the return but its reply body is lost: the receipt still holds the headers and
// says that the reply was not read.
TEST_F(Receipts, ReplyNotReadStillLeavesAReceipt) {
    // The sandbox answers 201 with this body but cuts it to 10 bytes, so the client gets the
    // headers and cannot parse the reply.
    FailureRule rule;
    rule.path = "/organisations/vat/" + sandbox->Vrn() + "/returns";
    rule.status = 201;
    rule.body = R"({"processingDate":"2027-01-04T09:05:07.300Z","formBundleNumber":"1"})";
    rule.action = "truncate";
    rule.bytes = 10;
    ASSERT_TRUE(sandbox->Fail(rule));
    ui.answers = {true};
    ASSERT_TRUE(orvane::SubmitVatReturn(*client, 0, nullptr));
    const auto files = FilesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    const Json receipt = Json::parse(ReadAll(folder + "/" + files[0]));
    // The receipt is still written, with replyRead false, empty reply fields, and the period taken
    // from the submission.
    EXPECT_EQ(receipt["replyRead"], false);
    EXPECT_EQ(receipt["formBundleNumber"], "");
    EXPECT_EQ(receipt["periodKey"], "25A2");
    EXPECT_EQ(ui.LastStatus(), "VAT Submission Completed ok (reply not read)");
}

// Builds a minimal receipt with a fixed VAT number and bundle number; the body's odd spacing lets
// the list test check that it comes back unchanged.
Receipt Sample(const char* key, const char* saved) {
    Receipt r;
    r.VatNumber = "123456782";
    r.PeriodKey = key;
    r.Saved = saved;
    r.FormBundleNumber = "874847833440";
    r.Body = "{ \n\"periodKey\": \"" + std::string(key) + "\",\n\"finalised\": true}";
    return r;
}

TEST(ReceiptFiles, SecondReceiptForThePeriodGetsItsOwnFile) {
    // mkdtemp replaces the six X's with a unique name and creates the directory.
    char pattern[] = "/tmp/orvane-receipts-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The Receipts subfolder does not exist yet, so WriteReceipt must create it.
    const std::string folder = std::string(pattern) + "/Receipts";
    std::string first, second, third;
    ASSERT_EQ(orvane::WriteReceipt(folder, Sample("25A2", "2026-12-16 21:00:00"), &first), 0);
    const std::string firstText = ReadAll(first);
    Receipt again = Sample("25A2", "2026-12-16 21:00:00");
    again.FormBundleNumber = "999999999999";
    ASSERT_EQ(orvane::WriteReceipt(folder, again, &second), 0);
    ASSERT_EQ(orvane::WriteReceipt(folder, Sample("#0/1", "2026-12-16 21:00:00"), &third), 0);
    EXPECT_EQ(first, folder + "/25A2_2026-12-16_21-00-00.json");
    // A second receipt saved in the same second gets "_2" before the extension instead of
    // replacing the first.
    EXPECT_EQ(second, folder + "/25A2_2026-12-16_21-00-00_2.json");
    // "#0/1" becomes "_0_1": '#' and '/' each turn into '_', so the key cannot open a subfolder.
    EXPECT_EQ(third, folder + "/_0_1_2026-12-16_21-00-00.json");
    EXPECT_EQ(ReadAll(first), firstText) << "never written over";
    EXPECT_THAT(ReadAll(second), HasSubstr("\"formBundleNumber\": \"999999999999\""));
    std::filesystem::remove_all(pattern);
}

// Damaged files, foreign receipts and stray files beside good receipts: the list holds the
// business's receipts newest first and the damaged files marked, and nothing crashes.
TEST(ReceiptFiles, ListShowsDamagedFilesAndSkipsOtherBusinesses) {
    char pattern[] = "/tmp/orvane-receipts-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // This time the temporary directory itself is the folder.
    const std::string folder = pattern;
    ASSERT_EQ(orvane::WriteReceipt(folder, Sample("25A1", "2026-01-02 10:00:00"), nullptr), 0);
    ASSERT_EQ(orvane::WriteReceipt(folder, Sample("25A2", "2026-04-02 10:00:00"), nullptr), 0);
    Receipt foreign = Sample("25A3", "2026-07-02 10:00:00");
    foreign.VatNumber = "999999973";
    ASSERT_EQ(orvane::WriteReceipt(folder, foreign, nullptr), 0);
    WriteAll(folder + "/cut.json", "{\"kind\":\"Orvane Bridge VAT receipt\",\"vatNum");
    WriteAll(folder + "/other.json", R"({"kind":"something else"})");
    WriteAll(folder + "/odd.json",
             R"({"kind":"Orvane Bridge VAT receipt","vatNumber":5,"periodKey":["x"],)"
             R"("boxes":"none","saved":{"a":1}})");
    WriteAll(folder + "/notes.txt", "not a receipt at all");

    auto list = orvane::ListReceipts(folder, "123456782");
    // Five entries: the two own receipts plus three damaged files; the foreign receipt and
    // notes.txt are left out.
    ASSERT_EQ(list.size(), 5u);
    // Newest first by save time: 25A2, saved in April, comes before 25A1, saved in January.
    EXPECT_EQ(list[0].PeriodKey, "25A2");
    EXPECT_EQ(list[1].PeriodKey, "25A1");
    EXPECT_FALSE(list[0].Damaged);
    EXPECT_EQ(list[0].Body, "{ \n\"periodKey\": \"25A2\",\n\"finalised\": true}");
    std::vector<std::string> damaged;
    // Damaged entries follow the good ones; here they appear in descending file-name order, each
    // with its problem text.
    for (std::size_t i = 2; i < list.size(); ++i) {
        EXPECT_TRUE(list[i].Damaged) << list[i].FileName;
        damaged.push_back(list[i].FileName + ": " + list[i].Problem);
    }
    EXPECT_THAT(damaged,
                ElementsAre("other.json: not a receipt", "odd.json: VAT number or period missing",
                            "cut.json: not readable JSON"));
    // A folder that does not exist gives an empty list.
    EXPECT_TRUE(orvane::ListReceipts(folder + "/missing", "123456782").empty());
    std::filesystem::remove_all(pattern);
}

// HMRC's reply may carry fields this program does not know, numbers where texts were expected,
// or no JSON at all: the known fields are taken, the rest ignored.
TEST(ReceiptFiles, ReplyWithUnexpectedFields) {
    // Header names come in mixed case, and the correlation id has spaces on both sides, which the
    // expectation shows are trimmed.
    const std::string headers =
        "HTTP/1.1 201 Created\r\nreceipt-id: 0d5f3c1e-1111-4222-8333-944445555666\r\n"
        "Receipt-Timestamp: 2026-12-16T21:00:00Z\r\nX-CorrelationId:  c-1 \r\n\r\n";
    Receipt r;
    // The number 874847833440 is taken as the text "874847833440", and the unknown "newField"
    // object is skipped.
    orvane::TakeReply(r,
                      R"({"processingDate":"2026-12-16T21:00:00.123Z","newField":{"a":[1,2]},)"
                      R"("formBundleNumber":874847833440,"paymentIndicator":"DD"})",
                      headers);
    EXPECT_EQ(r.ProcessingDate, "2026-12-16T21:00:00.123Z");
    EXPECT_EQ(r.FormBundleNumber, "874847833440");
    EXPECT_EQ(r.PaymentIndicator, "DD");
    // A field missing from the reply stays empty.
    EXPECT_EQ(r.ChargeRefNumber, "");
    EXPECT_EQ(r.ReceiptId, "0d5f3c1e-1111-4222-8333-944445555666");
    EXPECT_EQ(r.ReceiptTimestamp, "2026-12-16T21:00:00Z");
    EXPECT_EQ(r.CorrelationId, "c-1");

    Receipt bare;
    // A body that is not JSON, with no headers, leaves every field empty without throwing.
    orvane::TakeReply(bare, "<html>not json</html>", "");
    EXPECT_EQ(bare.ProcessingDate, "");
    EXPECT_EQ(bare.FormBundleNumber, "");
    EXPECT_EQ(bare.ReceiptId, "");
}

// The printable page: the references and boxes as filed, and nothing from the file taken as
// markup.
TEST(ReceiptFiles, PrintablePage) {
    Receipt r = Sample("25A2", "2026-12-16 21:00:00");
    r.Start = "2025-04-01";
    r.End = "2025-06-30";
    r.ReceiptId = "<script>x</script>";
    r.Boxes[0] = 100;
    r.Boxes[5] = 1235;
    const std::string page = orvane::ReceiptHtml(r);
    EXPECT_THAT(page,
                HasSubstr("<tr><td>Form bundle number</td><td><b>874847833440</b></td></tr>"));
    EXPECT_THAT(page, HasSubstr("<td><b>123456782</b></td>"));
    EXPECT_THAT(page, HasSubstr("25A2 (2025-04-01 to 2025-06-30)"));
    // Box 1 is shown with two decimals (100.00), while box 6 is shown as the whole number 1235.
    EXPECT_THAT(page, HasSubstr("<td align=\"right\">100.00</td>"));
    EXPECT_THAT(page, HasSubstr("<td align=\"right\">1235</td>"));
    // The receipt id is HTML-escaped, so the page contains no live script tag.
    EXPECT_THAT(page, HasSubstr("&lt;script&gt;x&lt;/script&gt;"));
    EXPECT_EQ(page.find("<script>"), std::string::npos);

    Receipt damaged;
    damaged.Damaged = true;
    // A damaged entry's file name is escaped as well, and the page states the problem text.
    damaged.FileName = "cut<1>.json";
    damaged.Problem = "not readable JSON";
    EXPECT_THAT(orvane::ReceiptHtml(damaged),
                HasSubstr("The file cut&lt;1&gt;.json cannot be read as a receipt: not readable "
                          "JSON."));
}

TEST(ReceiptFiles, FolderBesideTheSettingsFile) {
    // The folder sits beside the settings file; a bare file name gives "./Receipts", and a file at
    // the root gives "/Receipts" without a doubled slash.
    EXPECT_EQ(orvane::ReceiptsFolder("/home/ann/.config/orvane-bridge/Orvane_VATBridge.ini"),
              "/home/ann/.config/orvane-bridge/Receipts");
    EXPECT_EQ(orvane::ReceiptsFolder("Orvane_VATBridge.ini"), "./Receipts");
    EXPECT_EQ(orvane::ReceiptsFolder("/Orvane_VATBridge.ini"), "/Receipts");
}

}  // namespace
}  // namespace orvane_test
