// The program under the user's locale, as a British, a German and a plain "C" desktop run it:
// the date pickers show dates in the locale's order, while amounts are typed, shown and sent to
// HMRC with "." as the decimal point and no grouping under every locale.
#include <gtest/gtest.h>
#include <locale.h>
#include <wx/combo.h>
#include <wx/datectrl.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <string>

#include "displays_fixture.h"
#include "hmrc/vat_return.h"
#include "settings/periods.h"
#include "ui/ids.h"
#include "ui/request_dialog.h"
#include "ui/ui_locale.h"

namespace orvane_test {
namespace {

using orvane::GlobalSettings;
using orvane::Settings;

struct LocaleCase {
    const char* locale;
    const char* picker;  // how the pickers show 17 December 2025
};

void PrintTo(const LocaleCase& c, std::ostream* out) { *out << c.locale; }

class UserLocaleTest : public FrameFixture, public testing::WithParamInterface<LocaleCase> {
protected:
    void SetUp() override {
        const char* locale = GetParam().locale;
        locale_t known = newlocale(LC_ALL_MASK, locale, nullptr);
        if (known == nullptr) {
            FAIL() << "the locale " << locale
                   << " is not installed on this system: scripts/install-deps generates it";
        }
        freelocale(known);
        // The desktop's choice, as the program finds it in its environment.
        setenv("LC_ALL", locale, 1);
        FrameFixture::SetUp();
        if (IsSkipped()) return;
        ASSERT_TRUE(orvane::UseUserLocale());
        Settings& s = GlobalSettings();
        mox_text_copy(s.VatNumber, "123456789");
        s.VatRegistration = MakeDayNumber(2015, 1, 1);
        s.Values = orvane::VatReturnValues();
    }

    void TearDown() override {
        FrameFixture::TearDown();
        std::setlocale(LC_ALL, "C");
        unsetenv("LC_ALL");
    }

    // The text the picker shows the user.
    static std::string Shown(wxDatePickerCtrl* picker) {
        for (wxWindow* child : picker->GetChildren()) {
            if (auto* combo = dynamic_cast<wxComboCtrl*>(child)) {
                return combo->GetValue().utf8_string();
            }
        }
        ADD_FAILURE() << "the picker holds no text field";
        return std::string();
    }

    static double Box(int box) { return GlobalSettings().Values.Value[box + 4]; }
};

TEST_P(UserLocaleTest, DatePickersShowDatesInTheLocaleOrder) {
    MakeFrame(false);
    Command(orvane::ID_GET_LIABILITIES);
    auto* dialog = dynamic_cast<orvane::myModelessDialog*>(frame_->OpenDialog());
    ASSERT_NE(dialog, nullptr);
    for (int index : {0, 1}) {
        auto* picker = dynamic_cast<wxDatePickerCtrl*>(dialog->Control(index));
        ASSERT_NE(picker, nullptr) << index;
        picker->SetValue(wxDateTime(17, wxDateTime::Dec, 2025));
        Pump();
        EXPECT_EQ(Shown(picker), GetParam().picker) << index;
        // Whatever the order shown, the day the request is made for is the same.
        EXPECT_EQ(orvane::myModelessDialog::PickerDay(picker), MakeDayNumber(2025, 12, 17));
    }
}

TEST_P(UserLocaleTest, AmountsAreTypedAndShownWithAPoint) {
    MakeFrame(false);
    orvane::myDisplay* display = Show(orvane::DISPLAY_VAT_VALUES);
    ASSERT_TRUE(TypeInto(display, "1015", "1234.56"));  // box 1
    ASSERT_TRUE(TypeInto(display, "1016", "0.5"));      // box 2
    ASSERT_TRUE(TypeInto(display, "1018", "25000"));    // box 6
    EXPECT_DOUBLE_EQ(Box(1), 1234.56);
    EXPECT_DOUBLE_EQ(Box(3), 1235.06);
    EXPECT_DOUBLE_EQ(Box(6), 25000);
    EXPECT_EQ(Row(display, "1015")->GetValueAsString(), "1234.56");
    EXPECT_EQ(Row(display, "1016")->GetValueAsString(), "0.5");
    EXPECT_EQ(Row(display, "1018")->GetValueAsString(), "25000");
    // Box 3 is worked out and shown by the program itself.
    bool found = false;
    for (const ShownRow& row : Rows(display)) {
        if (row.label.rfind("3. ", 0) == 0) {
            found = true;
            EXPECT_EQ(row.value, "1235.06");
        }
    }
    EXPECT_TRUE(found) << "no row for box 3";

    // A decimal comma is no amount, whatever the locale: it would be read as another figure.
    EXPECT_FALSE(TypeInto(display, "1015", "1234,56"));
    EXPECT_EQ(StatusText(), "Invalid Real Number Value");
    EXPECT_DOUBLE_EQ(Box(1), 1234.56);
}

TEST_P(UserLocaleTest, ReturnBodyKeepsAPointAndNoGrouping) {
    orvane::VatReturnValues v;
    const double boxes[] = {0, 120, 0.5, 120.5, 30.25, 90.25, 12345, 6789, 0, 1000};
    for (int box = 1; box <= 9; ++box) v.Value[box + 4] = boxes[box];
    char body[1024];
    ASSERT_TRUE(orvane::ComposeReturnBody(body, sizeof body, "18A1", v));
    EXPECT_STREQ(body,
                 "{ \n\"periodKey\": \"18A1\",\n\"vatDueSales\": 120.00,\n"
                 "\"vatDueAcquisitions\": 0.50,\n\"totalVatDue\": 120.50,\n"
                 "\"vatReclaimedCurrPeriod\": 30.25,\n\"netVatDue\": 90.25,\n"
                 "\"totalValueSalesExVAT\": 12345,\n\"totalValuePurchasesExVAT\": 6789,\n"
                 "\"totalValueGoodsSuppliedExVAT\": 0,\n\"totalAcquisitionsExVAT\": 1000,\n"
                 "\"finalised\": true}");
}

INSTANTIATE_TEST_SUITE_P(Desktops, UserLocaleTest,
                         testing::Values(LocaleCase{"en_GB.UTF-8", "17/12/2025"},
                                         LocaleCase{"de_DE.UTF-8", "17.12.2025"},
                                         LocaleCase{"C", "12/17/2025"}),
                         [](const testing::TestParamInfo<LocaleCase>& info) {
                             std::string name = info.param.locale;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace orvane_test
