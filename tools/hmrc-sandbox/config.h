// The sandbox's configuration, from its command line.
#pragma once

#include <string>
#include <vector>

#include "control.h"
#include "util.h"

namespace sandbox {

// One VAT obligation of the test business; received 0 means open.
struct Obligation {
    std::string periodKey;
    Day start = 0;
    Day end = 0;
    Day due = 0;
    Day received = 0;
};

struct Config {
    int port = 0;  // 0: an ephemeral port
    std::string stateDir;
    std::string caCert, caKey;  // an existing CA that signs the server certificate
    std::string cert, key;      // an existing server certificate, served as it is
    std::string certHost;       // generated certificate names only this host (tests of a
                                // name mismatch); empty: 127.0.0.1 and localhost

    std::string clientId = "OrvaneSandboxClientId0000001";
    std::string clientSecret = "5f0e8c3a-9b1d-4e27-8a6c-2d4b7e9f1a03";
    std::string appName = "Orvane Bridge";
    std::vector<std::string> redirectUris;  // empty: any http://localhost or 127.0.0.1 address

    std::string vrn = "123456782";
    Day registration = 0;                 // 0: worked out from the obligations
    std::vector<Obligation> obligations;  // empty: a year of quarters ending with today's
    Day today = 0;                        // 0: the real date

    std::string authorizeMode = "page";  // "page", "grant" or "deny"
    int tokenLifetime = 14400;           // seconds
    int codeLifetime = 600;              // seconds

    std::vector<FaultRule> faults;
    std::string recordFile;
    bool control = true;
    bool stopOnStdinEof = false;
    bool quiet = false;
};

enum class ParseResult { kRun, kHelp, kError };

// Reads argv into config; kError leaves a message in error.
ParseResult ParseCommandLine(int argc, char** argv, Config* config, std::string* error);
std::string HelpText();

// The default test business when no obligations were given: quarters (calendar quarters)
// from the later of the registration quarter and four quarters back, up to today's; all but
// the last two fulfilled. Also fills registration when it is 0.
void FillDefaultBusiness(Config* config);

}  // namespace sandbox
