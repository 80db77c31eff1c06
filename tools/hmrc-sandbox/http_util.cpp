/*
 * Builds the sandbox's JSON replies and reads its request inputs. SendError, SendStatusMessage and
 * SendExample each assemble an ordered JSON body and hand it to SendJson, which sets the status
 * and content type. ExampleJson parses the text that FindExample returns. AcceptedVersion checks
 * the Accept header, and ParseForm splits form-encoded bodies, with PercentDecode doing the
 * unescaping.
 */
#include "http_util.h"

#include "examples.h"
#include "util.h"

namespace sandbox {

void SendJson(httplib::Response& res, int status, const OrderedJson& body) {
    res.status = status;
    // An indent of -1 gives compact single-line output, and the replace handler puts a replacement
    // character in place of invalid UTF-8 instead of throwing.
    res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
}

void SendError(httplib::Response& res, int status, std::string_view code,
               std::string_view message) {
    OrderedJson body;
    body["code"] = code;
    body["message"] = message;
    SendJson(res, status, body);
}

void SendStatusMessage(httplib::Response& res, int status, std::string_view message) {
    OrderedJson body;
    body["statusCode"] = status;
    body["message"] = message;
    SendJson(res, status, body);
}

OrderedJson ExampleJson(std::string_view name) {
    std::string_view text = FindExample(name);
    // With exceptions off, text that fails to parse yields a discarded value rather than a throw,
    // so a broken example becomes an empty object.
    OrderedJson json = OrderedJson::parse(text.begin(), text.end(), nullptr, false);
    return json.is_discarded() ? OrderedJson::object() : json;
}

void SendExample(httplib::Response& res, int status, std::string_view name) {
    SendJson(res, status, ExampleJson(name));
}

std::string AcceptedVersion(const httplib::Request& req, bool* xml) {
    const std::string accept = req.get_header_value("Accept");
    const std::string prefix = "application/vnd.hmrc.";
    // For "application/vnd.hmrc.1.0+json" the version is "1.0" and the suffix is "json"; any other
    // prefix fails at once.
    if (accept.compare(0, prefix.size(), prefix) != 0) return "";
    size_t plus = accept.find('+', prefix.size());
    if (plus == std::string::npos) return "";
    std::string version = accept.substr(prefix.size(), plus - prefix.size());
    std::string suffix = accept.substr(plus + 1);
    // Versions are digit '.' digit, as HMRC's gateway insists.
    if (version.size() != 3 || !isdigit(static_cast<unsigned char>(version[0])) ||
        version[1] != '.' || !isdigit(static_cast<unsigned char>(version[2]))) {
        return "";
    }
    if (suffix == "json") {
        // "+xml" is only accepted when the caller passes xml; without it, the else branch rejects
        // the header.
        if (xml) *xml = false;
    } else if (suffix == "xml" && xml) {
        *xml = true;
    } else {
        return "";
    }
    return version;
}

void SendAcceptHeaderInvalid(httplib::Response& res) {
    SendError(res, 406, "ACCEPT_HEADER_INVALID", "The accept header is missing or invalid");
}

std::map<std::string, std::string> ParseForm(std::string_view text) {
    std::map<std::string, std::string> form;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t amp = text.find('&', pos);
        std::string_view pair =
            text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            // The name and the value are decoded separately, after the split, so an encoded '=' or
            // '&' inside them cannot split the pair.
            std::string name = PercentDecode(pair.substr(0, eq), true);
            std::string value =
                eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
            // emplace keeps an existing key, so the first value wins; a pair with no '=' gets an
            // empty value, and empty segments such as "a=1&&b=2" are skipped.
            form.emplace(std::move(name), std::move(value));
        }
        if (amp == std::string_view::npos) break;
        // For "a=1&", pos reaches the end and the loop stops without an extra pair.
        pos = amp + 1;
    }
    return form;
}

}  // namespace sandbox
