// Fuzz target: what the authorisation does with the request the redirect listener received: the
// code and state masked and control characters written out for the log and the screen, the
// listener's hand-over check, the state check and the code taken into the settings.
// The input is the request as the browser sent it (at most what the listener keeps).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "hmrc/authorisation.h"
#include "mox/text.h"
#include "settings/settings.h"

using namespace orvane;
using orvane_fuzz::Expect;

namespace {

// A fixed state of the right shape: the run must not depend on random numbers.
constexpr std::string_view kState = "0123456789abcdef0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > static_cast<std::size_t>(WebserverConnection::kRequestLimit)) {
        size = static_cast<std::size_t>(WebserverConnection::kRequestLimit);
    }
    orvane_fuzz::ScratchFolder();
    const std::string request = orvane_fuzz::AsText(data, size);

    const std::string shown = MaskRequestSecrets(request);
    Expect(shown.size() == request.size(), "masking changed the request's length");

    std::string_view code;
    const bool has_code = FindCodeParameter(request, code);
    if (has_code) {
        Expect(code.data() >= request.data() &&
                   code.data() + code.size() <= request.data() + request.size(),
               "code outside the request");
        for (char c : code) {
            Expect(c >= 0x20 && c <= 0x7E && c != '&', "code holds a byte it must stop at");
        }
        // The code never shows beyond its first four characters.
        const std::size_t at = static_cast<std::size_t>(code.data() - request.data());
        for (std::size_t i = 4; i < code.size(); ++i) {
            Expect(shown[at + i] == '*', "the code shows unmasked");
        }
        Settings s;
        mox_text_copy(s.AccessCode, code);
        Expect(std::strlen(s.AccessCode) < sizeof s.AccessCode, "access code overran its field");
    }

    StateVerified(request, kState);
    StateVerified(request, "");
    StateVerified(request, std::string(200, '7'));
    // The state check looks at the request line only.
    const std::string_view line(request.data(), request.find_first_of("\r\n") == std::string::npos
                                                    ? request.size()
                                                    : request.find_first_of("\r\n"));
    if (StateVerified(request, kState)) {
        Expect(
            line.find(std::string("state=") + std::string(kState) + " ") != std::string_view::npos,
            "state verified without being in the request line");
    }

    // Only a "GET /?" whose "state" parameter is the state is handed over by the listener.
    if (StateParameterMatches(request, kState)) {
        Expect(request.rfind("GET /?", 0) == 0, "handed over without being a GET /?");
        Expect(line.find(std::string("state=") + std::string(kState)) != std::string_view::npos,
               "handed over without the state in the request line");
    }
    Expect(!StateParameterMatches(request, ""), "an empty state matched");

    // What is logged and shown: one line, nothing a terminal would act on, the code still
    // masked (escaping only lengthens what it passes through).
    const std::string escaped = EscapeControls(shown);
    for (char c : escaped) {
        const auto byte = static_cast<unsigned char>(c);
        Expect(byte >= 0x20 && byte != 0x7F, "a control character survived the escaping");
    }
    Expect(escaped.size() >= shown.size(), "escaping lost characters");

    // The listener's trace lines go to the application log through the hand-over, which
    // terminates them at their length (the buffer has room for that terminator).
    std::string trace = request + '\0';
    WebserverConnection::TraceHandOver(trace.data(), static_cast<int>(request.size()));
    return 0;
}
