// Fraud-prevention headers composed from fixed platform facts: order, formats, the private
// address check, the device identifier and the reference scrambler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "client_fixture.h"

namespace orvane_test {
namespace {

using orvane::Interface;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// True when text has shape's form: '#' stands for an upper-case hexadecimal digit, every other
// character for itself.
bool Shaped(std::string_view text, std::string_view shape) {
    // A length mismatch is never a match, and checking it first lets the loop index both views at
    // the same position without running past either.
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only upper-case A to F count as hexadecimal letters, so Shaped("1F", "##") is true while
        // Shaped("1f", "##") is false.
        bool hex = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F');
        if (shape[i] == '#' ? !hex : text[i] != shape[i]) return false;
    }
    return true;
}

// True when text holds only letters, digits and "%XX" escapes.
bool PercentEncoded(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast to unsigned char keeps bytes of 0x80 and above from reaching std::isalnum as
        // negative values, which that function does not accept.
        if (std::isalnum(static_cast<unsigned char>(text[i]))) continue;
        // substr stops at the end of text, so a trailing "%" or "%A" leaves a view shorter than
        // two that Shaped rejects by its length check; lower-case escapes such as "%3a" fail too.
        if (text[i] != '%' || !Shaped(text.substr(i + 1, 2), "##")) return false;
        // Moves onto the second digit, so the loop's own increment lands just after the escape.
        i += 2;
    }
    return true;
}

// The entries of a header's comma-separated list, behind "Name: ".
std::vector<std::string> ListOf(const std::string& line) {
    std::vector<std::string> items;
    // Everything after the first ": " is the list, so "Gov-Client-MAC-Addresses: " leaves an empty
    // rest.
    std::string rest = line.substr(line.find(": ") + 2);
    std::size_t start = 0;
    // The test is <= rather than < so an empty rest still yields one empty entry and a trailing
    // comma yields a final empty one. For "a,b" the first pass takes "a" and sets start to 2; the
    // second finds no comma, takes "b" and sets start to 4, past the size of 3.
    while (start <= rest.size()) {
        std::size_t comma = rest.find(',', start);
        if (comma == std::string::npos) comma = rest.size();
        items.push_back(rest.substr(start, comma - start));
        start = comma + 1;
    }
    return items;
}

// Seeds a zero-filled buffer of size bytes with start, lets PercentEncode append text behind it
// within that size, and returns the buffer up to its first zero byte; fit, when given, receives
// PercentEncode's result, which the cases below show is false whenever part of text was left out.
std::string Encoded(const char* start, std::size_t size, const char* text, bool* fit = nullptr) {
    // The zero fill keeps the returned text terminated even when nothing of text fits.
    std::vector<char> target(size, '\0');
    mox_text_copy(target.data(), size, start);
    bool ok = Interface::PercentEncode(target.data(), size, text);
    if (fit) *fit = ok;
    return target.data();
}

TEST(PercentEncode, KeepsLettersAndDigitsAndEncodesTheRest) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"Orvane Bridge", "Orvane%20Bridge"},
        {"v2.1", "v2%2E1"},
        {"not-applicable", "not%2Dapplicable"},
        {"00:1A:2B", "00%3A1A%3A2B"},
        {"a+b&c%d=e/f", "a%2Bb%26c%25d%3De%2Ff"},
        {"bj\xC3\xB6rn", "bj%C3%B6rn"},  // UTF-8: every byte escaped
        {"\xC5\xBD"
         "eljko",
         "%C5%BDeljko"},
        {"\x7F\x80\xFF", "%7F%80%FF"},
        {"", ""},
    };
    for (const Case& c : cases) {
        // A 64-byte buffer holds the longest expected result here, 21 characters, so every case
        // fits and the result is not checked.
        EXPECT_EQ(Encoded("", 64, c.text), c.expected) << c.text;
    }
}

