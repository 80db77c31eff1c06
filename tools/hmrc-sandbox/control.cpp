/*
 * Turns fault rules from JSON or a command-line option into checked FaultRule values, keeps the
 * active ones in a mutex-guarded FaultSet, and reshapes a finished httplib response for the
 * truncate, oversize and stall actions. Both parsers fill a fresh rule, check each number against
 * a loose range, then run CheckRule, so the caller's rule is written only when every field is
 * valid and consistent with the others. FaultSet::Take hands back the first matching rule in the
 * order the rules were added and counts down its uses. Recorder turns each request into one JSON
 * object with a sequence number, keeps it in a bounded in-memory list and appends it to an
 * optional file, all under one mutex.
 */
#include "control.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "http_util.h"
#include "util.h"

namespace sandbox {

namespace {

// Upper bounds that CheckRule enforces; kDefaultOversize is the padded size used when an oversize
// rule gives no bytes.
constexpr int kMaxDelayMs = 120000;
constexpr long kMaxOversize = 64L * 1024 * 1024;
constexpr long kDefaultOversize = 1024L * 1024;
constexpr int kMaxRetryAfter = 86400;

// An empty pattern or "*" matches every path; a trailing '*' makes a prefix match, so
// "/organisations*" matches "/organisations/vat/123/returns"; anything else must equal the path
// exactly.
bool PathMatches(const std::string& pattern, const std::string& path) {
    if (pattern.empty() || pattern == "*") return true;
    // Compares the path's first n characters with the pattern minus its '*'; a path shorter than
    // that prefix never compares equal.
    if (pattern.back() == '*')
        return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return pattern == path;
}

// Accepts "none" and the empty string as kNone; an unknown word leaves *action untouched and
// returns false.
bool ActionFromText(const std::string& text, FaultRule::Action* action) {
    if (text.empty() || text == "none") {
        *action = FaultRule::Action::kNone;
    } else if (text == "truncate") {
        *action = FaultRule::Action::kTruncate;
    } else if (text == "oversize") {
        *action = FaultRule::Action::kOversize;
    } else if (text == "drop") {
        *action = FaultRule::Action::kDrop;
    } else if (text == "stall") {
        *action = FaultRule::Action::kStall;
    } else if (text == "lose") {
        *action = FaultRule::Action::kLose;
    } else {
        return false;
    }
    return true;
}

// The inverse of ActionFromText, so FaultRuleToJson's output parses back to the same action.
const char* ActionText(FaultRule::Action action) {
    switch (action) {
        case FaultRule::Action::kTruncate:
            return "truncate";
        case FaultRule::Action::kOversize:
            return "oversize";
        case FaultRule::Action::kDrop:
            return "drop";
        case FaultRule::Action::kStall:
            return "stall";
        case FaultRule::Action::kLose:
            return "lose";
        case FaultRule::Action::kNone:
            break;
    }
    return "none";
}

// Checks one rule after parsing; a status of 0 and a retryAfter of -1 mean "not set", which is why
// several checks are skipped or required depending on them.
bool CheckRule(const FaultRule& rule, std::string* error) {
    if (rule.status != 0 && (rule.status < 100 || rule.status > 599)) {
        *error = "status must be from 100 to 599";
        return false;
    }
    if (rule.delayMs < 0 || rule.delayMs > kMaxDelayMs) {
        *error = "delay must be from 0 to 120000 ms";
        return false;
    }
    if (rule.bytes < 0 || rule.bytes > kMaxOversize) {
        *error = "bytes must be from 0 to 67108864";
        return false;
    }
    // A times of 0 would never match, so only -1 (unlimited) or a positive count is allowed.
    if (rule.times == 0 || rule.times < -1) {
        *error = "times must be positive or -1";
        return false;
    }
    if (rule.body && rule.status == 0) {
        *error = "a body goes with a status";
        return false;
    }
    // -1 is the unset value; any value from 0 to 86400 is an actual Retry-After.
    if (rule.retryAfter > kMaxRetryAfter || rule.retryAfter < -1) {
        *error = "retry_after must be from 0 to 86400 s";
        return false;
    }
    if (rule.retryAfter >= 0 && rule.status == 0) {
        *error = "a Retry-After goes with a status";
        return false;
    }
    if (rule.action == FaultRule::Action::kLose && rule.status != 0) {
        *error = "a lost reply has no status";
        return false;
    }
    if (rule.action == FaultRule::Action::kStall && rule.delayMs == 0) {
        *error = "a stall needs a delay";
        return false;
    }
    // A rule that changes nothing is rejected, so every stored rule has a visible effect.
    if (rule.status == 0 && rule.delayMs == 0 && rule.action == FaultRule::Action::kNone) {
        *error = "a rule needs a status, a delay or an action";
        return false;
    }
    return true;
}

// Parses a whole base-10 string; errno catches overflow and *end catches trailing junk such as
// "10ms".
bool ToLong(const std::string& text, long* value) {
    // strtol on "" consumes nothing and leaves *end at the terminator, which would otherwise pass
    // as 0.
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long parsed = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    *value = parsed;
    return true;
}

}  // namespace

// Reads the JSON form; unlike the option form the delay key is "delay_ms", and "body" can be given
// here only.
bool ParseFaultRule(const nlohmann::json& json, FaultRule* rule, std::string* error) {
    if (!json.is_object()) {
        *error = "the rule must be a JSON object";
        return false;
    }
    // Fields are filled into a local copy so a failing rule leaves *rule unchanged.
    FaultRule parsed;
    for (const auto& [key, value] : json.items()) {
        if (key == "path" || key == "method" || key == "action" || key == "body") {
            if (!value.is_string()) {
                *error = key + " must be a string";
                return false;
            }
            std::string text = value.get<std::string>();
            if (key == "path") {
                parsed.path = text;
            } else if (key == "body") {
                parsed.body = text;
            } else if (key == "method") {
                parsed.method = text;
            } else if (!ActionFromText(text, &parsed.action)) {
                *error = "action must be truncate, oversize, drop, stall or lose";
                return false;
            }
        } else if (key == "status" || key == "delay_ms" || key == "bytes" || key == "times" ||
                   key == "retry_after") {
            if (!value.is_number_integer()) {
                *error = key + " must be a whole number";
                return false;
            }
            long number = value.get<long>();
            // A shared rough range for every numeric key, wide enough for bytes; the exact
            // per-field limits come from CheckRule.
            if (number < -1 || number > kMaxOversize) {
                *error = key + " is out of range";
                return false;
            }
            if (key == "status") parsed.status = static_cast<int>(number);
            if (key == "delay_ms") parsed.delayMs = static_cast<int>(number);
            if (key == "bytes") parsed.bytes = number;
            if (key == "times") parsed.times = static_cast<int>(number);
            if (key == "retry_after") parsed.retryAfter = static_cast<int>(number);
        } else {
            *error = "unknown key " + key;
            return false;
        }
    }
    // Cross-field rules are checked only after every key is read, since keys may come in any
    // order.
    if (!CheckRule(parsed, error)) return false;
    *rule = parsed;
    return true;
}

// Splits on commas into key=value pairs; for example "path=/x*,status=503,times=2" gives a rule
// matching paths under /x that fails twice with 503.
bool ParseFaultOption(const std::string& text, FaultRule* rule, std::string* error) {
    FaultRule parsed;
    size_t pos = 0;
    // The <= lets an empty text or a trailing comma yield an empty pair, which fails the '=' check
    // instead of passing silently.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string pair =
            text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        size_t eq = pair.find('=');
        if (eq == std::string::npos) {
            *error = "expected key=value, got \"" + pair + "\"";
            return false;
        }
        std::string key = pair.substr(0, eq);
        std::string value = pair.substr(eq + 1);
        long number = 0;
        if (key == "path") {
            parsed.path = value;
        } else if (key == "method") {
            parsed.method = value;
        } else if (key == "action") {
            if (!ActionFromText(value, &parsed.action)) {
                *error = "action must be truncate, oversize, drop, stall or lose";
                return false;
            }
        } else if (key == "status" || key == "delay" || key == "bytes" || key == "times" ||
                   key == "retry_after") {
            // ToLong rejects non-numeric text; the range is the same loose one used by
            // ParseFaultRule.
            if (!ToLong(value, &number) || number < -1 || number > kMaxOversize) {
                *error = key + " must be a number";
                return false;
            }
            if (key == "status") parsed.status = static_cast<int>(number);
            if (key == "delay") parsed.delayMs = static_cast<int>(number);
            if (key == "bytes") parsed.bytes = number;
            if (key == "times") parsed.times = static_cast<int>(number);
            if (key == "retry_after") parsed.retryAfter = static_cast<int>(number);
        } else {
            *error = "unknown key " + key;
            return false;
        }
        // The last pair has no comma after it; stopping here keeps pos from wrapping past npos.
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    if (!CheckRule(parsed, error)) return false;
    *rule = parsed;
    return true;
}

// Writes every key that ParseFaultRule reads, using "delay_ms", so the output can be posted back
// as a rule.
nlohmann::json FaultRuleToJson(const FaultRule& rule) {
    nlohmann::json json = {{"path", rule.path},
                           {"method", rule.method},
                           {"status", rule.status},
                           {"delay_ms", rule.delayMs},
                           {"action", ActionText(rule.action)},
                           {"bytes", rule.bytes},
                           {"times", rule.times}};
    // Optional fields appear only when set, matching their unset forms in FaultRule.
    if (rule.body) json["body"] = *rule.body;
    if (rule.retryAfter >= 0) json["retry_after"] = rule.retryAfter;
    return json;
}

void FaultSet::Add(const FaultRule& rule) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.push_back(rule);
}

