// Reply helpers shared by the sandbox's endpoints: HMRC's JSON bodies and header checks.
#pragma once

#include <httplib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace sandbox {

// HMRC's replies keep their members in a fixed order, so the sandbox writes ordered JSON.
using OrderedJson = nlohmann::ordered_json;

void SendJson(httplib::Response& res, int status, const OrderedJson& body);
// {"code": code, "message": message}
void SendError(httplib::Response& res, int status, std::string_view code, std::string_view message);
// {"statusCode": status, "message": message}: the shape of the sandbox's parameter errors.
void SendStatusMessage(httplib::Response& res, int status, std::string_view message);
// One of HMRC's example replies (examples/<name>) with the status.
void SendExample(httplib::Response& res, int status, std::string_view name);
// The parsed example (an empty object when the name is unknown).
OrderedJson ExampleJson(std::string_view name);

// The version of "Accept: application/vnd.hmrc.<v>+json" ("1.0"), or "" when the header is
// missing or has another form. xml (when given) is set for "+xml".
std::string AcceptedVersion(const httplib::Request& req, bool* xml = nullptr);
// 406 ACCEPT_HEADER_INVALID.
void SendAcceptHeaderInvalid(httplib::Response& res);

// Parses "a=1&b=2" form text; the first value of a repeated name wins.
std::map<std::string, std::string> ParseForm(std::string_view text);

}  // namespace sandbox