TEST(PercentEncode, AppendsAndNeverSplitsAnEncodedCharacter) {
    // An initial "os=" shows the encoding is appended behind what the buffer already holds.
    EXPECT_EQ(Encoded("os=", 64, "me"), "os=me");
    bool fit = true;
    // Room for "ab" and one more character: "%3A" does not fit whole, so nothing of it is written.
    EXPECT_EQ(Encoded("ab", 4, ":x", &fit), "ab");
    EXPECT_FALSE(fit);
    // Six bytes hold "ab", the whole "%3A" and the terminator; "x" would need a seventh, so it is
    // dropped and fit is false.
    EXPECT_EQ(Encoded("ab", 6, ":x", &fit), "ab%3A");
    EXPECT_FALSE(fit);
    // With seven bytes all of "ab%3Ax" and its terminator fit, the only case here where fit comes
    // back true.
    EXPECT_EQ(Encoded("ab", 7, ":x", &fit), "ab%3Ax");
    EXPECT_TRUE(fit);
    // Room for the first byte of "\xC3\xB6" but not the second: the character is left out whole.
    EXPECT_EQ(Encoded("ab", 8, "\xC3\xB6", &fit), "ab");
    EXPECT_FALSE(fit);
    // Thirteen bytes hold "abx%C3%B6" plus the terminator, ten bytes in all; the second two-byte
    // character needs six more characters but only three remain, so neither of its escapes is
    // written.
    EXPECT_EQ(Encoded("ab", 13, "x\xC3\xB6\xC3\xB6", &fit), "abx%C3%B6");
    EXPECT_FALSE(fit);
}

TEST(ReferenceScrambler, KnownValueAndReplacementOfUnprintableBytes) {
    const orvane::ScrambleKey key = {'O', 'r', 'v', '4', 'n', '3', 'B', 'r'};
    // r0 = 'O' ^ 'A' = 0x0E (below '!', becomes '0'); r1 = 0x0E ^ 'r' ^ 'B' = '>' (encoded).
    EXPECT_EQ(orvane::UniqueReference("AB", key), "0%3E");
    // A byte equal to its key byte makes the running value 0: the reference ends there.
    EXPECT_EQ(orvane::UniqueReference("O", key), "");
    // ScrambleBytes keeps all three bytes, including the zero produced by 'O' against the key's
    // first byte; only UniqueReference stops at that zero.
    std::string raw = orvane::ScrambleBytes("OAB", key);
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_EQ(raw[0], '\0');
}

TEST(ReferenceScrambler, InverseRestoresTheText) {
    const orvane::ScrambleKey key = orvane::kDefaultScrambleKey;
    for (std::string text :
         {"0f9e8d7c-6b5a-4c3d-9e2f-1a0b9c8d7e6f", "x", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"}) {
        std::string scrambled = orvane::ScrambleBytes(text, key);
        // The scramble must change each text used, even the single character "x", so the round
        // trip below cannot pass by leaving the text alone.
        EXPECT_NE(scrambled, text);
        EXPECT_EQ(orvane::UnscrambleBytes(scrambled, key), text);
    }
    std::string reference = orvane::UniqueReference("0f9e8d7c-6b5a-4c3d-9e2f-1a0b9c8d7e6f", key);
    // The reference built from a 36-character text must consist only of letters, digits and
    // upper-case %XX escapes, which checks the replacement of unprintable bytes and the encoding
    // together.
    EXPECT_TRUE(PercentEncoded(reference)) << reference;
}

TEST(WildcardMatch, StarQuestionAndPercentCaseInsensitive) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"Gov-Client-Local-IPs: 192.168.*", "Gov-Client-Local-IPs: 192.168.1.10,82.1.2.3", true},
        {"Gov-Client-Local-IPs: 192.168.*", "gov-client-local-ips: 192.168.0.1", true},
        {"Gov-Client-Local-IPs: 10.*", "Gov-Client-Local-IPs: 10.0.0.1", true},
        {"Gov-Client-Local-IPs: 10.*", "Gov-Client-Local-IPs: 110.0.0.1", false},
        {"Gov-Client-Local-IPs: 192.168.*", "Gov-Client-Local-IPs: 172.16.0.5,192.168.1.1", false},
        {"Gov-Client-Local-IPs: 10.*", "Gov-Client-Local-IPs: ", false},
        {"a?c", "abc", true},
        {"a%c", "axc", true},
        {"a?c", "ac", false},
        {"*", "", true},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvane::WildcardMatch(c.pattern, c.text), c.match)
            << c.pattern << " / " << c.text;
    }
}

