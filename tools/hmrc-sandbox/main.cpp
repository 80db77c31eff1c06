// hmrc-sandbox: an offline stand-in for HMRC's VAT (MTD) sandbox on 127.0.0.1, for tests and
// for trying the application without HMRC. See --help.
#include <httplib.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <thread>

#include "config.h"
#include "server.h"
#include "tls_certs.h"
#include "util.h"

namespace {

// Poll interval for both watcher threads: they notice done within 200 ms after listen returns.
constexpr int kPollMs = 200;

int Fail(const std::string& message) {
    fprintf(stderr, "hmrc-sandbox: %s\n", message.c_str());
    return 1;
}

// Stops the server until listen returns (a stop that comes before listening starts would be
// lost otherwise).
void StopUntilDone(httplib::Server& server, const std::atomic<bool>& done) {
    // done is set only after listen_after_bind returns, so the stops repeat every 50 ms until the
    // server has really finished.
    while (!done) {
        server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int Run(int argc, char** argv) {
    sandbox::Config config;
    std::string error;
    // Exit status is 0 for help, 2 for a bad command line and 1 for every failure that goes
    // through Fail.
    switch (sandbox::ParseCommandLine(argc, argv, &config, &error)) {
        case sandbox::ParseResult::kHelp:
            fputs(sandbox::HelpText().c_str(), stdout);
            return 0;
        case sandbox::ParseResult::kError:
            fprintf(stderr, "hmrc-sandbox: %s\n", error.c_str());
            return 2;
        case sandbox::ParseResult::kRun:
            break;
    }
    // A today of 0 means none was given, and the clock is left alone.
    if (config.today != 0) sandbox::SetToday(config.today);
    sandbox::FillDefaultBusiness(&config);

    // A client that goes away mid-reply must not end the server; SIGINT and SIGTERM are
    // taken by the watcher thread, so every thread started from here blocks them.
    signal(SIGPIPE, SIG_IGN);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Must be blocked before any thread starts, because threads inherit the mask; the watcher then
    // takes the signals synchronously with sigtimedwait.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    sandbox::TlsIdentity identity;
    if (!sandbox::PrepareTlsIdentity(config, &identity, &error)) return Fail(error);
    std::error_code ec;
    // The absolute path stays usable from another working directory; if it cannot be made, the
    // path is used as given.
    std::string caFile = std::filesystem::absolute(identity.caFile, ec).string();
    if (ec) caFile = identity.caFile;

    sandbox::SandboxServer handler(config);
    if (!config.recordFile.empty() && !handler.OpenRecordFile(config.recordFile)) {
        return Fail("cannot open --record " + config.recordFile + ": " + strerror(errno));
    }
    httplib::SSLServer server(
        [&identity](SSL_CTX& ctx) { return sandbox::ConfigureServerContext(ctx, identity); });
    if (!server.is_valid()) return Fail("cannot set up TLS with the server certificate");
    handler.Install(server);

    int port = config.port;
    // Port 0 asks for any free port, and bind_to_any_port returns the one chosen; a failed fixed
    // bind sets -1, so both failures meet at the next check.
    if (port == 0) {
        port = server.bind_to_any_port("127.0.0.1");
    } else if (!server.bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        return Fail("cannot listen on 127.0.0.1:" + std::to_string(config.port) + ": " +
                    strerror(errno));
    }
    // Set only now because the real port is not known until the bind succeeds.
    handler.SetEndpoint(port, caFile);

    // Flushed at once so a process reading this pipe gets the port and CA path while the server is
    // still starting to listen.
    printf("PORT=%d CA=%s\n", port, caFile.c_str());
    fflush(stdout);

    std::atomic<bool> done{false};
    std::thread signalWatch([&] {
        timespec wait{0, kPollMs * 1000000L};
        while (!done) {
            // On timeout sigtimedwait returns -1, so the loop rechecks done every kPollMs.
            int signal = sigtimedwait(&stopSignals, nullptr, &wait);
            if (signal == SIGINT || signal == SIGTERM) {
                StopUntilDone(server, done);
                return;
            }
        }
    });
    std::thread stdinWatch;
    if (config.stopOnStdinEof) {
        stdinWatch = std::thread([&] {
            while (!done) {
                pollfd pfd{0, POLLIN, 0};
                // Watches file descriptor 0; a timeout only loops back to check done.
                int ready = poll(&pfd, 1, kPollMs);
                if (ready < 0 && errno == EINTR) continue;
                if (ready == 0) continue;
                char buffer[256];
                // The bytes read are thrown away; a read of 0 (end of input) or a hard error stops
                // the server.
                ssize_t got = ready > 0 ? read(0, buffer, sizeof buffer) : -1;
                if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                if (got <= 0) {
                    StopUntilDone(server, done);
                    return;
                }
            }
        });
    }

    // Blocks until a watcher stops the server; the watchers hold server and done by reference, so
    // both are joined before Run returns.
    bool ok = server.listen_after_bind();
    done = true;
    signalWatch.join();
    if (stdinWatch.joinable()) stdinWatch.join();
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
}
