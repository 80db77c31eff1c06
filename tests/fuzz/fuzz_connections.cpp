// Stress target: the redirect listener's connection handling. Before the browser's redirect
// arrives, other local programs connect: some send junk at once, some dribble it, some stay
// silent, some hang up. Whatever they do, the listener must hand over the redirect that carries
// this authorisation's state (or a request that carries it too), never anything else, and must
// not let them keep the redirect out.
//
// The input is a list of connections, each three bytes or more: what it does (0 sends at once,
// 1 sends in two halves, 2 stays silent, 3 sends and hangs up), the length of its text and the
// text. At most eight connections; the rest of the input is ignored. Each run takes a few
// seconds (the listener works to a one-second kick): a stress target more than a fast fuzzer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "hmrc/authorisation.h"

using namespace orvane;
using orvane_fuzz::Expect;

namespace {

constexpr std::string_view kState = "0123456789abcdef0123456789abcdef";
constexpr std::size_t kMaxConnections = 8;

int Connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void Send(int fd, std::string_view text) {
    if (!text.empty()) (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// The listener's ports are shared with the tests that use them; the lock keeps runs apart.
void HoldListenerPorts() {
    static bool held = false;
    if (held) return;
    int fd = ::open("/tmp/orvane-listener-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    Expect(fd >= 0, "cannot open the listener ports lock");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        Expect(std::chrono::steady_clock::now() < until, "the listener ports stayed taken");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    held = true;  // kept until the process ends
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvane_fuzz::ScratchFolder();
    HoldListenerPorts();
    WebserverConnection::SetConnectionLimitForTest(200);
    WebserverConnection& listener = Listener();
    Expect(listener.Start(), "the listener did not start");
    listener.ExpectState(kState);
    const int port = listener.Port();

    struct Peer {
        int fd;
        int kind;
        std::string text;
    };
    std::vector<Peer> peers;
    bool strayCarriesState = false;
    std::size_t at = 0;
    while (at + 2 <= size && peers.size() < kMaxConnections) {
        const int kind = data[at] & 3;
        std::size_t length = data[at + 1];
        at += 2;
        if (length > size - at) length = size - at;
        std::string text(reinterpret_cast<const char*>(data + at), length);
        at += length;
        // The listener may end a read early (its time-out), so any start of the text counts.
        for (std::size_t end = 1; end <= text.size() && !strayCarriesState; ++end)
            strayCarriesState =
                StateParameterMatches(std::string_view(text).substr(0, end), kState);
        const int fd = Connect(port);
        if (fd < 0) continue;
        if (kind == 0 || kind == 3) Send(fd, text);
        if (kind == 1) Send(fd, std::string_view(text).substr(0, text.size() / 2));
        if (kind == 3) {
            ::close(fd);
            continue;
        }
        peers.push_back(Peer{fd, kind, std::move(text)});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const Peer& peer : peers) {
        if (peer.kind == 1) Send(peer.fd, std::string_view(peer.text).substr(peer.text.size() / 2));
    }

    const std::string redirect = "GET /?code=fuzz-code&state=" + std::string(kState) +
                                 " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    const int browser = Connect(port);
    Expect(browser >= 0, "the browser could not connect");
    Send(browser, redirect);

    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (listener.ConnectionElapsed() < WebserverConnection::kRequestReceived &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool received = listener.ConnectionElapsed() >= WebserverConnection::kRequestReceived;
    listener.Pause();
    listener.ExpectState({});
    Expect(received, "the redirect was kept out");
    const std::string request = listener.Request();
    listener.ForgetRequest();
    Expect(StateParameterMatches(request, kState), "a request without the state was handed over");
    if (!strayCarriesState) Expect(request == redirect, "another request was handed over");

    ::close(browser);
    for (const Peer& peer : peers) ::close(peer.fd);
    return 0;
}
