// The VAT (MTD) endpoints under /organisations/vat/{vrn}/, with the test business's state for
// the run: obligations, filed returns, liabilities and payments.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config.h"
#include "http_util.h"
#include "oauth.h"
#include "vat_scenarios.h"

namespace sandbox {

class VatService {
public:
    // The business comes from config; oauth must outlive the service.
    VatService(const Config& config, const OAuthService& oauth);

    // Answers a request whose path starts with "/organisations/vat/"; false when the path is
    // not a VAT endpoint (the caller answers 404).
    bool Handle(const httplib::Request& req, httplib::Response& res);

    // The business's state, for GET /__control/state.
    OrderedJson StateJson() const;

private:
    struct Business {
        std::string vrn;
        Day registration = 0;
        std::vector<Obligation> obligations;
        std::map<std::string, OrderedJson> returns;  // by period key
        std::vector<LiabilityItem> liabilities;
        std::vector<PaymentItem> payments;
    };

    // The checks every VAT endpoint makes first (Accept, token, scope, VRN, scenario name);
    // false when it has answered.
    bool Admit(const httplib::Request& req, httplib::Response& res, const std::string& vrn,
               const char* scope, const std::vector<std::string>& scenarios,
               std::string* scenario) const;

    void Obligations(const httplib::Request& req, httplib::Response& res, const std::string& vrn);
    void Liabilities(const httplib::Request& req, httplib::Response& res, const std::string& vrn);
    void Payments(const httplib::Request& req, httplib::Response& res, const std::string& vrn);
    void SubmitReturn(const httplib::Request& req, httplib::Response& res, const std::string& vrn);
    void ViewReturn(const httplib::Request& req, httplib::Response& res, const std::string& vrn,
                    const std::string& periodKey);
    void Penalties(const httplib::Request& req, httplib::Response& res, const std::string& vrn);
    void FinancialDetail(const httplib::Request& req, httplib::Response& res,
                         const std::string& vrn, const std::string& reference);
    void Information(const httplib::Request& req, httplib::Response& res, const std::string& vrn);

    // Checks from/to of liabilities and payments; false when it has answered.
    bool DateRange(const httplib::Request& req, httplib::Response& res, Day* from, Day* to) const;

    const OAuthService& m_oauth;
    mutable std::mutex m_mutex;
    Business m_business;  // guarded by m_mutex
};

}  // namespace sandbox
