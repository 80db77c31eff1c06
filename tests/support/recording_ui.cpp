/*
 * Implements RecordingUi's out-of-line members: scripted yes/no answers, wait recording with a
 * cancel threshold, and UTF-8 views of recorded texts.
 */
#include "support/recording_ui.h"

namespace orvane_test {

// Each question is recorded first, even once the script has run out; an empty answers queue gives
// No.
bool RecordingUi::AskYesNo(std::wstring_view caption, std::wstring_view text) {
    questions.emplace_back(std::wstring(caption) + L": " + std::wstring(text));
    if (answers.empty()) return false;
    bool answer = answers.front();
    answers.pop_front();
    return answer;
}

orvane::WaitAnswer RecordingUi::Waiting(const orvane::WaitProgress& progress) {
    const long elapsed = static_cast<long>(progress.elapsed.count());
    waits.push_back({orvane::NarrowUtf8(progress.what), elapsed, progress.cancellable});
    waitEvents.push_back('W');
    // With cancelAfterMs 500, waits at 0 and 300 ms go on and one at 500 ms cancels; the default
    // -1 never cancels.
    return cancelAfterMs >= 0 && elapsed >= cancelAfterMs ? orvane::WaitAnswer::Cancel
                                                          : orvane::WaitAnswer::GoOn;
}

std::vector<std::string> RecordingUi::Shown() const {
    std::vector<std::string> all;
    for (const auto& s : status) all.push_back(orvane::NarrowUtf8(s));
    for (const auto& b : boxes) all.push_back(orvane::NarrowUtf8(b));
    return all;
}

std::string RecordingUi::LastStatus() const {
    return status.empty() ? std::string() : orvane::NarrowUtf8(status.back());
}

}  // namespace orvane_test
