// The whole offline journey of a user, driven from outside: the real program on an X display
// of its own, the offline HMRC sandbox, and tests/e2e/drive_journey.py pressing the keys (the
// same driver scripts/run uses without a display). The driver proves the journey can be
// walked; this test then checks what it left behind: the settings file, the application log,
// the requests HMRC received, and that no secret is stored or logged in clear anywhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "settings/protect.h"
#include "support/paths.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using orvane_test::RecordedRequest;
using orvane_test::Sandbox;

constexpr const char* kVrn = "123456782";
// The journey takes well under a minute on an idle machine; the test's own limit is 120 s.
constexpr int kDriverTimeoutMs = 110000;
constexpr const char* kDriverWaitSeconds = "40";

// The fraud-prevention headers of a desktop application connecting directly.
constexpr const char* kFraudHeaders[] = {
    "gov-client-connection-method", "gov-client-device-id",    "gov-client-user-ids",
    "gov-client-timezone",          "gov-client-local-ips",    "gov-client-local-ips-timestamp",
    "gov-client-mac-addresses",     "gov-client-screens",      "gov-client-window-size",
    "gov-client-user-agent",        "gov-client-multi-factor", "gov-vendor-version",
    "gov-vendor-license-ids",       "gov-vendor-product-name",
};

constexpr const char* kBoxFields[9] = {
    "vatDueSales",
    "vatDueAcquisitions",
    "totalVatDue",
    "vatReclaimedCurrPeriod",
    "netVatDue",
    "totalValueSalesExVAT",
    "totalValuePurchasesExVAT",
    "totalValueGoodsSuppliedExVAT",
    "totalAcquisitionsExVAT",
};

struct CommandResult {
    bool finished = false;  // false: killed at the deadline
    int status = -1;        // exit status when finished
    std::string output;     // stdout and stderr together
};

