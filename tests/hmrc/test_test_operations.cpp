// The sandbox's Testing menu against the offline sandbox.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client_fixture.h"

namespace orvane_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

std::string Trim(std::string text) {
    const char* blanks = " \t\r\n";
    text.erase(0, std::min(text.find_first_not_of(blanks), text.size()));
    text.erase(text.find_last_not_of(std::string(blanks) + '\0') + 1);
    return text;
}

class TestOperations : public SandboxFixture {};

TEST_F(TestOperations, FraudHeadersAreValidatedAsValid) {
    // A stored user token is replaced by the application token the test asks for.
    mox_text_copy(settings.RefreshToken, "user-refresh-token");
    ASSERT_TRUE(client->TestFraudHeaders()) << ui.LastStatus();
    EXPECT_EQ(ui.LastStatus(), "Success");
    EXPECT_STREQ(settings.AccessScope, "hello");
    EXPECT_STREQ(settings.RefreshToken, "");

    auto requests = RequestsTo("/test/fraud-prevention-headers/validate");
    ASSERT_EQ(requests.size(), 1u);
    const auto& headers = requests[0].headers;
    EXPECT_EQ(headers.at("authorization"), std::string("Bearer ") + settings.AccessToken);
    EXPECT_EQ(headers.at("gov-client-connection-method"), "DESKTOP_APP_DIRECT");
    EXPECT_EQ(headers.at("gov-client-timezone"), "UTC+01:00");
    EXPECT_EQ(headers.at("gov-client-local-ips-timestamp"), "2027-01-04T09:05:07.300Z");
    EXPECT_EQ(headers.count("gov-client-mac-addresses"), 1u);
    EXPECT_EQ(headers.count("gov-vendor-version"), 1u);
    EXPECT_EQ(headers.count("gov-client-device-id"), 1u);
    EXPECT_THAT(LogText(), HasSubstr("Testing Fraud Headers"));
}

// RFC 3986 percent-encoding with nothing but letters and digits unreserved, as HMRC asks.
std::string Encoded(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            out += static_cast<char>(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            out += escape;
        }
    }
    return out;
}

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Split(const std::string& list, char separator) {
    std::vector<std::string> items;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, separator);) items.push_back(item);
    return items;
}

// The headers describe this machine as its system tells it, and the user sees the verdict the
// validator gave on them.
TEST_F(TestOperations, FraudHeadersWithTheRealMachineFacts) {
    orvane::InstallPlatformFacts(nullptr);
    settings.BypassE19210 = true;  // this machine's first address may be anything
    const bool sent = client->TestFraudHeaders();
    orvane::InstallPlatformFacts(&facts);
    ASSERT_TRUE(sent) << ui.LastStatus();
    auto requests = RequestsTo("/test/fraud-prevention-headers/validate");
    ASSERT_EQ(requests.size(), 1u);
    std::map<std::string, std::string>& headers = requests[0].headers;

    const passwd* user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(headers["gov-client-user-ids"], "os=" + Encoded(user->pw_name));

    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const long minutes = std::labs(local.tm_gmtoff) / 60;
    char zone[48];
    std::snprintf(zone, sizeof zone, "UTC%c%02ld:%02ld", local.tm_gmtoff < 0 ? '-' : '+',
                  minutes / 60, minutes % 60);
    EXPECT_EQ(headers["gov-client-timezone"], zone);

    // Without a display the screen is the headless default.
    EXPECT_EQ(headers["gov-client-screens"],
              "width=1920&height=1080&scaling-factor=1&colour-depth=24");

    // The operating system as os-release names it.
    std::smatch name;
    const std::string release = FileText("/etc/os-release");
    const std::string family =
        std::regex_search(release, name, std::regex("(^|\n)NAME=\"?([^\"\n]*)")) ? name[2].str()
                                                                                 : "Linux";
    const std::string agent = headers["gov-client-user-agent"];
    EXPECT_EQ(agent.rfind("os-family=" + Encoded(family) + "&os-version=", 0), 0u) << agent;
    // Maker and model come from the firmware's own files, or are the fallback; never one of
    // the firmware's placeholders.
    std::vector<std::string> makers = {"bespoke"}, models = {"bespoke"};
    for (const char* path : {"/sys/class/dmi/id/sys_vendor", "/sys/class/dmi/id/board_vendor"})
        makers.push_back(Encoded(Trim(FileText(path))));
    for (const char* path : {"/sys/class/dmi/id/product_name", "/sys/class/dmi/id/board_name",
                             "/proc/device-tree/model", "/sys/firmware/devicetree/base/model"})
        models.push_back(Encoded(Trim(FileText(path))));
    std::smatch device;
    ASSERT_TRUE(std::regex_search(agent, device,
                                  std::regex("&device-manufacturer=([^&]*)&device-model=([^&]*)$")))
        << agent;
    // A device tree names the vendor in the prefix of its first "compatible" entry.
    const std::string compatible = FileText("/proc/device-tree/compatible");
    if (compatible.find(',') != std::string::npos)
        makers.push_back(Encoded(compatible.substr(0, compatible.find(','))));
    EXPECT_THAT(makers, Contains(device[1].str()));
    EXPECT_THAT(models, Contains(device[2].str()));
    for (const char* placeholder : {"To%20Be%20Filled%20By%20O%2EE%2EM%2E", "Default%20string",
                                    "System%20manufacturer", "System%20Product%20Name"}) {
        EXPECT_NE(device[1].str(), placeholder);
        EXPECT_NE(device[2].str(), placeholder);
    }

    // Every adapter that is up and has an IPv4 address, loopback aside, with its hardware
    // address unless that is all zeros.
    std::vector<std::string> addresses;
    std::vector<std::string> hardware;
    std::set<std::string> seen;
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
        if (!seen.insert(a->ifa_name).second) continue;  // the first address of each
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text,
                  sizeof text);
        addresses.push_back(text);
        std::string mac = Trim(FileText(std::string("/sys/class/net/") + a->ifa_name + "/address"));
        if (mac.empty()) mac = "00:00:00:00:00:00";
        if (mac.find_first_not_of("0:") == std::string::npos) continue;
        for (char& c : mac) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        hardware.push_back(Encoded(mac.substr(0, 17)));
    }
    freeifaddrs(list);
    const std::string ips = headers["gov-client-local-ips"];
    const std::string macs = headers["gov-client-mac-addresses"];
    EXPECT_THAT(ips.empty() ? std::vector<std::string>{} : Split(ips, ','),
                UnorderedElementsAreArray(addresses));
    EXPECT_THAT(macs.empty() ? std::vector<std::string>{} : Split(macs, ','),
                UnorderedElementsAreArray(hardware));

    // The verdict shown is the validator's: its code, or "Success" for valid headers.
    std::smatch code;
    const std::string log = LogText();
    ASSERT_TRUE(
        std::regex_search(log, code, std::regex("\tData Response\\{[^\n]*?\"code\":\"([A-Z_]+)\"")))
        << log;
    EXPECT_EQ(ui.LastStatus(),
              code[1].str() == "VALID_HEADERS" ? "Success" : "code\":\"" + code[1].str());
}

