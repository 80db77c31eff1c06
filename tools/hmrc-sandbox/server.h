// The sandbox's request handling: one dispatcher that records each request, applies injected
// failures and routes to the OAuth, VAT, test and control endpoints.
#pragma once

#include <httplib.h>

#include <atomic>
#include <string>

#include "config.h"
#include "control.h"
#include "oauth.h"
#include "vat.h"

namespace sandbox {

class SandboxServer {
public:
    // config must outlive the server; its failure rules are installed at once.
    explicit SandboxServer(const Config& config);

    // Routes every method and path of server to the dispatcher.
    void Install(httplib::Server& server);
    // Opens the --record file; false (errno set) when it cannot be opened.
    bool OpenRecordFile(const std::string& path) { return m_recorder.OpenFile(path); }
    // The bound port and CA file, reported by GET /__control/config.
    void SetEndpoint(int port, const std::string& caFile);

private:
    void Dispatch(const httplib::Request& req, httplib::Response& res);
    // rawHeaders: the request's headers as sent (see raw_capture.h).
    void Route(const httplib::Request& req, httplib::Response& res,
               const httplib::Headers& rawHeaders);
    void Control(const httplib::Request& req, httplib::Response& res);
    void Hello(const httplib::Request& req, httplib::Response& res, const std::string& which);
    void ValidateFraudPreventionHeaders(const httplib::Request& req, httplib::Response& res,
                                        const httplib::Headers& rawHeaders);
    void Log(const httplib::Request& req, const httplib::Response& res, const char* note) const;

    const Config& m_config;
    OAuthService m_oauth;
    VatService m_vat;
    FaultSet m_faults;
    Recorder m_recorder;
    std::atomic<int> m_port{0};
    std::string m_caFile;  // written once before serving starts
};

}  // namespace sandbox