// Tests change facts or settings and then call AddAll, and the headers reflect the change, as each
// test below relies on.
class FraudHeaders : public ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        mox_text_copy(settings.URL, "127.0.0.1:9");  // never connected: nothing is sent here
        // A fixed UUID makes the Device-ID header predictable.
        mox_text_copy(settings.UUID, "0A1B2C3D-4E5F-4A6B-C7D8-E9F0A1B2C3D4");
        orvane::InstallSettings install;
        // The support contact set here reappears in the 19210 status text checked below.
        install.SupportContact = "help@orvane.example";
        orvane::SetInstallation(install);
        // An ASSERT here stops the test at once if Initialise fails.
        ASSERT_TRUE(client.Initialise());
    }

    // Opens a request with the Accept header and adds the fraud headers.
    bool AddAll() {
        // Accept is added first, so it is entry 0 and the fraud headers follow at the fixed
        // indexes the tests read: 2 device ID, 3 user IDs, 4 timezone, 5 local addresses, 7
        // hardware addresses.
        EXPECT_TRUE(client.CreateRequest("GET", "/test/fraud-prevention-headers/validate"));
        EXPECT_TRUE(client.AddHeader("\tAPI Version =", "Accept: application/vnd.hmrc.1.0+json"));
        // Only AddFraudHeaders's result is returned; the two steps before it are checked without
        // stopping the test.
        return client.AddFraudHeaders();
    }

    std::string Reference() const {
        // Builds the expected unique reference the same way, from the client secret and the
        // client's own key, so tests compare without a fixed value.
        return orvane::UniqueReference(settings.ClientSecret, client.GetScrambleKey());
    }

    // Declared before client, so it is constructed first.
    FixedFacts facts;
    Interface client{settings};
};

TEST_F(FraudHeaders, AllFourteenInOrderWithTheirFormats) {
    ASSERT_TRUE(AddAll());
    // Accept and then fourteen Gov- headers in the order they are sent; the hardware addresses and
    // the multi-factor timestamp come escaped, while the Local-IPs timestamp keeps its colons.
    std::vector<std::string> expected = {
        "Accept: application/vnd.hmrc.1.0+json",
        "Gov-Client-Connection-Method: DESKTOP_APP_DIRECT",
        "Gov-Client-Device-ID: 0A1B2C3D-4E5F-4A6B-C7D8-E9F0A1B2C3D4",
        "Gov-Client-User-IDs: os=alice",
        "Gov-Client-Timezone: UTC+01:00",
        "Gov-Client-Local-IPs: 192.168.1.10",
        "Gov-Client-Local-IPs-Timestamp: 2027-01-04T09:05:07.300Z",
        "Gov-Client-MAC-Addresses: 00%3A1A%3A2B%3A3C%3A4D%3A5E,A0%3AB1%3AC2%3AD3%3AE4%3AF5",
        "Gov-Client-Screens: width=2560&height=1440&scaling-factor=1&colour-depth=30",
        "Gov-Client-Window-Size: width=1200&height=800",
        "Gov-Client-User-Agent: os-family=Debian%20GNU%2FLinux&os-version=12"
        "&device-manufacturer=bespoke&device-model=bespoke",
        "Gov-Client-Multi-Factor: type=OTHER&timestamp=2027%2D01%2D04T09%3A05Z&unique-reference=" +
            Reference(),
        "Gov-Vendor-Version: Orvane%20Bridge=v2%2E1",
        "Gov-Vendor-Product-Name: Orvane%20Bridge",
        "Gov-Vendor-License-IDs: Orvane%20Bridge=not%2Dapplicable",
    };
    // ElementsAreArray requires the same entries in the same order, with none extra.
    EXPECT_THAT(client.RequestHeaders(), ElementsAreArray(expected));
    // No line may exceed 203 characters.
    for (const std::string& line : client.RequestHeaders()) EXPECT_LE(line.size(), 203u) << line;
}