void FaultSet::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.clear();
}

// Rules are tried in the order added and the first one whose method and path match wins.
std::optional<FaultRule> FaultSet::Take(const std::string& method, const std::string& path) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_rules.begin(); it != m_rules.end(); ++it) {
        if (!it->method.empty() && it->method != method) continue;
        if (!PathMatches(it->path, path)) continue;
        FaultRule taken = *it;
        // A count of -1 is never decremented; a positive count goes down by one and the rule is
        // erased at zero. For example, times 2 matches two requests, and the second match removes
        // the rule.
        if (it->times > 0 && --it->times == 0) m_rules.erase(it);
        // The returned copy was taken before the decrement, so it carries the count as it was at
        // this match.
        return taken;
    }
    return std::nullopt;
}

nlohmann::json FaultSet::ToJson() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& rule : m_rules) out.push_back(FaultRuleToJson(rule));
    return out;
}

// Maps a status to a code and message pair; unlisted statuses fall into the generic 4xx or 5xx
// pair below.
std::string HmrcErrorBodyForStatus(int status) {
    const char* code = nullptr;
    const char* message = nullptr;
    switch (status) {
        case 400:
            code = "INVALID_REQUEST";
            message = "Invalid request";
            break;
        case 401:
            code = "INVALID_CREDENTIALS";
            message = "Invalid Authentication information provided";
            break;
        case 403:
            code = "CLIENT_OR_AGENT_NOT_AUTHORISED";
            message = "The client and/or agent is not authorised.";
            break;
        case 404:
            code = "NOT_FOUND";
            message = "The requested resource could not be found";
            break;
        case 406:
            code = "ACCEPT_HEADER_INVALID";
            message = "The accept header is missing or invalid";
            break;
        case 429:
            code = "MESSAGE_THROTTLED_OUT";
            message = "The application has reached its maximum rate limit";
            break;
        case 500:
            code = "INTERNAL_SERVER_ERROR";
            message = "An internal server error occurred";
            break;
        case 502:
            code = "BAD_GATEWAY";
            message = "The remote endpoint has returned an error";
            break;
        case 503:
            code = "SERVER_ERROR";
            message = "Service unavailable";
            break;
        case 504:
            code = "GATEWAY_TIMEOUT";
            message = "The request has timed out";
            break;
        default:
            break;
    }
    // Statuses below 400 get no body; for example 418 becomes INVALID_REQUEST and 599 becomes
    // INTERNAL_SERVER_ERROR.
    if (code == nullptr) {
        if (status < 400) return "";
        code = status < 500 ? "INVALID_REQUEST" : "INTERNAL_SERVER_ERROR";
        message = status < 500 ? "Invalid request" : "An internal server error occurred";
    }
    // ordered_json keeps "code" before "message" in the dumped text.
    nlohmann::ordered_json body = {{"code", code}, {"message", message}};
    return body.dump();
}

