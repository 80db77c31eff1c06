/*
 * Turns the sandbox server's command line into a Config and fills in a default test business.
 * ParseCommandLine walks argv once and stores each option as it comes: later values replace
 * earlier ones, while --redirect-uri, --obligation and --fail accumulate. It then checks the
 * options that must appear together or apart. FillDefaultBusiness depends on the parsed values: it
 * builds quarterly obligations only when none were given, and derives a registration date from
 * whatever obligations exist.
 */
#include "config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sandbox {

namespace {

// Accepts only a whole base-10 number in [low, high]. An empty string, trailing characters
// ("80x"), overflow reported through errno or an out-of-range value returns false and leaves
// *value untouched.
bool ParseInt(const std::string& text, long low, long high, long* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long parsed = strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high) return false;
    *value = parsed;
    return true;
}

// Keeps empty fields, so "a,,b" gives three parts and "" gives one empty part; the result is never
// empty.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t pos = 0;
    while (true) {
        size_t next = text.find(separator, pos);
        parts.push_back(
            text.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
        if (next == std::string::npos) break;
        pos = next + 1;
    }
    return parts;
}

// "KEY,START,END,DUE[,RECEIVED]"
bool ParseObligation(const std::string& text, Obligation* obligation) {
    std::vector<std::string> parts = Split(text, ',');
    // Four fields leave the obligation open; a fifth field is the received date.
    if (parts.size() != 4 && parts.size() != 5) return false;
    obligation->periodKey = parts[0];
    // The period key must be one to four characters long; its content is not checked.
    if (parts[0].empty() || parts[0].size() > 4) return false;
    if (!ParseIsoDate(parts[1], &obligation->start) || !ParseIsoDate(parts[2], &obligation->end) ||
        !ParseIsoDate(parts[3], &obligation->due)) {
        return false;
    }
    // Zero means not received, and is set explicitly so that a four-field obligation never keeps
    // another value.
    obligation->received = 0;
    if (parts.size() == 5 && !ParseIsoDate(parts[4], &obligation->received)) return false;
    // An obligation whose start is after its end is rejected, while equal start and end give a
    // one-day period. The due and received dates are not compared with the period.
    return obligation->start <= obligation->end;
}

// Only the length and the digits are checked.
bool ValidVrn(const std::string& vrn) {
    if (vrn.size() != 9) return false;
    for (char c : vrn) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::string QuarterKey(int year, int quarter) {
    char text[32];
    // Two-digit year, the letter A, then the quarter: quarter 3 of a year ending in 07 gives
    // "07A3".
    snprintf(text, sizeof text, "%02dA%d", year % 100, quarter);
    return text;
}

}  // namespace