TEST_F(FraudHeaders, OverlongDeviceFactsAreCutButEveryUserAgentKeyStays) {
    // With 150 'v' characters and 80 slashes escaped to 240 characters, the User-Agent line cannot
    // stay within 203 characters, so the values must be shortened.
    facts.osVersion = std::string(150, 'v');
    facts.manufacturer = std::string(80, '/');  // each a three-character escape
    ASSERT_TRUE(AddAll());
    std::string agent;
    for (const std::string& line : client.RequestHeaders())
        if (line.rfind("Gov-Client-User-Agent: ", 0) == 0) agent = line;
    EXPECT_LE(agent.size(), 203u);
    // "v+" and "(%2F)+" accept any non-empty run, so each value must keep part of itself, no "%2F"
    // may be split, and the device-model key and value must survive behind them.
    EXPECT_THAT(agent, ::testing::MatchesRegex("Gov-Client-User-Agent: "
                                               "os-family=Debian%20GNU%2FLinux&os-version=v+"
                                               "&device-manufacturer=(%2F)+&device-model=bespoke"));

    // A cut never splits the escapes of one UTF-8 character, wherever it falls.
    facts.manufacturer.clear();
    // Forty two-byte characters encode to 240 characters, six for each character.
    for (int i = 0; i < 40; ++i) facts.manufacturer += "\xC3\xA9";
    // Six lengths in a row move the cut point across all six positions inside one encoded
    // character.
    for (int length = 150; length < 156; ++length) {
        facts.osVersion = std::string(length, 'v');
        ASSERT_TRUE(AddAll());
        for (const std::string& line : client.RequestHeaders())
            if (line.rfind("Gov-Client-User-Agent: ", 0) == 0) agent = line;
        // "(%C3%A9)+" only matches whole pairs, so a cut after "%C3" or inside an escape fails the
        // match.
        EXPECT_THAT(agent, ::testing::MatchesRegex("Gov-Client-User-Agent: "
                                                   "os-family=Debian%20GNU%2FLinux&os-version=v+"
                                                   "&device-manufacturer=(%C3%A9)+"
                                                   "&device-model=bespoke"))
            << length;
    }
}

TEST_F(FraudHeaders, WithoutV3TheTimestampAndVersionAreLeftOut) {
    // With V3AntiFraud off the expected names lack Local-IPs-Timestamp and Vendor-Version, and the
    // others keep their order.
    settings.V3AntiFraud = false;
    ASSERT_TRUE(AddAll());
    std::vector<std::string> names;
    for (const std::string& line : client.RequestHeaders())
        names.push_back(line.substr(0, line.find(':')));
    EXPECT_THAT(names,
                ElementsAreArray({"Accept", "Gov-Client-Connection-Method", "Gov-Client-Device-ID",
                                  "Gov-Client-User-IDs", "Gov-Client-Timezone",
                                  "Gov-Client-Local-IPs", "Gov-Client-MAC-Addresses",
                                  "Gov-Client-Screens", "Gov-Client-Window-Size",
                                  "Gov-Client-User-Agent", "Gov-Client-Multi-Factor",
                                  "Gov-Vendor-Product-Name", "Gov-Vendor-License-IDs"}));
}

TEST_F(FraudHeaders, TimezoneInHoursAndMinutes) {
    struct Case {
        std::int32_t offset;
        const char* line;
    } cases[] = {{3600, "Gov-Client-Timezone: UTC+01:00"},
                 {0, "Gov-Client-Timezone: UTC+00:00"},
                 {-12600, "Gov-Client-Timezone: UTC-03:30"},
                 {-18000, "Gov-Client-Timezone: UTC-05:00"},
                 {19800, "Gov-Client-Timezone: UTC+05:30"},
                 {20700, "Gov-Client-Timezone: UTC+05:45"}};
    for (const Case& c : cases) {
        // The offset is in seconds: -12600 is 3 hours and 1800 seconds, giving "UTC-03:30"; 20700
        // is 5 hours and 2700 seconds, giving "UTC+05:45".
        facts.offset = c.offset;
        ASSERT_TRUE(AddAll());
        // Entry 4 is the timezone header because Accept comes first.
        EXPECT_EQ(client.RequestHeaders().at(4), c.line);
    }
}

