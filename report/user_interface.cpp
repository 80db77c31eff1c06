/*
 * Routes every message, question and wait from the core to whichever UserInterface is installed,
 * and does nothing or gives the quiet answer while none is. ShowMessage consults the start-up
 * flags so that, until StartupComplete is set, the first error is not buried by later status
 * texts. WaitStep objects form a stack through g_step and each step's m_outer, so the innermost
 * live step names the current wait. The two UTF-8 converters carry narrow texts across to the wide
 * texts the interface takes, and back.
 */
#include "report/user_interface.h"

#include <cwchar>
#include <string>

#include "mox/error.h"

namespace orvane {

namespace {

// Not owned: whoever calls InstallUserInterface keeps it alive. Null means every call falls
// through to its quiet default.
UserInterface* g_ui = nullptr;
StartupFlags g_startup;
// The innermost live WaitStep, or null outside every step; each step links to the one it shadows.
WaitStep* g_step = nullptr;

}  // namespace

void InstallUserInterface(UserInterface* ui) { g_ui = ui; }

UserInterface* InstalledUserInterface() { return g_ui; }

StartupFlags& Startup() { return g_startup; }

void ShowMessage(std::wstring_view text, bool error) {
    // The error flag is set before g_ui is checked, so an error counts as shown even with no
    // interface installed, and plain messages stay dropped until start-up completes.
    if (!g_startup.StartupComplete) {
        // The first start-up error must stay on screen: later plain messages are dropped.
        if (g_startup.StartupErrorShown && !error) return;
        if (error) g_startup.StartupErrorShown = true;
    }
    if (g_ui == nullptr) return;
    // Before the main window exists, every message, plain or error, goes to the modal error box.
    if (g_ui->HasMainWindow()) {
        g_ui->ShowStatus(text);
    } else {
        g_ui->ShowErrorBox(text);
    }
}

void ShowMessage(std::string_view text, bool error) { ShowMessage(WidenUtf8(text), error); }

void ShowResult(int code) {
    if (code == 0) {
        ShowMessage(L"OK", false);
        return;
    }
    ShowMessage(L"Request Failed", false);
    char buffer[512];
    // The buffer is then read as a C string, up to its first zero byte.
    mox_error_text(buffer, sizeof buffer, code);
    // The library writes a system text straight after the time "HH:MM"; in the box the time
    // and the words are always apart.
    std::string text(buffer);
    // For example, "09:41Connection refused" becomes "09:41 Connection refused". The size test
    // comes first, so text[5] always exists when it is read.
    if (text.size() > 5 && text[2] == ':' && text[5] != ' ') text.insert(5, 1, ' ');
    if (g_ui != nullptr) g_ui->ShowErrorBox(WidenUtf8(text));
}

bool AskYesNo(std::wstring_view caption, std::wstring_view text) {
    return g_ui != nullptr && g_ui->AskYesNo(caption, text);
}

void ShowInformation(std::wstring_view caption, std::wstring_view text) {
    if (g_ui != nullptr) g_ui->ShowInfoBox(caption, text);
}

void ShowErrorBox(std::wstring_view text) {
    if (g_ui != nullptr) g_ui->ShowErrorBox(text);
}

bool ReviewReturn(const ReturnReview& review) {
    if (g_ui != nullptr) return g_ui->ReviewReturn(review);
    // This is the same rule as the interface's default: only figures that need no ticked
    // confirmation go on.
    return !review.needsConfirmation;
}

void OpenUrl(const std::string& url) {
    if (g_ui != nullptr) g_ui->OpenUrl(url);
}

void SelectDisplay(DisplayType type) {
    if (g_ui != nullptr) g_ui->SelectDisplay(type);
}

// This is the default for interfaces that do not override it: a wait is never cancelled.
WaitAnswer UserInterface::Waiting(const WaitProgress&) { return WaitAnswer::GoOn; }

WaitAnswer Waiting(const WaitProgress& progress) {
    return g_ui != nullptr ? g_ui->Waiting(progress) : WaitAnswer::GoOn;
}

void WaitEnded() {
    if (g_ui != nullptr) g_ui->WaitEnded();
}

// The constructor pushes this step and the destructor pops it, so steps must end in reverse order
// of construction, which block scope gives. The views copy no text, so both texts must outlive the
// step.
WaitStep::WaitStep(std::wstring_view what, std::wstring_view whileSending)
    : m_what(what), m_whileSending(whileSending.empty() ? what : whileSending), m_outer(g_step) {
    g_step = this;
}

WaitStep::~WaitStep() { g_step = m_outer; }

std::wstring_view WaitStep::Current() {
    return g_step != nullptr ? g_step->m_what : kWaitingForHmrc;
}

std::wstring_view WaitStep::CurrentWhileSending() {
    return g_step != nullptr ? g_step->m_whileSending : kWaitingForHmrc;
}

std::wstring WidenUtf8(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        // Counts the continuation bytes from the lead byte's pattern: 110xxxxx gives 1, 1110xxxx
        // gives 2, 11110xxx gives 3. Anything else gives 0, whether ASCII or a stray byte.
        std::size_t extra = (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2 : (lead & 0xF8) == 0xF0 ? 3 : 0;
        // The mask keeps only the lead's payload bits. For C3 A9 the mask is 0x3F >> 1 = 0x1F, so
        // cp starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
        char32_t cp = extra == 0 ? lead : lead & (0x3F >> extra);
        // Valid only when every continuation byte lies inside text. A sequence cut short at the
        // end, or a continuation byte standing alone, falls to the Latin-1 path.
        bool valid = lead < 0x80 || (extra > 0 && i + extra < text.size());
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        if (!valid) {
            // Not UTF-8: keep the byte as a Latin-1 character rather than lose text.
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += extra + 1;
    }
    return out;
}

// Each wchar_t is taken as one code point and written as 1 to 4 bytes. For example, 0xE9 becomes
// 0xC3, 0xA9.
std::string NarrowUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        auto cp = static_cast<char32_t>(wc);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

}  // namespace orvane