// Only the oversize, truncate and stall actions change the response here; every other action
// leaves res untouched.
void ApplyFaultToResponse(const FaultRule& rule, httplib::Response& res) {
    if (rule.action == FaultRule::Action::kOversize) {
        // Trailing blanks keep a JSON reply valid while making it as long as asked.
        size_t size = static_cast<size_t>(rule.bytes > 0 ? rule.bytes : kDefaultOversize);
        std::string body = res.body;
        // set_content is called again even when no padding is added, so the Content-Type is kept
        // or defaults to JSON.
        if (body.size() < size) body.append(size - body.size(), ' ');
        std::string type = res.get_header_value("Content-Type");
        res.set_content(body, type.empty() ? "application/json" : type.c_str());
    } else if (rule.action == FaultRule::Action::kTruncate) {
        // Announce the whole length, send only part of it, then close the connection.
        auto full = std::make_shared<std::string>(res.body);
        // An empty body is replaced so that there is at least one byte to withhold.
        if (full->empty()) *full = "{\"code\":\"INTERNAL_SERVER_ERROR\"}";
        size_t sent = rule.bytes > 0 ? static_cast<size_t>(rule.bytes) : full->size() / 2;
        // At least one byte is always withheld; for example a 10-byte body with bytes 50 sends 9.
        if (sent >= full->size()) sent = full->size() - 1;
        std::string type = res.get_header_value("Content-Type");
        res.body.clear();
        res.set_content_provider(
            full->size(), type.empty() ? "application/json" : type,
            [full, sent](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset < sent) {
                    sink.write(full->data() + offset, sent - offset);
                    return true;
                }
                return false;  // the rest never comes: the server closes the connection
            });
    } else if (rule.action == FaultRule::Action::kStall) {
        // The status line and headers go out with the first part of the body; the rest
        // follows after the delay, as from a peer that hangs in the middle of its reply.
        auto full = std::make_shared<std::string>(res.body);
        // A two-byte body lets the split below leave something for each write.
        if (full->empty()) *full = "{}";
        size_t first = rule.bytes > 0 ? static_cast<size_t>(rule.bytes) : full->size() / 2;
        if (first >= full->size()) first = full->size() - 1;
        // For a one-byte body, size-1 is 0; this raises it to 1 so the first write is never empty.
        if (first == 0) first = 1;
        std::string type = res.get_header_value("Content-Type");
        int delayMs = rule.delayMs;
        res.body.clear();
        res.set_content_provider(
            full->size(), type.empty() ? "application/json" : type,
            [full, first, delayMs](size_t offset, size_t, httplib::DataSink& sink) {
                // The first call sends the status line, headers and the first part of the body;
                // sink.write's result is passed back to httplib.
                if (offset == 0) return sink.write(full->data(), first);
                // The sleep runs on the thread that is writing this response, so that thread is
                // blocked for the whole delay.
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                return sink.write(full->data() + offset, full->size() - offset);
            });
    }
}

