// Test control of the sandbox: injected failures and the record of received requests.
#pragma once

#include <httplib.h>

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sandbox {

// One injected failure. A request matches when its path matches `path` (exact, a prefix
// ending in '*', or "*" for all) and its method equals `method` (empty for all).
struct FaultRule {
    // truncate: announce the whole body, send part, close. oversize: pad the body with blanks.
    // drop: close the connection without a reply. stall: send the status, the headers and part
    // of the body, wait delayMs, then send the rest. lose: carry the request out as usual (a
    // return is filed), wait delayMs, then close the connection without the reply.
    enum class Action { kNone, kTruncate, kOversize, kDrop, kStall, kLose };

    std::string path = "*";
    std::string method;
    int status = 0;                   // > 0: answer this status with HMRC's error body for it
    std::optional<std::string> body;  // with a status: this body instead ("" for none)
    int delayMs = 0;  // wait before answering (stall: in the middle of the body); at most 120 s
    Action action = Action::kNone;
    long bytes = 0;  // truncate, stall: body bytes sent first (default half); oversize: body
                     // size (default 1 MiB)
    int times = 1;   // matching requests that fail; -1 for every one
    // With a status, >= 0: a Retry-After header of this many seconds.
    int retryAfter = -1;
};

// Reads a rule from JSON {"path","method","status","body","delay_ms","action","bytes","times",
// "retry_after"}.
bool ParseFaultRule(const nlohmann::json& json, FaultRule* rule, std::string* error);
// Reads a rule from the command-line form "path=/x*,method=GET,status=503,delay=100,
// action=drop,bytes=10,times=2,retry_after=1".
bool ParseFaultOption(const std::string& text, FaultRule* rule, std::string* error);
nlohmann::json FaultRuleToJson(const FaultRule& rule);

// The active failure rules; thread-safe.
class FaultSet {
public:
    void Add(const FaultRule& rule);
    void Clear();
    // The first rule matching the request, its use counted; nullopt when none matches.
    std::optional<FaultRule> Take(const std::string& method, const std::string& path);
    nlohmann::json ToJson() const;

private:
    mutable std::mutex m_mutex;
    std::vector<FaultRule> m_rules;  // guarded by m_mutex
};

// The body HMRC sends with an error status (used for injected failures).
std::string HmrcErrorBodyForStatus(int status);

// Applies the reply-changing part of a rule (truncate, oversize, stall) to a finished response.
// The drop action is carried out by the caller, which owns the connection.
void ApplyFaultToResponse(const FaultRule& rule, httplib::Response& res);

// Every request received (control requests excluded), kept in memory and optionally appended
// to a file as JSON lines; thread-safe.
class Recorder {
public:
    ~Recorder();
    // Opens (creates, appends to) the record file; false with errno set when it cannot.
    bool OpenFile(const std::string& path);
    // Records req with headers as the client sent them (see TakeRawHeaders).
    void Record(const httplib::Request& req, const httplib::Headers& headers);
    // The recorded requests as a JSON array, oldest first.
    std::string All() const;
    void Clear();

private:
    static constexpr size_t kMaxKept = 10000;

    mutable std::mutex m_mutex;
    std::vector<nlohmann::ordered_json> m_requests;  // guarded by m_mutex
    long m_sequence = 0;                             // guarded by m_mutex
    FILE* m_file = nullptr;                          // guarded by m_mutex
};

}  // namespace sandbox
