// A UserInterface for tests: records every message and answers questions from a script.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "report/user_interface.h"

namespace orvane_test {

class RecordingUi : public orvane::UserInterface {
public:
    RecordingUi() { orvane::InstallUserInterface(this); }
    ~RecordingUi() override { orvane::InstallUserInterface(nullptr); }

    bool HasMainWindow() const override { return mainWindow; }
    void ShowStatus(std::wstring_view text) override { status.emplace_back(text); }
    void ShowErrorBox(std::wstring_view text) override { boxes.emplace_back(text); }
    bool AskYesNo(std::wstring_view caption, std::wstring_view text) override;
    void OpenUrl(const std::string& url) override { urls.push_back(url); }
    void SelectDisplay(orvane::DisplayType type) override { displays.push_back(type); }
    // Records the wait and answers Cancel once it has lasted cancelAfterMs.
    orvane::WaitAnswer Waiting(const orvane::WaitProgress& progress) override;
    void WaitEnded() override { waitEvents.push_back('E'); }
    void ShowInfoBox(std::wstring_view caption, std::wstring_view text) override {
        infos.push_back(std::wstring(caption) + L": " + std::wstring(text));
    }

    // Records the review and answers reviewAnswer (Continue, with any confirmation ticked).
    bool ReviewReturn(const orvane::ReturnReview& review) override {
        reviews.push_back(review);
        return reviewAnswer;
    }

    // Everything shown as UTF-8: the status texts, then the boxes.
    std::vector<std::string> Shown() const;
    // The last status text as UTF-8, or "" when none.
    std::string LastStatus() const;

    bool mainWindow = true;
    std::vector<std::wstring> status;
    std::vector<std::wstring> boxes;
    std::vector<std::wstring> questions;
    std::deque<bool> answers;  // popped per question; No when empty
    std::vector<std::string> urls;
    std::vector<orvane::DisplayType> displays;

    // One call of the wait seam.
    struct Wait {
        std::string what;  // UTF-8
        long elapsedMs;
        bool cancellable;
    };
    std::vector<Wait> waits;
    std::string waitEvents;           // 'W' for each Waiting, 'E' for each WaitEnded, in order
    long cancelAfterMs = -1;          // -1: never cancel
    std::vector<std::wstring> infos;  // information boxes as "caption: text"
    std::vector<orvane::ReturnReview> reviews;
    bool reviewAnswer = true;
};

}  // namespace orvane_test