// Returns kHelp as soon as --help or -h is met, ignoring anything after it. Returns kError with
// *error set on the first bad option. Config keeps its prior values for anything not given, and
// may be partly filled when an error is returned.
ParseResult ParseCommandLine(int argc, char** argv, Config* config, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::string value;
        bool hasInlineValue = false;
        // Only long options may carry an inline value after '=', as in --port=8443; "-h=x" stays
        // one unknown option.
        if (option.rfind("--", 0) == 0) {
            size_t eq = option.find('=');
            if (eq != std::string::npos) {
                value = option.substr(eq + 1);
                option = option.substr(0, eq);
                hasInlineValue = true;
            }
        }
        // Uses the inline value if there is one, else consumes the next argument whatever it looks
        // like. So "--client-secret --quiet" takes "--quiet" as the secret, and an inline empty
        // value as in --client-id= comes back empty.
        auto next = [&](std::string* out) {
            if (hasInlineValue) {
                *out = value;
                return true;
            }
            if (i + 1 >= argc) {
                *error = option + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        // Pure switches reject an inline value such as --quiet=1.
        auto flag = [&]() {
            if (hasInlineValue) {
                *error = option + " takes no value";
                return false;
            }
            return true;
        };
        std::string text;
        long number = 0;
        if (option == "--help" || option == "-h") {
            return ParseResult::kHelp;
        } else if (option == "--port") {
            if (!next(&text)) return ParseResult::kError;
            // Port 0 is allowed; the help text describes it as an ephemeral port.
            if (!ParseInt(text, 0, 65535, &number)) {
                *error = "--port must be a number from 0 to 65535";
                return ParseResult::kError;
            }
            config->port = static_cast<int>(number);
        } else if (option == "--state-dir") {
            if (!next(&config->stateDir)) return ParseResult::kError;
        } else if (option == "--ca-cert") {
            if (!next(&config->caCert)) return ParseResult::kError;
        } else if (option == "--ca-key") {
            if (!next(&config->caKey)) return ParseResult::kError;
        } else if (option == "--cert") {
            if (!next(&config->cert)) return ParseResult::kError;
        } else if (option == "--key") {
            if (!next(&config->key)) return ParseResult::kError;
        } else if (option == "--cert-host") {
            if (!next(&config->certHost)) return ParseResult::kError;
            // Rejects an empty name and any comma, space, tab or newline, so exactly one host name
            // or address gets through.
            if (config->certHost.empty() ||
                config->certHost.find_first_of(", \t\r\n") != std::string::npos) {
                *error = "--cert-host must be one host name or IP address";
                return ParseResult::kError;
            }
        } else if (option == "--client-id") {
            if (!next(&config->clientId)) return ParseResult::kError;
        } else if (option == "--client-secret") {
            if (!next(&config->clientSecret)) return ParseResult::kError;
        } else if (option == "--app-name") {
            if (!next(&config->appName)) return ParseResult::kError;
        } else if (option == "--redirect-uri") {
            if (!next(&text)) return ParseResult::kError;
            // Repeatable: each occurrence adds one URI.
            config->redirectUris.push_back(text);
        } else if (option == "--vrn") {
            if (!next(&config->vrn)) return ParseResult::kError;
            if (!ValidVrn(config->vrn)) {
                *error = "--vrn must be nine digits";
                return ParseResult::kError;
            }
        } else if (option == "--registration-date") {
            if (!next(&text)) return ParseResult::kError;
            if (!ParseIsoDate(text, &config->registration)) {
                *error = "--registration-date must be a date yyyy-MM-dd";
                return ParseResult::kError;
            }
        } else if (option == "--obligation") {
            if (!next(&text)) return ParseResult::kError;
            Obligation obligation;
            if (!ParseObligation(text, &obligation)) {
                *error =
                    "--obligation must be KEY,START,END,DUE[,RECEIVED] with dates yyyy-MM-dd: " +
                    text;
                return ParseResult::kError;
            }
            config->obligations.push_back(obligation);
        } else if (option == "--today") {
            if (!next(&text)) return ParseResult::kError;
            if (!ParseIsoDate(text, &config->today)) {
                *error = "--today must be a date yyyy-MM-dd";
                return ParseResult::kError;
            }
        } else if (option == "--auto-grant") {
            if (!flag()) return ParseResult::kError;
            // --auto-grant and --authorize-mode set the same field, so whichever comes last wins.
            config->authorizeMode = "grant";
        } else if (option == "--authorize-mode") {
            if (!next(&text)) return ParseResult::kError;
            if (text != "page" && text != "grant" && text != "deny") {
                *error = "--authorize-mode must be page, grant or deny";
                return ParseResult::kError;
            }
            config->authorizeMode = text;
        } else if (option == "--token-lifetime" || option == "--code-lifetime") {
            if (!next(&text)) return ParseResult::kError;
            // Both lifetimes share the range 1 to 100000000 seconds, which also fits in the int
            // they are stored in.
            if (!ParseInt(text, 1, 100000000, &number)) {
                *error = option + " must be a number of seconds from 1";
                return ParseResult::kError;
            }
            (option == "--token-lifetime" ? config->tokenLifetime : config->codeLifetime) =
                static_cast<int>(number);
        } else if (option == "--fail") {
            if (!next(&text)) return ParseResult::kError;
            FaultRule rule;
            std::string why;
            // ParseFaultOption fills why with the reason, and the message appends it to the option
            // text.
            if (!ParseFaultOption(text, &rule, &why)) {
                *error = "--fail " + text + ": " + why;
                return ParseResult::kError;
            }
            config->faults.push_back(rule);
        } else if (option == "--record") {
            if (!next(&config->recordFile)) return ParseResult::kError;
        } else if (option == "--no-control") {
            if (!flag()) return ParseResult::kError;
            config->control = false;
        } else if (option == "--stop-on-stdin-eof") {
            if (!flag()) return ParseResult::kError;
            config->stopOnStdinEof = true;
        } else if (option == "--quiet") {
            if (!flag()) return ParseResult::kError;
            config->quiet = true;
        } else {
            *error = "unknown option " + option + " (see --help)";
            return ParseResult::kError;
        }
    }
    // These checks run after all options are read, so paired options may appear in any order.
    if (config->caCert.empty() != config->caKey.empty()) {
        *error = "--ca-cert and --ca-key go together";
        return ParseResult::kError;
    }
    if (config->cert.empty() != config->key.empty()) {
        *error = "--cert and --key go together";
        return ParseResult::kError;
    }
    // --cert-host only describes a generated certificate, so it cannot be combined with one given
    // through --cert.
    if (!config->certHost.empty() && !config->cert.empty()) {
        *error = "--cert-host names a generated certificate; it does not go with --cert";
        return ParseResult::kError;
    }
    // Also catches an explicit empty value such as --client-secret=, since next() passes empty
    // strings through.
    if (config->clientId.empty() || config->clientSecret.empty()) {
        *error = "--client-id and --client-secret must not be empty";
        return ParseResult::kError;
    }
    return ParseResult::kRun;
}

// Builds default quarterly obligations only when config has none, then fills registration if it is
// still 0, meaning unset. For a today in month 5, the current quarter starts in month 4 and first
// is twelve months earlier. The loop then yields five quarters, and the oldest three are marked
// received. A registration later than first moves first to its own quarter start, but never past
// the current one.
void FillDefaultBusiness(Config* config) {
    Day today = Today();
    if (config->obligations.empty()) {
        int year, month, day;
        CivilFromDay(today, &year, &month, &day);
        // ((month - 1) / 3) * 3 + 1 gives the quarter's first month: months 1-3 give 1, 4-6 give
        // 4, 7-9 give 7 and 10-12 give 10.
        Day currentQuarter = DayFromCivil(year, ((month - 1) / 3) * 3 + 1, 1);
        Day first = AddMonths(currentQuarter, -12);
        if (config->registration > first) {
            CivilFromDay(config->registration, &year, &month, &day);
            first = DayFromCivil(year, ((month - 1) / 3) * 3 + 1, 1);
            if (first > currentQuarter) first = currentQuarter;
        }
        // first is never after currentQuarter, so at least one obligation is added, which the
        // registration step below relies on.
        for (Day start = first; start <= currentQuarter; start = AddMonths(start, 3)) {
            Obligation obligation;
            CivilFromDay(start, &year, &month, &day);
            obligation.periodKey = QuarterKey(year, (month - 1) / 3 + 1);
            obligation.start = start;
            // Day is a day count, so subtracting one gives the quarter's last day.
            obligation.end = AddMonths(start, 3) - 1;
            // Due one month and seven days after the period ends: the day after end, plus one
            // month, plus six days.
            obligation.due = AddMonths(obligation.end + 1, 1) + 6;
            config->obligations.push_back(obligation);
        }
        // Everything but the last ended quarter and the running one has been filed.
        for (size_t i = 0; i + 2 < config->obligations.size(); ++i) {
            // Filed three days before the due date. With five quarters, indexes 0 to 2 are marked
            // and the last two stay open.
            config->obligations[i].received = config->obligations[i].due - 3;
        }
    }
    if (config->registration == 0) {
        // obligations is non-empty here, filled either from --obligation or by the loop above.
        Day earliest = config->obligations.front().start;
        for (const auto& obligation : config->obligations) {
            if (obligation.start < earliest) earliest = obligation.start;
        }
        config->registration = earliest;
    }
}

// Usage text for --help, grouping the options ParseCommandLine accepts and describing the control
// endpoints.
std::string HelpText() {
    return R"(Usage: hmrc-sandbox [options]

An offline stand-in for HMRC's VAT (MTD) sandbox: an HTTPS server on 127.0.0.1.
On start it prints one line on stdout and flushes it:
    PORT=<port> CA=<path of the CA certificate, to the end of the line>
It serves until SIGTERM or SIGINT (or, with --stop-on-stdin-eof, until stdin closes),
then exits 0. Request lines and errors go to stderr.

Server:
  --port N                 port on 127.0.0.1 (default 0: an ephemeral port)
  --state-dir DIR          folder for the generated CA and server certificate
                           (default $XDG_STATE_HOME/orvane-hmrc-sandbox or
                           ~/.local/state/orvane-hmrc-sandbox); reused on later runs
  --ca-cert FILE --ca-key FILE
                           sign the server certificate with this CA instead
  --cert FILE --key FILE   serve this certificate as it is (CA printed: --ca-cert,
                           else the certificate itself)
  --cert-host NAME         issue the generated server certificate for NAME only (a
                           host name or IP address) instead of 127.0.0.1 and localhost,
                           so that clients see a certificate for the wrong host

OAuth:
  --client-id ID           client accepted (default OrvaneSandboxClientId0000001)
  --client-secret SECRET   its secret (default 5f0e8c3a-9b1d-4e27-8a6c-2d4b7e9f1a03)
  --redirect-uri URI       a registered redirect URI (repeatable); without any, every
                           http://localhost[:port][/path] and http://127.0.0.1[...] is accepted
  --app-name NAME          application name on the grant page (default Orvane Bridge)
  --auto-grant             GET /oauth/authorize grants at once (302 to the redirect URI)
  --authorize-mode MODE    page (default), grant or deny
  --token-lifetime SEC     access token lifetime (default 14400)
  --code-lifetime SEC      authorisation code lifetime (default 600)

Test business:
  --vrn VRN                nine digits (default 123456782)
  --registration-date D    yyyy-MM-dd (default: start of the first obligation)
  --obligation K,S,E,D[,R] an obligation: period key, start, end, due, received date
                           (fulfilled when given); repeatable. Default: the quarters of
                           the last year up to today's, all but the last two fulfilled
  --today D                use this date as today (yyyy-MM-dd)

Tests:
  --fail RULE              inject a failure, RULE = comma-separated key=value pairs:
                           path=/exact|/prefix*|*, method=GET, status=503, delay=MS,
                           action=truncate|oversize|drop|stall|lose, bytes=N, times=N|-1,
                           retry_after=SEC (with a status: a Retry-After header).
                           lose carries the request out (a return is filed), waits
                           the delay, then closes the connection without the reply
  --record FILE            append every request received as a JSON line
  --no-control             disable the /__control endpoints
  --stop-on-stdin-eof      stop when stdin reaches end of file
  --quiet                  no request lines on stderr

Control endpoints (JSON; not recorded):
  GET    /__control/config          client id, secret, VRN, port
  GET    /__control/requests        the recorded requests
  DELETE /__control/requests        forget them
  POST   /__control/fail            add a rule {"path","method","status","body",
                                    "delay_ms","action","bytes","times","retry_after"}
  GET    /__control/fail            the active rules
  DELETE /__control/fail            remove every rule
  POST   /__control/expire-tokens   expire every access token issued so far
  POST   /__control/authorize       {"mode":"page"|"grant"|"deny"}
  GET    /__control/state           the test business: obligations, returns, liabilities
)";
}

}  // namespace sandbox
