// The obligations download as the program does it at start-up (a token refresh, then the GET of
// the obligations, on one connection opened for them) against the offline sandbox, side by side
// with curl making the same two requests, with the same headers and bodies, over one reused
// connection in one invocation. Target: at most 1.2 times curl's time.
//
// Each iteration of ours is a fresh client (a new connection, like curl's); both are timed by
// the wall clock from the first byte of work to the reply read. The counters show that each
// side made one connection for both requests: reused_get (ours: the GET went over the token
// request's connection) and connects (curl's num_connects of the two transfers together).
//
// A refresh token works once and ends its own access token, so curl's GET carries the access
// token of a second, separate grant, and each curl run refreshes with the token the previous
// run was given.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hmrc/interface.h"
#include "mox/date.h"
#include "mox/text.h"
#include "report/user_interface.h"
#include "settings/install.h"
#include "settings/settings.h"
#include "support/sandbox.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The sandbox, a client configuration for it, and the two requests as our client sends them.
struct Bench {
    Bench() {
        const char* base = std::getenv("ORVANE_BENCH_DIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/orvane-bench-XXXXXX";
        folder = ::mkdtemp(pattern.data());
        ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
        if (::chdir(folder.c_str()) != 0) return;  // the application log goes here

        sandbox = std::make_unique<orvane_test::Sandbox>(
            std::vector<std::string>{"--auto-grant", "--registration-date", "2025-01-01"});
        if (!sandbox->Started()) {
            error = "the sandbox did not start: " + sandbox->Log();
            return;
        }
        orvane::InstallSettings install;
        install.CAFile = sandbox->CaFile();
        install.SupportContact = "bench@orvane.example";
        orvane::SetInstallation(install);

        orvane::Startup().StartupComplete = true;
        orvane::UsingSandbox = true;
        orvane::SetDefaults(settings);
        mox_text_copy(settings.SettingsPath, folder + "/Orvane_VATBridge.ini");
        orvane::CreateSettingsFile(settings);
        // The machine's own first address may be any: the private-address check is not measured.
        settings.BypassE19210 = true;
        mox_text_copy(settings.URL, sandbox->Host());
        mox_text_copy(settings.ClientId, sandbox->ClientId());
        mox_text_copy(settings.ClientSecret, sandbox->ClientSecret());
        mox_text_copy(settings.VatNumber, sandbox->Vrn());
        settings.VatRegistration = MakeDayNumber(2025, 1, 1);

        orvane_test::Tokens ours = sandbox->UserTokens();
        orvane_test::Tokens theirs = sandbox->UserTokens();
        orvane_test::Tokens getter = sandbox->UserTokens();
        if (ours.refreshToken.empty() || theirs.refreshToken.empty() ||
            getter.accessToken.empty()) {
            error = "no tokens from the sandbox: " + sandbox->Log();
            return;
        }
        mox_text_copy(settings.AccessToken, ours.accessToken);
        mox_text_copy(settings.RefreshToken, ours.refreshToken);
        mox_text_copy(settings.AccessScope, ours.scope);
        mox_local_now(&settings.AccessTokenDate, nullptr);
        settings.RefreshTokenDate = settings.AccessTokenDate;
        settings.AccessTokenTime = 0;  // used already: the next request refreshes it
        curlRefreshToken = theirs.refreshToken;
        curlAccessToken = getter.accessToken;

        // One download of ours, recorded by the sandbox, gives curl its two requests.
        sandbox->ClearRequests();
        {
            orvane::Interface client(settings);
            if (!client.GetObligations(0, nullptr)) {
                error = "the obligations download failed: " + sandbox->Log();
                return;
            }
        }
        std::vector<orvane_test::RecordedRequest> seen = sandbox->Requests();
        if (seen.size() != 2 || seen[0].method != "POST" || seen[1].method != "GET") {
            error = "expected a token POST and a GET, the sandbox saw " +
                    std::to_string(seen.size()) + " requests";
            return;
        }
        tokenRequest = seen[0];
        getRequest = seen[1];
        ready = true;
    }
    ~Bench() {
        sandbox.reset();
        std::error_code ignored;
        if (::chdir("/") == 0) std::filesystem::remove_all(folder, ignored);
    }

    std::string folder;
    std::unique_ptr<orvane_test::Sandbox> sandbox;
    orvane::Settings settings;
    orvane_test::RecordedRequest tokenRequest;
    orvane_test::RecordedRequest getRequest;
    std::string curlRefreshToken;
    std::string curlAccessToken;
    bool ready = false;
    std::string error;
};

Bench& Shared() {
    static Bench bench;
    return bench;
}

// Header lines of a recorded request for curl, without those curl writes itself.
void AddHeaders(const orvane_test::RecordedRequest& request, const std::string& bearer,
                std::vector<std::string>* args) {
    for (const auto& [name, value] : request.headers) {
        if (name == "host" || name == "content-length" || name == "connection" ||
            name == "transfer-encoding" || name == "expect") {
            continue;
        }
        args->push_back("-H");
        args->push_back(name + ": " + (name == "authorization" ? "Bearer " + bearer : value));
    }
}

// The form body with its refresh_token value replaced.
std::string WithRefreshToken(const std::string& body, const std::string& token) {
    std::string out;
    std::stringstream fields(body);
    std::string field;
    while (std::getline(fields, field, '&')) {
        if (!out.empty()) out += '&';
        out += field.rfind("refresh_token=", 0) == 0 ? "refresh_token=" + token : field;
    }
    return out;
}

// The value of a string member of a small flat JSON object ("" when absent).
std::string JsonText(const std::string& json, const std::string& key) {
    std::size_t at = json.find("\"" + key + "\"");
    if (at == std::string::npos) return "";
    at = json.find('"', json.find(':', at) + 1);
    if (at == std::string::npos) return "";
    std::size_t end = json.find('"', at + 1);
    return end == std::string::npos ? "" : json.substr(at + 1, end - at - 1);
}

// Runs argv with stdout into outFile; returns the exit status, or -1 when it could not start.
int Run(const std::vector<std::string>& argv, const std::string& outFile) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void BM_ObligationsDownload(benchmark::State& state) {
    Bench& bench = Shared();
    if (!bench.ready) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    int reused = 0;
    for (auto _ : state) {
        Clock::time_point start = Clock::now();
        bool ok;
        bool reusedGet;
        {
            orvane::Interface client(bench.settings);
            ok = client.GetObligations(0, nullptr);
            reusedGet = client.ReusedConnection();
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!ok) {
            state.SkipWithError("the obligations download failed");
            break;
        }
        reused += reusedGet ? 1 : 0;
    }
    state.counters["reused_get"] = benchmark::Counter(reused, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ObligationsDownload)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Baseline_CurlTwoRequests(benchmark::State& state) {
    Bench& bench = Shared();
    if (!bench.ready) {
        state.SkipWithError(bench.error.c_str());
        return;
    }
    const std::string ca = bench.sandbox->CaFile();
    const std::string base = bench.sandbox->BaseUrl();
    const std::string bodyFile = bench.folder + "/curl-token-body";
    const std::string tokenReply = bench.folder + "/curl-token-reply";
    const std::string outFile = bench.folder + "/curl-out";
    const std::string getUrl = base + bench.getRequest.path +
                               (bench.getRequest.query.empty() ? "" : "?" + bench.getRequest.query);
    long connects = 0;
    for (auto _ : state) {
        {
            std::ofstream body(bodyFile, std::ios::trunc);
            body << WithRefreshToken(bench.tokenRequest.body, bench.curlRefreshToken);
        }
        std::vector<std::string> argv = {"curl",     "-s", "-S",
                                         "--cacert", ca,   "-o",
                                         tokenReply, "-w", "%{num_connects} %{http_code}\\n"};
        AddHeaders(bench.tokenRequest, "", &argv);
        argv.insert(argv.end(), {"--data-binary", "@" + bodyFile, base + bench.tokenRequest.path,
                                 "--next", "-s", "-S", "--cacert", ca, "-o", "/dev/null", "-w",
                                 "%{num_connects} %{http_code}\\n"});
        AddHeaders(bench.getRequest, bench.curlAccessToken, &argv);
        argv.push_back(getUrl);

        Clock::time_point start = Clock::now();
        int status = Run(argv, outFile);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());

        std::string fresh = JsonText(ReadAll(tokenReply), "refresh_token");
        if (status != 0 || fresh.empty()) {
            state.SkipWithError("curl failed or the sandbox refused its refresh");
            break;
        }
        bench.curlRefreshToken = fresh;
        std::stringstream written(ReadAll(outFile));
        long firstConnects = 0, firstStatus = 0, secondConnects = 0, secondStatus = 0;
        written >> firstConnects >> firstStatus >> secondConnects >> secondStatus;
        if (firstStatus != 200 || secondStatus != 200) {
            state.SkipWithError("the sandbox refused one of curl's requests");
            break;
        }
        connects += firstConnects + secondConnects;
    }
    state.counters["connects"] =
        benchmark::Counter(static_cast<double>(connects), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Baseline_CurlTwoRequests)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
