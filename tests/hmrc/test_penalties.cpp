// Penalties and financial details against the offline sandbox: the flattened lists, the
// penalties marker of the period history, the replies that must leave the lists alone, and the
// charge reference as one path segment.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_fixture.h"
#include "mox/date.h"
#include "settings/periods.h"

namespace orvane_test {
namespace {

using orvane::DialogControl;
using orvane::PenaltyRecord;
using ::testing::HasSubstr;

// Each test starts with sandbox tokens in place and the sandbox's request record emptied, so
// RequestsTo and Requests see only the calls the test itself makes.
class Penalties : public SandboxFixture {
protected:
    void SetUp() override {
        SandboxFixture::SetUp();
        // A fatal assertion inside the base SetUp only returns from that function, so this check
        // stops the test from going on with a half-built fixture.
        if (HasFatalFailure()) return;
        UseSandboxTokens();
        if (HasFatalFailure()) return;
        // Cleared after UseSandboxTokens, so requests made while setting up tokens are never
        // counted by the tests.
        ASSERT_TRUE(sandbox->ClearRequests());
    }

    // Downloads the penalties of scenario; a long reply is refused once with "RETRY" while the
    // client's reply limit grows, as the user would see it, so the download is repeated.
    bool Download(const char* scenario, int index) {
        DialogControl choice = DialogControl::Choice(index, scenario);
        // At most eight tries: a failure whose last status text lacks "RETRY" returns false at
        // once, and eight refused attempts in a row also give false.
        for (int attempt = 0; attempt < 8; ++attempt) {
            if (client->GetPenalties(1, &choice)) return true;
            if (ui.LastStatus().find("RETRY") == std::string::npos) return false;
        }
        return false;
    }

    // Counts the entries of the period list whose Kind is '1'; the tests expect exactly one after
    // every download, whether it succeeded, emptied the list or failed.
    int Markers() const {
        int n = 0;
        for (const orvane::VatPeriod* p = settings.Periods; p != nullptr; p = p->Next)
            n += p->Kind == '1';
        return n;
    }

    // Copies the linked list into a vector in list order so a test can index and size it; a null
    // head gives an empty vector.
    static std::vector<const PenaltyRecord*> Entries(const PenaltyRecord* head) {
        std::vector<const PenaltyRecord*> out;
        for (; head != nullptr; head = head->Next) out.push_back(head);
        return out;
    }

    // Returns the first record whose Name equals name exactly, or nullptr; names are stored
    // without their JSON quotes, so "chargeReference" is looked up bare.
    const PenaltyRecord* Named(const char* name) const {
        for (const PenaltyRecord* r = settings.Penalties; r != nullptr; r = r->Next)
            if (std::strcmp(r->Name, name) == 0) return r;
        return nullptr;
    }

    // For example VatPath("penalties") gives "/organisations/vat/" + the sandbox VRN +
    // "/penalties".
    std::string VatPath(const std::string& what) const {
        return "/organisations/vat/" + sandbox->Vrn() + "/" + what;
    }
};

// The reply is flattened into one record per JSON element: the opening container "totalisations"
// sits at level 0 with an empty value, and its first field at level 1.
TEST_F(Penalties, ReplyIsKeptFlatWithOneMarkerAfterTwoDownloads) {
    ASSERT_TRUE(Download("LATE_SUBMISSION", 2));
    auto first = Entries(settings.Penalties);
    ASSERT_GE(first.size(), 3u);
    // {"totalisations":{"lateSubmissionPenaltyTotalValue":0, ...
    EXPECT_EQ(first[0]->Level, 0);
    EXPECT_STREQ(first[0]->Name, "totalisations");
    EXPECT_STREQ(first[0]->Value, "");
    EXPECT_FALSE(first[0]->Closes);
    EXPECT_EQ(first[1]->Level, 1);
    EXPECT_STREQ(first[1]->Name, "lateSubmissionPenaltyTotalValue");
    // Every record of the penalties list carries Tag 'P'; the detail list uses 'Q'.
    for (const PenaltyRecord* r : first) EXPECT_EQ(r->Tag, 'P');
    int deepest = 0;
    for (const PenaltyRecord* r : first) deepest = std::max(deepest, r->Level);
    // PenaltyMaxLevel must equal the deepest level in the list, and a depth above 1 shows that
    // nesting below the first container is kept.
    EXPECT_EQ(settings.PenaltyMaxLevel, deepest);
    EXPECT_GT(deepest, 1);
    EXPECT_EQ(Markers(), 1);
    EXPECT_TRUE(settings.Changed);
    EXPECT_NE(settings.PenaltiesDownloadDate, 0);
    auto requests = RequestsTo(VatPath("penalties"));
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().headers["gov-test-scenario"], "LATE_SUBMISSION");
    // The scenario travels only as a header; the query stays empty.
    EXPECT_EQ(requests.back().query, "");
    EXPECT_THAT(LogText(), HasSubstr("   \"lateSubmissionPenaltyTotalValue\"\t = "));