// Runs argv in its own process group, collecting its output, and kills the whole group when
// it is not done by the deadline.
CommandResult RunCommand(const std::vector<std::string>& args, int timeoutMs) {
    CommandResult result;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
    std::vector<char*> argv;
    std::vector<std::string> copies = args;
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // The driver (and the program and display server it starts) end with the test.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        setpgid(0, 0);
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd pfd{pipeFds[0], POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeFds[0]);
    if (timedOut) kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.finished = !timedOut && WIFEXITED(status);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The sections of an INI file: section -> key -> value.
std::map<std::string, std::map<std::string, std::string>> ReadIni(const fs::path& path) {
    std::map<std::string, std::map<std::string, std::string>> sections;
    std::istringstream in(ReadFile(path));
    std::string line;
    std::string section;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() > 1 && line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
        } else if (const auto eq = line.find('='); eq != std::string::npos) {
            sections[section][line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return sections;
}

std::string FormDecode(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The decoded value of a field of a form body, or "".
std::string FormField(const std::string& body, const std::string& name) {
    std::istringstream in(body);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        const auto eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == name) {
            return FormDecode(pair.substr(eq + 1));
        }
    }
    return "";
}

// Whether an executable of that name is in a folder of PATH.
bool CommandOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// The number after "field": in a flat JSON object, or NaN when absent.
double JsonNumber(const std::string& body, const std::string& field) {
    const std::string key = "\"" + field + "\"";
    const auto at = body.find(key);
    if (at == std::string::npos) return std::nan("");
    const auto colon = body.find(':', at + key.size());
    if (colon == std::string::npos) return std::nan("");
    return std::strtod(body.c_str() + colon + 1, nullptr);
}

std::string JsonText(const std::string& body, const std::string& field) {
    const std::string key = "\"" + field + "\"";
    const auto at = body.find(key);
    if (at == std::string::npos) return "";
    const auto open = body.find('"', body.find(':', at + key.size()));
    const auto close = open == std::string::npos ? open : body.find('"', open + 1);
    return close == std::string::npos ? "" : body.substr(open + 1, close - open - 1);
}

// The boxes of the example export as a reader sees them: the rows "n<TAB>text<TAB>amount".
std::map<int, double> ExampleBoxes(const fs::path& path) {
    std::map<int, double> boxes;
    std::istringstream in(ReadFile(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line[0] == '!') continue;
        std::vector<std::string> cells;
        std::istringstream row(line);
        std::string cell;
        while (std::getline(row, cell, '\t')) cells.push_back(cell);
        if (cells.size() < 3 || cells[0].empty() ||
            cells[0].find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string amount;
        for (char c : cells[2]) {
            if (c != ',') amount += c;
        }
        boxes[std::stoi(cells[0])] = std::strtod(amount.c_str(), nullptr);
    }
    return boxes;
}

bool IsVatApi(const RecordedRequest& request) {
    return request.path.rfind("/organisations/vat/", 0) == 0;
}

class JourneyTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        ASSERT_TRUE(display != nullptr && display[0] != '\0')
            << "DISPLAY is not set: the journey drives the real program in an X display; run "
               "under xvfb-run -a -s \"-screen 0 1280x1024x24\"";
        char pattern[] = "/tmp/orvane-journey-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_work = pattern;
        // The program's key for the stored tokens, and its diagnostics section, stay in the
        // work folder; this process reads the same key to open what the program stored.
        setenv("XDG_CONFIG_HOME", (m_work / "config").c_str(), 1);
        setenv("MOX_TEMP", m_work.c_str(), 1);
        orvane::ForgetProtectionKey();
    }

    void TearDown() override {
        if (m_work.empty()) return;
        if (HasFailure() || std::getenv("ORVANE_KEEP_JOURNEY") != nullptr) {
            std::cout << "The journey's work folder (screenshots in screenshots/) is kept: "
                      << m_work << "\n";
        } else {
            std::error_code ignored;
            fs::remove_all(m_work, ignored);
        }
    }

    // The repository: DataPath("") is <repository>/tests/data/.
    static fs::path Repository() {
        return fs::path(orvane_test::DataPath("")).parent_path().parent_path().parent_path();
    }

    // Runs the driver's scenario against sandbox in the work folder, from a fresh start.
    // browser is what opens the authorisation page: curl, or Debian's Chromium.
    void Drive(Sandbox& sandbox, const std::string& scenario,
               const std::string& browser = "curl") {
        const CommandResult driver = RunCommand(
            {"python3", (Repository() / "tests" / "e2e" / "drive_journey.py").string(), "--work",
             m_work.string(), "--sandbox", sandbox.BaseUrl(), "--ca", sandbox.CaFile(), "--example",
             (Repository() / "docs" / "example-return.txt").string(), "--shots",
             (m_work / "screenshots").string(), "--program",
             orvane_test::BinaryPath("app/orvane-bridge"), "--prepare", "--fresh", "--scenario",
             scenario, "--browser", browser, "--deadline", kDriverWaitSeconds,
             // A display of its own: the driver types, and other GUI tests running beside it
             // on the shared display would take the keyboard focus.
             "--own-display", "1280x1024x24"},
            kDriverTimeoutMs);
        std::cout << driver.output;
        ASSERT_TRUE(driver.finished)
            << "the driver did not finish within " << kDriverTimeoutMs / 1000 << " s";
        ASSERT_EQ(driver.status, 0) << "the driver failed (its output above names the step)";
    }

    fs::path m_work;
};

