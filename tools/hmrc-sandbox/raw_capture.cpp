#include "raw_capture.h"

#include <dlfcn.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace sandbox {

namespace {

// A connection's capture is cut back to its tail beyond this (the server accepts 1 MiB bodies).
constexpr size_t kMaxCapture = 4 * 1024 * 1024;
constexpr size_t kKeptTail = 256 * 1024;

std::mutex g_mutex;
std::map<const SSL*, std::string>* g_captures = nullptr;  // guarded by g_mutex, never freed

void Capture(const SSL* ssl, const void* data, int size) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_captures) g_captures = new std::map<const SSL*, std::string>();
    std::string& buffer = (*g_captures)[ssl];
    buffer.append(static_cast<const char*>(data), static_cast<size_t>(size));
    if (buffer.size() > kMaxCapture) buffer.erase(0, buffer.size() - kKeptTail);
}

void Forget(const SSL* ssl) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_captures) g_captures->erase(ssl);
}

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

template <typename Function>
Function Next(const char* name) {
    void* symbol = dlvsym(RTLD_NEXT, name, "OPENSSL_3.0.0");
    if (!symbol) symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) abort();  // libssl is linked in; without it nothing could have called us
    return reinterpret_cast<Function>(symbol);
}

}  // namespace

httplib::Headers TakeRawHeaders(const httplib::Request& req) {
    std::string head;
    if (req.ssl) {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_captures ? g_captures->find(req.ssl) : decltype(g_captures->begin())();
        if (g_captures && it != g_captures->end()) {
            std::string& buffer = it->second;
            // The request line starts the buffer or a line of it; the first such line is this
            // request's (earlier requests of the connection were consumed).
            const std::string line = req.method + " " + req.target + " HTTP/";
            size_t at = buffer.compare(0, line.size(), line) == 0 ? 0 : buffer.find("\r\n" + line);
            if (at != std::string::npos) {
                if (at != 0) at += 2;
                size_t end = buffer.find("\r\n\r\n", at);
                if (end != std::string::npos) {
                    head = buffer.substr(at, end - at);
                    size_t consumed = end + 4;
                    consumed += std::min(req.body.size(), buffer.size() - consumed);
                    buffer.erase(0, consumed);
                }
            }
        }
    }
    if (head.empty()) return req.headers;

    httplib::Headers headers;
    size_t pos = head.find("\r\n");  // skip the request line
    while (pos != std::string::npos && pos < head.size()) {
        pos += 2;
        size_t next = head.find("\r\n", pos);
        std::string line =
            head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos && colon > 0) {
            headers.emplace(line.substr(0, colon), Trim(line.substr(colon + 1)));
        }
        pos = next;
    }
    return headers;
}

}  // namespace sandbox

// These take the place of libssl's own for the whole process (the executable's definitions
// come first in symbol lookup) and pass every call on unchanged.
extern "C" int SSL_read(SSL* ssl, void* buffer, int size) {
    static const auto real = sandbox::Next<int (*)(SSL*, void*, int)>("SSL_read");
    int got = real(ssl, buffer, size);
    if (got > 0) sandbox::Capture(ssl, buffer, got);
    return got;
}

extern "C" void SSL_free(SSL* ssl) {
    static const auto real = sandbox::Next<void (*)(SSL*)>("SSL_free");
    sandbox::Forget(ssl);
    real(ssl);
}