TEST_F(FraudHeaders, PrivateAddressCheckRefusesAndSendsNothing) {
    struct Case {
        std::vector<std::string> addresses;
        bool bypass;
        bool accepted;
    } cases[] = {
        {{"172.16.0.5", "192.168.1.10"}, false, false},
        {{"172.16.0.5"}, true, true},
        {{"82.1.2.3"}, false, false},
        {{}, false, false},
        {{"0.0.0.0", "10.0.0.7"}, false, true},  // the duff first address is skipped
        {{"10.1.2.3"}, false, true},
        {{"192.168.1.10", "82.1.2.3"}, false, true},
    };
    for (const Case& c : cases) {
        facts.adapters.clear();
        for (const std::string& address : c.addresses)
            facts.adapters.push_back({"if", address, {1, 2, 3, 4, 5, 6}});
        settings.BypassE19210 = c.bypass;
        // Clearing the status list before each call lets the checks below see only this call's
        // message.
        ui.status.clear();
        bool added = AddAll();
        EXPECT_EQ(added, c.accepted) << c.addresses.size();
        if (!c.accepted) {
            // A refused request keeps no headers at all, Accept included.
            EXPECT_TRUE(client.RequestHeaders().empty()) << "the request must be closed";
            ASSERT_FALSE(ui.status.empty());
            EXPECT_EQ(ui.LastStatus(), "Error 19210, Contact help@orvane.example");
        }
    }
    EXPECT_THAT(LogText(), Not(HasSubstr("19210")));  // shown, never logged
}