// The Recorder owns the FILE it opened and closes it here.
Recorder::~Recorder() {
    if (m_file) fclose(m_file);
}

// The file is opened outside the lock; only the swap with an earlier file is done under the mutex.
bool Recorder::OpenFile(const std::string& path) {
    // 0600 keeps a new record file readable only by its owner; O_CLOEXEC keeps the descriptor out
    // of child processes.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    FILE* file = fdopen(fd, "a");
    if (!file) {
        close(fd);
        return false;
    }
    // Any previously opened record file is closed, so later lines go only to the new path.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file) fclose(m_file);
    m_file = file;
    return true;
}

// Builds the JSON entry without the lock and takes the mutex only for numbering, writing and
// storing.
void Recorder::Record(const httplib::Request& req, const httplib::Headers& rawHeaders) {
    nlohmann::ordered_json entry;
    entry["method"] = req.method;
    entry["path"] = req.path;
    size_t q = req.target.find('?');
    // The query is taken from the raw target rather than req.params, and is recorded both as text
    // and decoded into params.
    std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
    entry["query"] = query;
    // Only the query's parameters: httplib mixes a form body's fields into req.params.
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [key, value] : ParseForm(query)) params[key] = value;
    entry["params"] = params;
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    for (const auto& [name, value] : rawHeaders) {
        std::string key = Lower(name);
        // httplib adds these itself; they are not what the client sent.
        if (key == "remote_addr" || key == "remote_port" || key == "local_addr" ||
            key == "local_port") {
            continue;
        }
        // Names are lowercased, so a header repeated under any case is joined with commas into one
        // value.
        if (headers.contains(key)) {
            headers[key] = headers[key].get<std::string>() + "," + value;
        } else {
            headers[key] = value;
        }
    }
    entry["headers"] = headers;
    entry["body"] = req.body;
    entry["time"] = NowIsoMillis();

    std::lock_guard<std::mutex> lock(m_mutex);
    // The sequence number is given under the same lock as the write, so file order and seq always
    // agree.
    entry["seq"] = ++m_sequence;
    // The replace handler substitutes invalid UTF-8 in bodies or headers instead of letting dump
    // throw.
    std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (m_file) {
        fprintf(m_file, "%s\n", line.c_str());
        fflush(m_file);
    }
    // Once kMaxKept entries are held, the oldest is dropped for each new one; the file keeps every
    // line.
    if (m_requests.size() >= kMaxKept) m_requests.erase(m_requests.begin());
    m_requests.push_back(std::move(entry));
}

std::string Recorder::All() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& entry : m_requests) out.push_back(entry);
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only the in-memory list is cleared; the sequence keeps counting and the file is untouched.
void Recorder::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

}  // namespace sandbox