    ASSERT_TRUE(Download("LATE_SUBMISSION", 2));
    // The same reply downloaded twice must give the same count, so a second download replaces the
    // list instead of appending to it.
    EXPECT_EQ(Entries(settings.Penalties).size(), first.size()) << "replaced, not appended";
    EXPECT_EQ(Markers(), 1);
}

TEST_F(Penalties, DefaultScenarioSendsNoScenarioAndIsReadWhole) {
    // Choice index 0, "DEFAULT", sends no scenario header at all, on every request including
    // retries.
    ASSERT_TRUE(Download("DEFAULT", 0));
    for (const auto& request : RequestsTo(VatPath("penalties")))
        EXPECT_EQ(request.headers.count("gov-test-scenario"), 0u);
    // Both references are found, so the reply was read to its end and not cut short.
    EXPECT_NE(Named("chargeReference"), nullptr);
    EXPECT_NE(Named("penaltyChargeReference"), nullptr);
    // The last element closes the document's last container.
    EXPECT_TRUE(Entries(settings.Penalties).back()->Closes);
}

TEST_F(Penalties, NoPenaltiesEmptiesTheListButKeepsTheMarker) {
    ASSERT_TRUE(Download("LATE_SUBMISSION", 2));
    ASSERT_NE(settings.Penalties, nullptr);
    // An empty reply clears the list and resets the maximum level to 0, yet still leaves exactly
    // one marker.
    ASSERT_TRUE(Download("NO_PENALTIES", 1));
    EXPECT_EQ(settings.Penalties, nullptr);
    EXPECT_EQ(settings.PenaltyMaxLevel, 0);
    EXPECT_EQ(Markers(), 1);
}

TEST_F(Penalties, FailedDownloadKeepsTheOldListAndShowsNothingFor404) {
    ASSERT_TRUE(Download("LATE_SUBMISSION", 2));
    const std::size_t count = Entries(settings.Penalties).size();
    const std::size_t shown = ui.Shown().size();
    FailureRule notFound;
    notFound.path = VatPath("penalties");
    notFound.status = 404;
    ASSERT_TRUE(sandbox->Fail(notFound));
    // Called with no choice, the download fails on the 404 and must leave the earlier list and
    // marker as they were.
    EXPECT_FALSE(client->GetPenalties(0, nullptr));
    EXPECT_EQ(Entries(settings.Penalties).size(), count);
    EXPECT_EQ(Markers(), 1);
    EXPECT_EQ(ui.Shown().size(), shown) << "a 404 is only logged";
}

TEST_F(Penalties, ViewPenaltyDetailsSelectsThePenaltyDisplay) {
    EXPECT_TRUE(client->ViewPenaltyDetails());
    ASSERT_EQ(ui.displays.size(), 1u);
    EXPECT_EQ(ui.displays[0], orvane::DISPLAY_PENALTY_DETAILS);
    EXPECT_EQ(ui.LastStatus(), "Viewing Penalty Details");
    EXPECT_THAT(LogText(), HasSubstr("View Penalty Details"));
}

TEST_F(Penalties, FinancialDetailReplacesTheWholeDetailList) {
    ASSERT_TRUE(Download("DEFAULT", 0));
    const PenaltyRecord* charge = Named("penaltyChargeReference");
    ASSERT_NE(charge, nullptr);
    // A longer earlier list: the download must not leave its tail behind.
    for (int i = 0; i < 300; ++i) orvane::AddPenaltyDetail(2, "\"old\"", "\"x\"", false, settings);
    settings.DetailMaxLevel = 9;

    ASSERT_TRUE(client->ViewFinancialDetail(charge));
    auto details = Entries(settings.PenaltyDetails);
    ASSERT_FALSE(details.empty());
    // Fewer than 300 records and no "old" name show that the whole stale list was dropped, not
    // merely overwritten from its start.
    EXPECT_LT(details.size(), 300u);
    int deepest = 0;
    for (const PenaltyRecord* r : details) {
        EXPECT_EQ(r->Tag, 'Q');
        EXPECT_STRNE(r->Name, "old");
        deepest = std::max(deepest, r->Level);
    }
    EXPECT_EQ(settings.DetailMaxLevel, deepest);
    EXPECT_EQ(ui.displays.back(), orvane::DISPLAY_PENALTY_DETAIL);
    EXPECT_EQ(ui.LastStatus(), "Viewing Individual Penalty Detail");
    // The charge's Value becomes the last path segment, and exactly one request reaches it,
    // without a scenario header.
    auto requests = RequestsTo(VatPath(std::string("financial-details/") + charge->Value));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.count("gov-test-scenario"), 0u);
}

// The reference goes in as one encoded path segment: "/" and "?" cannot reach another resource
// or start a query.
TEST_F(Penalties, ChargeReferenceIsOnePathSegment) {
    // The reference holds "/", "?", "=" and a space; the detail record is added so the test can
    // check it survives the failed call.
    orvane::AddPenalty(0, "\"chargeReference\"", "\"X/A?b=1 c\"", false, settings);
    orvane::AddPenaltyDetail(0, "\"kept\"", "\"1\"", true, settings);
    // ViewFinancialDetail is given the head of the penalties list and is expected to fail, so the
    // detail list must stay.
    EXPECT_FALSE(client->ViewFinancialDetail(settings.Penalties));
    // Each reserved character is percent-encoded in the logged path: "/" to %2F, "?" to %3F, "="
    // to %3D and the space to %20.
    EXPECT_THAT(LogText(), HasSubstr("Create GET /organisations/vat/" + sandbox->Vrn() +
                                     "/financial-details/X%2FA%3Fb%3D1%20c\n"));
    auto requests = sandbox->Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().query, "");
    // The sandbox records the decoded path with an empty query, so "?" never started a query
    // string.
    EXPECT_EQ(requests.back().path, VatPath("financial-details/X/A?b=1 c"));
    ASSERT_NE(settings.PenaltyDetails, nullptr);
    EXPECT_STREQ(settings.PenaltyDetails->Name, "kept") << "a failed download keeps the list";
}

}  // namespace
}  // namespace orvane_test
