// The sandbox's Testing menu against the offline sandbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client_fixture.h"

namespace orvane_test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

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

TEST_F(TestOperations, FraudHeadersWithTheRealMachineFacts) {
    orvane::InstallPlatformFacts(nullptr);
    settings.BypassE19210 = true;  // this machine's first address may be anything
    ASSERT_TRUE(client->TestFraudHeaders()) << ui.LastStatus();
    // The verdict is shown either way; a header this machine cannot fill shows as a code.
    EXPECT_THAT(ui.LastStatus(), ::testing::AnyOf("Success", StartsWith("code\":\"")));
    orvane::InstallPlatformFacts(&facts);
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
