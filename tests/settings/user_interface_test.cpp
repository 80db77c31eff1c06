// The user-message seam: what ShowResult puts in the status bar and in its error box.
#include "report/user_interface.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "mox/date.h"
#include "settings_fixture.h"
#include "support/fixed_clock.h"

namespace {

class ShowResultTest : public orvane_test::TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        orvane::Startup() = orvane::StartupFlags();
        orvane::Startup().StartupComplete = true;
    }
    void TearDown() override {
        orvane::Startup() = orvane::StartupFlags();
        TempFolderTest::TearDown();
    }
};

TEST_F(ShowResultTest, NoughtSaysOkWithoutABox) {
    orvane::ShowResult(0);
    EXPECT_EQ(ui_.LastStatus(), "OK");
    EXPECT_TRUE(ui_.boxes.empty());
}

// The time is followed by one blank in every box, whether the text comes from the library's
// catalogue or from the system.
TEST_F(ShowResultTest, TheBoxGivesTheTimeABlankAndTheCodesText) {
    struct Case {
        int code;
        const char* box;
    } cases[] = {
        {ENOENT, "18:29 No such file or directory"},
        {EACCES, "18:29 Permission denied"},
        {10010, "18:29 File  not found\n"},
        {10018, "18:29 Ambiguous Command, specify more characters."},
    };
    orvane_test::FixedClock clock(Today(), orvane_test::FixedClock::At(18, 29, 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ui_.status.clear();
        ui_.boxes.clear();
        orvane::ShowResult(c.code);
        EXPECT_EQ(ui_.LastStatus(), "Request Failed");
        ASSERT_EQ(ui_.boxes.size(), 1u);
        EXPECT_EQ(orvane::NarrowUtf8(ui_.boxes[0]), c.box);
    }
}

TEST_F(ShowResultTest, AMorningHourIsPaddedWithABlank) {
    orvane_test::FixedClock clock(Today(), orvane_test::FixedClock::At(9, 5, 1));
    orvane::ShowResult(ENOENT);
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_EQ(orvane::NarrowUtf8(ui_.boxes[0]), " 9:05 No such file or directory");
}

}  // namespace

namespace {

// A headless interface that overrides nothing but what it must.
class SilentUi : public orvane::UserInterface {
public:
    bool HasMainWindow() const override { return false; }
    void ShowStatus(std::wstring_view) override {}
    void ShowErrorBox(std::wstring_view) override {}
    bool AskYesNo(std::wstring_view, std::wstring_view) override { return true; }
    void OpenUrl(const std::string&) override {}
    void SelectDisplay(orvane::DisplayType) override {}
};

// With nobody to tick the confirmation, figures that need one are not filed; the others go on
// to the declaration, whose own answer then decides.
TEST(ReviewSeam, HeadlessDefaultGoesOnOnlyWithoutAConfirmation) {
    orvane::ReturnReview plain;
    orvane::ReturnReview doubtful;
    doubtful.needsConfirmation = true;
    orvane::InstallUserInterface(nullptr);
    EXPECT_TRUE(orvane::ReviewReturn(plain));
    EXPECT_FALSE(orvane::ReviewReturn(doubtful));
    SilentUi silent;
    orvane::InstallUserInterface(&silent);
    EXPECT_TRUE(orvane::ReviewReturn(plain));
    EXPECT_FALSE(orvane::ReviewReturn(doubtful));
    orvane::InstallUserInterface(nullptr);
}

}  // namespace
