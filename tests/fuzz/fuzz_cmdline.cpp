// Fuzz target: the command-line parser, through the start-up's InterpretCommandLine with the
// "SUBMIT" table and the values load that follows it, and directly with a longer text and a
// table of negatable and ambiguous names. Input: the arguments, separated by line feeds.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/startup.h"
#include "fuzz_support.h"
#include "import/import_values.h"
#include "mox/cmdline.h"
#include "mox/error.h"
#include "settings/settings.h"

using namespace orvane;
using orvane_fuzz::Expect;

namespace {

const MoxQualifierEntry kTable[] = {
    {1, "amount", 0}, {2, "all", 1}, {3, "log", 1},   {4, "list", 0},
    {5, "1", 0},      {6, "12", 0},  {7, "nolog", 0}, {0, nullptr, 0},
};

// Every id of the table read until it runs out: a list hands out its elements, anything else
// one value. The buffers are checked to stay terminated and filled to their size.
void DrainQualifiers(int last_id) {
    for (int id = -1; id <= last_id + 1; ++id) {
        for (int element = 0; element < 300; ++element) {
            char buffer[21];
            std::memset(buffer, 'x', sizeof buffer);
            bool negated = true;
            bool given = mox_cmd_get_qualifier(id, buffer, &negated);
            Expect(buffer[20] == '\0', "qualifier buffer not terminated");
            if (!given) {
                Expect(buffer[0] == '\0', "an absent qualifier leaves output");
                break;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvane_fuzz::ScratchFolder();
    const std::string input = orvane_fuzz::AsText(data, size);

    // As the program gets it: words of argv, joined by start-up.
    std::vector<std::string> words(1, "orvane-bridge");
    std::size_t from = 0;
    while (from <= input.size()) {
        std::size_t end = input.find('\n', from);
        if (end == std::string::npos) end = input.size();
        words.push_back(input.substr(from, end - from));
        from = end + 1;
    }
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());

    Settings s;
    std::string refusal;
    if (InterpretCommandLine(static_cast<int>(argv.size()), argv.data(), &refusal, s)) {
        Expect(refusal.empty(), "accepted with a refusal text");
        LoadCommandLineValues(s);
        Expect(s.Values.Source == 2, "command-line values not marked as such");
        Expect(s.Values.Value[7] == s.Values.Value[5] + s.Values.Value[6] ||
                   s.Values.Value[7] != s.Values.Value[7],
               "box 3 is not box 1 plus box 2");
        DrainQualifiers(9);
    } else {
        Expect(!refusal.empty(), "refused without a text");
    }

    // The parser on its own with the whole input as one text.
    mox_cmd_set_text(input.c_str());
    mox_cmd_initial_parse();
    Expect(std::strlen(mox_cmd_normalised()) < MOX_CMD_TEXT_SIZE, "normalised text too long");
    mox_cmd_secondary_parse();
    for (int position = -1; position <= MOX_CMD_MAX_PARAMS; ++position) {
        char word[21];
        mox_cmd_get_param_upper(position, word, "dunno");
        Expect(word[20] == '\0', "parameter buffer not terminated");
        char tiny[1];
        mox_cmd_get_param(position, tiny, nullptr);
    }
    int match = mox_cmd_match_qualifiers(kTable);
    Expect(match == 0 || match == MOX_ERR_AMBIGUOUS_COMMAND || match == MOX_ERR_NO_SUCH_COMMAND,
           "unexpected match result");
    DrainQualifiers(7);
    // A second parse of the same text gives the same words.
    const std::string normalised = mox_cmd_normalised();
    mox_cmd_initial_parse();
    Expect(normalised == mox_cmd_normalised(), "the initial parse is not repeatable");
    mox_cmd_secondary_parse();
    mox_cmd_match_qualifiers(nullptr);
    return 0;
}
