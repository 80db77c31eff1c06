// Returns whose fate is unknown and returns HMRC already holds: a lost reply leaves the period in
// doubt, the next obligations download or a new submission settles it by asking HMRC, and no
// return is ever posted twice. A duplicate is explained with the figures side by side.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "hmrc/filing_checks.h"
#include "hmrc/receipts.h"
#include "hmrc/vat_return.h"
#include "mox/date.h"
#include "settings/periods.h"

namespace orvane_test {
namespace {

using orvane::DialogControl;
using orvane::VatPeriod;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Json = nlohmann::json;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FilingChecks : public OpenQuarterFixture {
protected:
    void SetUp() override {
        OpenQuarterFixture::SetUp();
        folder = dir + "/Receipts";
    }

    VatPeriod* Period() {
        for (VatPeriod* p = settings.Periods; p != nullptr; p = p->Next)
            if (p->Kind == 'O' && std::strcmp(p->PeriodKey, "25A2") == 0) return p;
        return nullptr;
    }

    std::size_t Posts() {
        return RequestsTo("/organisations/vat/" + sandbox->Vrn() + "/returns").size();
    }

    // The obligations of 2025, as the request dialog asks for them.
    bool Download2025() {
        DialogControl controls[] = {DialogControl::Choice(0, "All"),
                                    DialogControl::Date(MakeDayNumber(2025, 1, 1)),
                                    DialogControl::Date(MakeDayNumber(2025, 12, 31))};
        return client->GetObligations(3, controls);
    }

    // HMRC files the next submission and the reply never arrives.
    void LoseTheNextReply() {
        FailureRule lose;
        lose.path = "/organisations/vat/" + sandbox->Vrn() + "/returns";
        lose.method = "POST";
        lose.action = "lose";
        ASSERT_TRUE(sandbox->Fail(lose));
    }

    std::string folder;
};

const char* kInDoubt =
    "HMRC may have received this return; the program will check before you send it again";

TEST_F(FilingChecks, LostReplyIsInDoubtUntilTheObligationsConfirmIt) {
    LoseTheNextReply();
    ui.answers = {true};
    EXPECT_FALSE(orvane::SubmitVatReturn(*client, 0, nullptr));
    EXPECT_EQ(Posts(), 1u);
    EXPECT_EQ(ui.LastStatus(), kInDoubt);
    EXPECT_THAT(ui.infos,
                ElementsAre(std::wstring(L"Return in doubt: ") + orvane::WidenUtf8(kInDoubt)));
    EXPECT_EQ(Period()->Status, 'O');
    EXPECT_TRUE(orvane::IsInDoubt(settings, "25A2"));
    EXPECT_THAT(FilesIn(folder), ElementsAre("25A2.pending"));  // no receipt yet
    // The mark survives a restart: it is a file, the settings file keeps its format.
    const std::string settingsText = ReadAll(settings.SettingsPath);
    EXPECT_EQ(settingsText.find("pending"), std::string::npos);

    ui.infos.clear();
    ASSERT_TRUE(Download2025()) << ui.LastStatus();
    EXPECT_EQ(Period()->Status, 'F');
    EXPECT_FALSE(orvane::IsInDoubt(settings, "25A2"));
    EXPECT_FALSE(settings.Changed) << "saved";
    EXPECT_THAT(ui.infos, ElementsAre(L"Return received: HMRC has received the return for period "
                                      L"25A2: it is recorded as filed and its receipt kept."));
    const auto files = FilesIn(folder);
    ASSERT_EQ(files.size(), 1u);
    const Json receipt = Json::parse(ReadAll(folder + "/" + files[0]));
    EXPECT_EQ(receipt["origin"], "confirmed");
    EXPECT_EQ(receipt["periodKey"], "25A2");
    EXPECT_EQ(receipt["boxes"], Json::parse("[100, 0, 100, 350, 250, 1235, 500, 0, 0]"));
    EXPECT_THAT(receipt["sentBody"].get<std::string>(), HasSubstr("\"periodKey\": \"25A2\""));
    EXPECT_EQ(Posts(), 1u) << "never a second POST";
}

// A new submission of a period in doubt asks HMRC first; HMRC has it, so nothing is sent.
TEST_F(FilingChecks, NewSubmissionOfAPeriodInDoubtChecksFirst) {
    LoseTheNextReply();
    ui.answers = {true};
    EXPECT_FALSE(orvane::SubmitVatReturn(*client, 0, nullptr));
    ASSERT_TRUE(orvane::IsInDoubt(settings, "25A2"));

    ui.questions.clear();
    ui.answers = {true};  // check with HMRC
    EXPECT_FALSE(orvane::SubmitVatReturn(*client, 0, nullptr));
    ASSERT_EQ(ui.questions.size(), 1u) << "the check, never the declaration";
    EXPECT_THAT(orvane::NarrowUtf8(ui.questions[0]), HasSubstr(kInDoubt));
    EXPECT_EQ(Posts(), 1u);
    EXPECT_EQ(Period()->Status, 'F');
    EXPECT_FALSE(orvane::IsInDoubt(settings, "25A2"));
    EXPECT_EQ(FilesIn(folder).size(), 1u) << "the confirmed receipt";
}

// The check declined: nothing is sent, the doubt stays.
TEST_F(FilingChecks, DeclinedCheckSendsNothing) {
    orvane::Receipt pending;
    pending.VatNumber = sandbox->Vrn();
    pending.PeriodKey = "25A2";
    ASSERT_TRUE(orvane::MarkInDoubt(settings, pending));
    ui.answers = {false};
    EXPECT_FALSE(orvane::SubmitVatReturn(*client, 0, nullptr));
    EXPECT_TRUE(sandbox->Requests().empty());
    EXPECT_EQ(ui.LastStatus(), "VAT Submission Abandoned");
    EXPECT_TRUE(orvane::IsInDoubt(settings, "25A2"));
}

// HMRC never got it (the obligation is still open): the doubt is cleared, the return can go.
TEST_F(FilingChecks, OpenObligationClearsTheDoubt) {
    orvane::Receipt pending;
    pending.VatNumber = sandbox->Vrn();
    pending.PeriodKey = "25A2";
    ASSERT_TRUE(orvane::MarkInDoubt(settings, pending));
    ASSERT_TRUE(Download2025()) << ui.LastStatus();
    EXPECT_FALSE(orvane::IsInDoubt(settings, "25A2"));
    EXPECT_EQ(Period()->Status, 'O');
    EXPECT_THAT(ui.infos, ElementsAre(L"Return not received: HMRC has not received the return "
                                      L"for period 25A2: it can be sent again."));
    ui.answers = {true};
    EXPECT_TRUE(orvane::SubmitVatReturn(*client, 0, nullptr));
    EXPECT_EQ(Posts(), 1u);
}

// A 5xx reply after the body went out: in doubt too, never a retry.
TEST_F(FilingChecks, ServerErrorOnSubmissionIsInDoubt) {
    FailureRule fault;
    fault.path = "/organisations/vat/" + sandbox->Vrn() + "/returns";
    fault.status = 500;
    ASSERT_TRUE(sandbox->Fail(fault));
    ui.answers = {true};
    EXPECT_FALSE(orvane::SubmitVatReturn(*client, 0, nullptr));
    EXPECT_EQ(Posts(), 1u);
    EXPECT_TRUE(orvane::IsInDoubt(settings, "25A2"));
    EXPECT_EQ(ui.LastStatus(), kInDoubt);
}

// The period was filed already (here by an earlier submission the history does not know of):
// HMRC's return is fetched, the period ends fulfilled and the figures are compared.
TEST_F(FilingChecks, DuplicateIsExplainedWithTheFiguresSideBySide) {
    ui.answers = {true};
    ASSERT_TRUE(orvane::SubmitVatReturn(*client, 0, nullptr));
    Period()->Status = 'O';  // as if the history had not heard of it
    Period()->Received = 0;
    settings.Values.Value[11] = 600;  // box 7 differs from what was filed
    ui.answers = {true};
    ui.boxes.clear();
    ui.infos.clear();  // the first filing's confirmation
    EXPECT_FALSE(orvane::SubmitVatReturn(*client, 0, nullptr));
    EXPECT_EQ(Posts(), 2u);
    EXPECT_THAT(ui.boxes, IsEmpty()) << "no bare error box";
    EXPECT_EQ(Period()->Status, 'F');
    EXPECT_EQ(Period()->Received, Today());
    EXPECT_FALSE(settings.Changed) << "saved";
    ASSERT_EQ(ui.infos.size(), 1u);
    EXPECT_EQ(orvane::NarrowUtf8(ui.infos[0]),
              "HMRC already holds a return for this period: "
              "HMRC already holds a return for this period (25A2).\n\n"
              "Box\tFiled with HMRC\tPrepared here\n"
              "1\t100.00\t100.00\n"
              "2\t0.00\t0.00\n"
              "3\t100.00\t100.00\n"
              "4\t350.00\t350.00\n"
              "5\t250.00\t250.00\n"
              "6\t1235.00\t1235.00\n"
              "7\t500.00\t600.00\t<- differs\n"
              "8\t0.00\t0.00\n"
              "9\t0.00\t0.00\n"
              "\nThe figures differ. A return cannot be sent twice: corrections go through "
              "HMRC's error-correction process, not a second return.");
    EXPECT_DOUBLE_EQ(settings.Values.Value[11], 600) << "the prepared figures stay";
}

}  // namespace
}  // namespace orvane_test