TEST_F(JourneyTest, FilesTheExampleReturnFromFirstStartToViewingIt) {
    Sandbox sandbox({"--registration-date", "2025-01-01"});
    ASSERT_TRUE(sandbox.Started()) << sandbox.Log();
    const fs::path example = Repository() / "docs" / "example-return.txt";
    ASSERT_NO_FATAL_FAILURE(Drive(sandbox, "journey"));

    const std::vector<RecordedRequest> requests = sandbox.Requests();
    ASSERT_FALSE(requests.empty());

    // ---- What HMRC received ----
    std::vector<const RecordedRequest*> submissions;
    std::set<std::string> secrets = {sandbox.ClientSecret()};
    for (const RecordedRequest& request : requests) {
        if (request.path == "/organisations/vat/" + std::string(kVrn) + "/returns" &&
            request.method == "POST") {
            submissions.push_back(&request);
        }
        if (request.path == "/oauth/token") {
            for (const char* field : {"code", "refresh_token", "client_secret", "code_verifier"}) {
                const std::string value = FormField(request.body, field);
                if (!value.empty()) secrets.insert(value);
            }
        }
        const auto bearer = request.headers.find("authorization");
        if (bearer != request.headers.end() && bearer->second.rfind("Bearer ", 0) == 0) {
            secrets.insert(bearer->second.substr(7));
        }
        if (!IsVatApi(request)) continue;
        SCOPED_TRACE(request.method + " " + request.path);
        for (const char* header : kFraudHeaders) {
            const auto found = request.headers.find(header);
            EXPECT_TRUE(found != request.headers.end() && !found->second.empty())
                << "missing fraud-prevention header " << header;
        }
        EXPECT_EQ(request.headers.count("gov-client-connection-method")
                      ? request.headers.at("gov-client-connection-method")
                      : "",
                  "DESKTOP_APP_DIRECT");
        EXPECT_TRUE(bearer != request.headers.end() && bearer->second.size() > 7);
    }

    ASSERT_EQ(submissions.size(), 1u) << "one return is filed, once";
    const std::string& body = submissions[0]->body;
    const std::map<int, double> figures = ExampleBoxes(example);
    ASSERT_FALSE(figures.empty()) << "no box rows in " << example;
    for (int box = 1; box <= 9; ++box) {
        const auto given = figures.find(box);
        const double expected = given != figures.end() ? given->second : 0.0;
        EXPECT_NEAR(JsonNumber(body, kBoxFields[box - 1]), expected, 0.005)
            << "box " << box << " (" << kBoxFields[box - 1] << ") of " << body;
    }
    const std::string periodKey = JsonText(body, "periodKey");
    ASSERT_FALSE(periodKey.empty()) << body;
    bool viewed = false;
    for (const RecordedRequest& request : requests) {
        viewed = viewed || (request.method == "GET" && request.path == "/organisations/vat/" +
                                                                           std::string(kVrn) +
                                                                           "/returns/" + periodKey);
    }
    EXPECT_TRUE(viewed) << "the filed return of " << periodKey << " was not viewed";

    // ---- The settings file ----
    const fs::path settingsPath = m_work / "Orvane_VATBridge.ini";
    auto settings = ReadIni(settingsPath);
    // The authorisation code is spent once exchanged, so it is not kept at all.
    EXPECT_EQ(settings["HMRC"]["AccessCode"], "");
    for (const char* key : {"AccessToken", "RefreshToken"}) {
        SCOPED_TRACE(key);
        const std::string stored = settings["HMRC"][key];
        ASSERT_EQ(stored.rfind(std::string(orvane::kProtectedMarker), 0), 0u)
            << "stored unprotected: " << stored.substr(0, 8);
        std::string plain;
        ASSERT_TRUE(orvane::UnprotectValue(key, stored, &plain));
        EXPECT_FALSE(plain.empty());
        secrets.insert(plain);
    }
    bool fulfilled = false;
    for (const auto& [key, line] : settings["VatPeriods"]) {
        std::istringstream fields(line);
        std::string periodField, start, end, kind, due, status;
        fields >> periodField >> start >> end >> kind >> due >> status;
        if (key.rfind("HIST_", 0) == 0 && periodField == periodKey && kind == "O") {
            fulfilled = status == "F";
        }
    }
    EXPECT_TRUE(fulfilled) << "the history does not hold " << periodKey << " fulfilled";

    // ---- The application log ----
    std::string log;
    for (const auto& entry : fs::directory_iterator(m_work)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("OrvaneBridge_", 0) == 0 && entry.path().extension() == ".log") {
            log += ReadFile(entry.path());
        }
    }
    ASSERT_FALSE(log.empty()) << "no application log in " << m_work;
    EXPECT_NE(log.find("VAT Submission Completed ok"), std::string::npos);
    EXPECT_NE(log.find("ReceiptID = <"), std::string::npos);
    // The example export is clean: the review before the declaration had nothing to warn of.
    EXPECT_EQ(log.find("Review: "), std::string::npos);

    // ---- The receipt beside the settings file, with HMRC's references as logged ----
    std::vector<fs::path> receipts;
    for (const auto& entry : fs::directory_iterator(m_work / "Receipts"))
        if (entry.path().extension() == ".json") receipts.push_back(entry.path());
    ASSERT_EQ(receipts.size(), 1u);
    const std::string receipt = ReadFile(receipts[0]);
    for (const char* name : {"ReceiptID", "formBundleNumber", "processingDate"}) {
        SCOPED_TRACE(name);
        const std::size_t at = log.find(std::string(name) + " = <");
        ASSERT_NE(at, std::string::npos);
        const std::size_t from = at + std::strlen(name) + 4;
        const std::string value = log.substr(from, log.find('>', from) - from);
        EXPECT_NE(receipt.find("\"" + value + "\""), std::string::npos) << value;
    }
    EXPECT_NE(receipt.find("\"periodKey\": \"" + periodKey + "\""), std::string::npos);
    // The receipt was opened from the Receipts display, with HMRC's form bundle number.
    {
        const std::size_t at = log.find("formBundleNumber = <");
        ASSERT_NE(at, std::string::npos);
        const std::size_t from = at + std::strlen("formBundleNumber = <");
        const std::string number = log.substr(from, log.find('>', from) - from);
        EXPECT_NE(log.find("Receipt shown = <" + periodKey + "> form bundle <" + number + ">"),
                  std::string::npos);
    }

    // ---- Nothing went wrong at exit ----
    EXPECT_FALSE(fs::exists(m_work / "Orvane_Bridge_Error.log"))
        << ReadFile(m_work / "Orvane_Bridge_Error.log");

    // ---- No secret in clear anywhere the program writes ----
    // The installation file holds the client credentials by design, the browser script and
    // the program are ours, and the key folder holds only the key.
    const std::set<std::string> notScanned = {"orvane-bridge", "Orvane_Install.ini",
                                              "headless-browser", "example-return.txt"};
    std::vector<std::string> scanned;
    for (auto it = fs::recursive_directory_iterator(m_work);
         it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (it->is_directory() && (name == "config" || name == "screenshots")) {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || notScanned.count(name)) continue;
        scanned.push_back(name);
        const std::string text = ReadFile(path);
        for (const std::string& secret : secrets) {
            if (secret.size() < 8) continue;
            EXPECT_EQ(text.find(secret), std::string::npos)
                << name << " holds a secret in clear (" << secret.substr(0, 4) << "...)";
        }
    }
    std::ostringstream names;
    for (const std::string& name : scanned) names << " " << name;
    EXPECT_GE(secrets.size(), 5u) << "too few secrets learnt from the sandbox";
    std::cout << "Checked " << secrets.size() << " secrets against:" << names.str() << "\n";
}