TEST_F(TestOperations, InvalidHeadersShowTheCode) {
    facts.screen.Width = 0;  // not a positive whole number
    ASSERT_TRUE(client->TestFraudHeaders());
    EXPECT_EQ(ui.LastStatus(), "code\":\"INVALID_HEADERS");
}

TEST_F(TestOperations, PrivateAddressCheckSendsNothing) {
    facts.adapters = {{"eth0", "172.16.0.5", {1, 2, 3, 4, 5, 6}},
                      {"eth1", "192.168.1.2", {1, 2, 3, 4, 5, 7}}};
    EXPECT_FALSE(client->TestFraudHeaders());
    EXPECT_EQ(ui.LastStatus(), "Error 19210, Contact help@orvane.example");
    EXPECT_TRUE(RequestsTo("/test/fraud-prevention-headers/validate").empty());
}

TEST_F(TestOperations, RefreshTokenTest) {
    Tokens tokens = sandbox->UserTokens();
    ASSERT_FALSE(tokens.refreshToken.empty());
    mox_text_copy(settings.RefreshToken, tokens.refreshToken);
    ASSERT_TRUE(client->TestRefreshToken());
    EXPECT_EQ(ui.LastStatus(), "Token Refreshed ok");
    EXPECT_THAT(LogText(), HasSubstr("Testing for Refresh Token"));
    EXPECT_NE(std::string(settings.RefreshToken), tokens.refreshToken);

    // A refresh token works once.
    mox_text_copy(settings.RefreshToken, tokens.refreshToken);
    EXPECT_FALSE(client->TestRefreshToken());
    EXPECT_EQ(ui.LastStatus(),
              "Error Getting Authority to access information, Please Re-Authorize");
}

TEST_F(TestOperations, HelloWorldNeedsNoAuthorisation) {
    settings.AccessToken[0] = '\0';
    ASSERT_TRUE(client->TestHelloWorld());
    EXPECT_EQ(ui.LastStatus(), R"({"message":"Hello World"})");
}

TEST_F(ClientFixture, EncryptionSelfTest) {
    orvane::Interface client(settings);
    EXPECT_TRUE(client.TestEncryption());
    EXPECT_EQ(ui.LastStatus(), "Success");
    EXPECT_EQ(std::strlen(orvane::Interface::kEncryptionTestValue), 36u);

    // A key whose first byte equals the test value's first byte scrambles it to a zero byte:
    // the copy is then shorter than the test value.
    ASSERT_TRUE(client.SetScrambleKey("5bcdefgh"));
    EXPECT_FALSE(client.TestEncryption());
    EXPECT_EQ(ui.LastStatus(), "ERROR ");

    EXPECT_FALSE(client.SetScrambleKey("short"));
    EXPECT_EQ(client.GetScrambleKey()[0], '5');
}

}  // namespace
}  // namespace orvane_test