TEST_F(FraudHeaders, AllZeroHardwareAddressesAreLeftOutOfTheMacList) {
    // tun0 and wg0 have all-zero hardware addresses; wlan0 ends in 0x00 but is not all zero.
    facts.adapters = {{"eth0", "192.168.1.10", {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
                      {"tun0", "10.8.0.2", {0, 0, 0, 0, 0, 0}},
                      {"wg0", "10.9.0.2", {0, 0, 0, 0, 0, 0}},
                      {"wlan0", "192.168.7.3", {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0x00}}};
    ASSERT_TRUE(AddAll());
    // Entry 5 keeps all four network addresses, those of the all-zero adapters included.
    EXPECT_EQ(client.RequestHeaders().at(5),
              "Gov-Client-Local-IPs: 192.168.1.10,10.8.0.2,10.9.0.2,192.168.7.3");
    // Entry 7 drops the two all-zero hardware addresses but keeps wlan0's, whose last byte alone
    // is zero.
    EXPECT_EQ(client.RequestHeaders().at(7),
              "Gov-Client-MAC-Addresses: 00%3A1A%3A2B%3A3C%3A4D%3A5E,A0%3AB1%3AC2%3AD3%3AE4%3A00");

    // With its only adapter all zero, the hardware list is empty while the header is still sent.
    facts.adapters = {{"tun0", "192.168.8.2", {0, 0, 0, 0, 0, 0}}};
    ASSERT_TRUE(AddAll());
    EXPECT_EQ(client.RequestHeaders().at(5), "Gov-Client-Local-IPs: 192.168.8.2");
    EXPECT_EQ(client.RequestHeaders().at(7), "Gov-Client-MAC-Addresses: ");
}

// HMRC refuses the whole list when one address is not local, so public, carrier and
// documentation addresses stay out while a local one is there.
TEST_F(FraudHeaders, OnlyLocalAddressesAreSentWhenThereAreAny) {
    // The bypass keeps the private check from refusing lists whose first address is public.
    settings.BypassE19210 = true;
    struct Case {
        std::vector<const char*> addresses;
        const char* line;
    } cases[] = {
        {{"82.1.2.3", "192.168.1.10"}, "Gov-Client-Local-IPs: 192.168.1.10"},
        {{"10.0.0.5", "100.64.3.2", "172.16.0.9", "172.32.0.1"},
         "Gov-Client-Local-IPs: 10.0.0.5,172.16.0.9"},
        {{"169.254.10.20", "192.0.2.2", "172.31.255.1"},
         "Gov-Client-Local-IPs: 169.254.10.20,172.31.255.1"},
        {{"192.0.2.2"}, "Gov-Client-Local-IPs: 192.0.2.2"},
        {{"82.1.2.3", "192.169.0.1"}, "Gov-Client-Local-IPs: 82.1.2.3,192.169.0.1"},
    };
    for (const Case& c : cases) {
        facts.adapters.clear();
        unsigned char last = 1;
        for (const char* address : c.addresses)
            facts.adapters.push_back({"eth", address, {0x02, 0, 0, 0, 0, last++}});
        ASSERT_TRUE(AddAll());
        EXPECT_EQ(client.RequestHeaders().at(5), c.line);
    }
}

TEST_F(FraudHeaders, NoAddressGivesAnEmptyHeaderWhenBypassed) {
    // No adapters plus the bypass: both address headers are still sent, each with an empty value.
    facts.adapters.clear();
    settings.BypassE19210 = true;
    ASSERT_TRUE(AddAll());
    EXPECT_EQ(client.RequestHeaders().at(5), "Gov-Client-Local-IPs: ");
    EXPECT_EQ(client.RequestHeaders().at(7), "Gov-Client-MAC-Addresses: ");
}

TEST_F(FraudHeaders, UserNameEncodedByteByByteAsUtf8) {
    struct Case {
        const char* user;
        const char* line;
    } cases[] = {
        {"jo smith\xC3\xA9z", "Gov-Client-User-IDs: os=jo%20smith%C3%A9z"},
        {"\xC5\xBD"
         "eljko",
         "Gov-Client-User-IDs: os=%C5%BDeljko"},
        {"j.o_b-1~", "Gov-Client-User-IDs: os=j%2Eo%5Fb%2D1%7E"},
    };
    for (const Case& c : cases) {
        // Each byte of 0x80 and above becomes its own escape, and '.', '_', '-' and '~' are
        // escaped as well, since only letters and digits stay as they are.
        facts.user = c.user;
        ASSERT_TRUE(AddAll());
        EXPECT_EQ(client.RequestHeaders().at(3), c.line);
    }
}

TEST_F(FraudHeaders, PlatformFailuresEndTheOperation) {
    // An unknown user name fails the whole call, shows a status and leaves no headers.
    facts.userKnown = false;
    EXPECT_FALSE(AddAll());
    EXPECT_EQ(ui.LastStatus(), "Error cannot get <USERNAME>");
    EXPECT_TRUE(client.RequestHeaders().empty());

    facts.userKnown = true;
    // ENOMEM from listing the adapters also fails the call, with a detail line and a status of its
    // own.
    facts.adapterError = ENOMEM;
    EXPECT_FALSE(AddAll());
    EXPECT_THAT(ui.Shown(), ::testing::Contains("Error, GetIPandMACaddresses out-of-memory (1)"));
    EXPECT_EQ(ui.LastStatus(), "Error cannot get <IP Address>");

    // Any other failure to list the adapters means no addresses.
    facts.adapterError = EACCES;
    // The bypass is needed here because an empty list is otherwise refused, as the private-address
    // cases show.
    settings.BypassE19210 = true;
    EXPECT_TRUE(AddAll());
    EXPECT_EQ(client.RequestHeaders().at(5), "Gov-Client-Local-IPs: ");
}

TEST_F(FraudHeaders, LongListsAreCutAtTheLastWholeEntry) {
    facts.adapters.clear();
    for (int i = 0; i < 12; ++i) {
        facts.adapters.push_back({"if",
                                  "192.168.100." + std::to_string(100 + i),
                                  {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, static_cast<unsigned char>(i)}});
    }
    ASSERT_TRUE(AddAll());
    std::string ips = client.RequestHeaders().at(5);
    std::string macs = client.RequestHeaders().at(7);
    EXPECT_LE(ips.size(), 203u);
    EXPECT_LE(macs.size(), 203u);
    std::vector<std::string> ipItems = ListOf(ips);
    std::vector<std::string> macItems = ListOf(macs);
    // At least five and fewer than twelve entries: the list is cut, but not to nothing.
    EXPECT_GE(ipItems.size(), 5u);
    EXPECT_LT(ipItems.size(), 12u) << "cut";
    EXPECT_GE(macItems.size(), 5u);
    EXPECT_LT(macItems.size(), 12u) << "cut";
    // Every entry must have the full 15-character shape, so an address cut partway would fail.
    for (const std::string& item : ipItems) EXPECT_TRUE(Shaped(item, "192.168.100.1##")) << ips;
    // The varying last byte appears as "00" to "0B", upper-case as the '#' shape requires.
    for (const std::string& item : macItems)
        EXPECT_TRUE(Shaped(item, "AA%3ABB%3ACC%3ADD%3AEE%3A##")) << macs;
}

TEST_F(FraudHeaders, DetailLogMasksTheUniqueReference) {
    ASSERT_TRUE(AddAll());
    std::string log = LogText();
    std::string reference = Reference();
    ASSERT_GT(reference.size(), 4u);
    // The raw reference must not appear anywhere in the log, only its masked form in the
    // Multi-Factor line.
    EXPECT_THAT(log, Not(HasSubstr(reference)));
    EXPECT_THAT(
        log,
        HasSubstr("\tMFA = Gov-Client-Multi-Factor: type=OTHER&timestamp=2027%2D01%2D04T09%3A05Z"
                  "&unique-reference=" +
                  orvane::MaskSecret(reference)));
    EXPECT_THAT(
        log, HasSubstr("\tMy License = Gov-Vendor-License-IDs: Orvane%20Bridge=not%2Dapplicable"));
    // The detail log shows the hardware address with plain colons, unlike the escaped header
    // value.
    EXPECT_THAT(log, HasSubstr("Address: 192.168.1.10, mac: 00:1A:2B:3C:4D:5E"));
}

TEST_F(FraudHeaders, DeviceIdIsCreatedOnceAndSaved) {
    // An empty UUID makes CreateDeviceId generate one.
    settings.UUID[0] = '\0';
    client.CreateDeviceId();
    std::string uuid = settings.UUID;
    // The shape requires upper-case hexadecimal digits, a '4' starting the third group and a 'C'
    // starting the fourth.
    EXPECT_TRUE(Shaped(uuid, "########-####-4###-C###-############")) << uuid;
    // Changed is already false right after creation, and the settings file holds the new value.
    EXPECT_FALSE(settings.Changed) << "saved at once";
    std::ifstream in(settings.SettingsPath);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(file, HasSubstr(uuid));

    // A second call keeps the existing identifier, which is then the Device-ID header sent.
    client.CreateDeviceId();
    EXPECT_EQ(std::string(settings.UUID), uuid);
    ASSERT_TRUE(AddAll());
    EXPECT_EQ(client.RequestHeaders().at(2), "Gov-Client-Device-ID: " + uuid);
}

// Reads the real machine, so it checks only properties every run should have.
TEST(LinuxPlatformFacts, ReadsThisMachine) {
    orvane::LinuxPlatformFacts facts;
    std::string user;
    EXPECT_TRUE(facts.UserName(user));
    EXPECT_FALSE(user.empty());
    EXPECT_FALSE(facts.OsFamily().empty());
    EXPECT_FALSE(facts.OsVersion().empty());
    std::vector<orvane::NetworkAdapter> adapters;
    // Zero means the adapters were listed; none of them may be the loopback interface or hold a
    // 127.x address.
    EXPECT_EQ(facts.NetworkAdapters(adapters), 0);
    for (const auto& a : adapters) {
        EXPECT_NE(a.Name, "lo");
        EXPECT_NE(a.Ipv4.rfind("127.", 0), 0u) << a.Name;
    }
    std::int64_t now = facts.UtcNowMs();
    EXPECT_GT(now, UtcMs(2024, 1, 1, 0, 0, 0, 0));
    orvane::ScreenFacts screen = facts.Screen();
    EXPECT_GT(screen.Width, 0);
    EXPECT_GT(screen.ColourDepth, 0);
}

TEST(LinuxPlatformFacts, FirmwarePlaceholdersAreRecognised) {
    // The cases show placeholder matching ignores case and treats empty, blank or punctuation-only
    // text as a placeholder, while "Default strings" shows the whole text is compared, not a
    // prefix.
    for (const char* text : {"To Be Filled By O.E.M.", "to be filled by o.e.m.",
                             "System manufacturer", "SYSTEM PRODUCT NAME", "Default string",
                             "Not Specified", "O.E.M.", "", " ", "...", "-"}) {
        EXPECT_TRUE(orvane::IsFirmwarePlaceholder(text)) << text;
    }
    for (const char* text : {"LENOVO", "Dell Inc.", "ASRock", "QEMU", "Raspberry Pi 4 Model B",
                             "System76", "Default strings", "\xC3\x89lan"}) {
        EXPECT_FALSE(orvane::IsFirmwarePlaceholder(text)) << text;
    }
}

// The text of a literal with every byte of it, inner zero bytes included.
template <std::size_t N>
std::string Bytes(const char (&literal)[N]) {
    // N - 1 drops only the literal's final terminator; constructing from a const char* alone would
    // stop at the first inner zero.
    return std::string(literal, N - 1);
}

// The device's maker and model from a machine's firmware files, laid out under a folder.
TEST(LinuxPlatformFacts, DeviceFactsFromDmiBoardAndDeviceTree) {
    using Files = std::vector<std::pair<std::string, std::string>>;
    // Each path below is written under a temporary root, which is what the functions under test
    // receive.
    const std::string dmi = "/sys/class/dmi/id/";
    struct Case {
        const char* name;
        Files files;
        const char* manufacturer;
        const char* model;
    } cases[] = {
        {"the system's own fields",
         {{dmi + "sys_vendor", "LENOVO\n"},
          {dmi + "product_name", "20XW0055UK\n"},
          {dmi + "board_vendor", "LENOVO\n"},
          {dmi + "board_name", "20XW0055UK\n"}},
         "LENOVO",
         "20XW0055UK"},
        {"placeholders give way to the board's fields",
         {{dmi + "sys_vendor", "To Be Filled By O.E.M.\n"},
          {dmi + "product_name", "System Product Name\n"},
          {dmi + "board_vendor", "ASRock\n"},
          {dmi + "board_name", "B450M Steel Legend\n"}},
         "ASRock",
         "B450M Steel Legend"},
        {"a device tree where DMI has nothing real",
         {{dmi + "sys_vendor", "System manufacturer\n"},
          {dmi + "board_name", "Default string\n"},
          {"/proc/device-tree/model", Bytes("Raspberry Pi 4 Model B Rev 1.4\0")},
          {"/proc/device-tree/compatible", Bytes("raspberrypi,4-model-b\0brcm,bcm2711\0")}},
         "raspberrypi",
         "Raspberry Pi 4 Model B Rev 1.4"},
        {"the device tree under /sys/firmware",
         {{"/sys/firmware/devicetree/base/model", Bytes("Pine64 RockPro64 v2.1\0")},
          {"/sys/firmware/devicetree/base/compatible",
           Bytes("pine64,rockpro64-v2.1\0rockchip,rk3399\0")}},
         "pine64",
         "Pine64 RockPro64 v2.1"},
        {"nothing at all", {}, "", ""},
        {"only placeholders",
         {{dmi + "sys_vendor", "Default string\n"},
          {dmi + "product_name", "Default string\n"},
          {dmi + "board_vendor", "Default string\n"},
          {dmi + "board_name", "Default string\n"}},
         "",
         ""},
    };
    // The cases show the order: the system's DMI fields first, the board's when the system's are
    // placeholders, then the device tree's model and the first "compatible" entry up to its comma;
    // trailing newlines and zeros are dropped, and placeholders alone give empty texts.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the new folder's
        // path.
        char pattern[] = "/tmp/orvane-firmware-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string root = pattern;
        for (const auto& [path, content] : c.files) {
            std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
            // Binary mode writes the inner zero bytes as they are.
            std::ofstream(root + path, std::ios::binary) << content;
        }
        EXPECT_EQ(orvane::DeviceManufacturerUnder(root), c.manufacturer);
        EXPECT_EQ(orvane::DeviceModelUnder(root), c.model);
        // Removing the folder keeps each case from seeing another's files.
        std::filesystem::remove_all(root);
    }
}

TEST(LinuxPlatformFacts, OsReleaseValues) {
    const std::string content =
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
        "VERSION_ID=\"12\"\nID=debian\n  VERSION_CODENAME='bookworm'\n";
    // Double and single quotes are removed and a key matches only whole, so NAME is not read from
    // PRETTY_NAME; leading blanks on a line are allowed, and a missing key or empty content gives
    // "".
    EXPECT_EQ(orvane::OsReleaseValue(content, "NAME"), "Debian GNU/Linux");
    EXPECT_EQ(orvane::OsReleaseValue(content, "VERSION_ID"), "12");
    EXPECT_EQ(orvane::OsReleaseValue(content, "ID"), "debian");
    EXPECT_EQ(orvane::OsReleaseValue(content, "VERSION_CODENAME"), "bookworm");
    EXPECT_EQ(orvane::OsReleaseValue(content, "BUILD_ID"), "");
    EXPECT_EQ(orvane::OsReleaseValue("", "NAME"), "");
}

}  // namespace
}  // namespace orvane_test