// A sandbox restarted since the last run no longer knows the stored authorisation. The first
// automatic download is refused and says so once; the others are not tried with the same
// refused token, and the user can authorise again at once.
TEST_F(JourneyTest, AStoredAuthorisationTheSandboxRefusesIsReportedOnce) {
    Sandbox sandbox({"--registration-date", "2025-01-01"});
    ASSERT_TRUE(sandbox.Started()) << sandbox.Log();
    ASSERT_NO_FATAL_FAILURE(Drive(sandbox, "stale-authorisation"));

    int refreshes = 0;
    int codes = 0;
    for (const RecordedRequest& request : sandbox.Requests()) {
        if (request.path != "/oauth/token") continue;
        const std::string grant = FormField(request.body, "grant_type");
        if (grant == "authorization_code") ++codes;
        if (grant == "refresh_token" && codes == 0) ++refreshes;
    }
    EXPECT_EQ(refreshes, 1) << "the refused refresh token was tried again";
    EXPECT_EQ(codes, 1);
    auto settings = ReadIni(m_work / "Orvane_VATBridge.ini");
    EXPECT_EQ(settings["HMRC"]["AccessToken"].rfind(std::string(orvane::kProtectedMarker), 0), 0u);
}

// curl is not how users arrive: a real browser resolves "localhost" itself (trying ::1 as
// well as 127.0.0.1), asks for more than the page, and must accept the listener's answer.
TEST_F(JourneyTest, AuthorisesThroughARealBrowser) {
    if (!CommandOnPath("chromium")) {
        GTEST_SKIP() << "Debian's chromium is not installed (scripts/install-deps installs it)";
    }
    Sandbox sandbox({"--registration-date", "2025-01-01"});
    ASSERT_TRUE(sandbox.Started()) << sandbox.Log();
    ASSERT_NO_FATAL_FAILURE(Drive(sandbox, "browser-authorisation", "chromium"));

    int authorisations = 0;
    int codes = 0;
    for (const RecordedRequest& request : sandbox.Requests()) {
        if (request.path == "/oauth/authorize") ++authorisations;
        if (request.path == "/oauth/token" &&
            FormField(request.body, "grant_type") == "authorization_code")
            ++codes;
    }
    EXPECT_EQ(authorisations, 1);
    EXPECT_EQ(codes, 1) << "the code Chromium delivered was not exchanged exactly once";
    auto settings = ReadIni(m_work / "Orvane_VATBridge.ini");
    EXPECT_EQ(settings["HMRC"]["AccessToken"].rfind(std::string(orvane::kProtectedMarker), 0), 0u);
    EXPECT_EQ(settings["HMRC"]["RefreshToken"].rfind(std::string(orvane::kProtectedMarker), 0),
              0u);
}

}  // namespace
