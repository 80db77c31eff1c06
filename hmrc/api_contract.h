// What this program sends to HMRC's Making Tax Digital VAT API and what it relies on in the
// replies: paths, queries, headers, scopes and reply keys, each written once. The service is
// reached over HTTPS on port 443 of the configured API host. A "%s" in a path is the VAT
// registration number, then the period key or charge reference; query dates use "%04d-%02d-%02d".
//
// Every call but the token request, the authorisation page and the hello-world call carries, in
// this order: kAcceptHeader, the fraud-prevention headers, then kBearerPrefix and the access
// token; in the sandbox kTestScenarioHeader may name a test scenario.
#pragma once

namespace orvane::hmrc_api {

// ---- Hosts ------------------------------------------------------------------------------------
// HMRC's published hosts. The hosts actually used are installation settings; these are the
// values those settings carry unless an installation says otherwise.
inline constexpr int kPort = 443;
inline constexpr char kSandboxHost[] = "test-api.service.hmrc.gov.uk";
inline constexpr char kProductionHost[] = "api.service.hmrc.gov.uk";

// ---- Paths ------------------------------------------------------------------------------------
inline constexpr char kTokenPath[] = "/oauth/token";          // POST
inline constexpr char kAuthorizePath[] = "/oauth/authorize";  // browser GET
inline constexpr char kObligationsPath[] = "/organisations/vat/%s/obligations";
inline constexpr char kLiabilitiesPath[] = "/organisations/vat/%s/liabilities";
inline constexpr char kPaymentsPath[] = "/organisations/vat/%s/payments";
inline constexpr char kReturnPath[] = "/organisations/vat/%s/returns/%s";  // GET one filed return
inline constexpr char kReturnsPath[] = "/organisations/vat/%s/returns";    // POST a new return
inline constexpr char kPenaltiesPath[] = "/organisations/vat/%s/penalties";
inline constexpr char kFinancialDetailsPath[] = "/organisations/vat/%s/financial-details/%s";
inline constexpr char kHelloWorldPath[] = "/hello/world";  // open: Accept header only
inline constexpr char kValidateFraudHeadersPath[] = "/test/fraud-prevention-headers/validate";

// ---- Queries ----------------------------------------------------------------------------------
inline constexpr char kOpenObligationsQuery[] = "?status=O";
inline constexpr char kDateRangeQuery[] = "?from=%04d-%02d-%02d&to=%04d-%02d-%02d";
inline constexpr char kFulfilledQuery[] = "&status=F";  // appended to kDateRangeQuery
// The authorisation page: host, client id, encoded scope, state, redirect base, listener port.
inline constexpr char kAuthorizeUrl[] =
    "https://%s/oauth/authorize?response_type=code&client_id=%s&scope=%s&state=%s"
    "&redirect_uri=%s%d";
inline constexpr char kRedirectBase[] = "http://localhost:";  // followed by the listener port

// ---- Request headers (one line each: name, colon, blank, value) --------------------------------
inline constexpr char kAcceptType[] = "application/vnd.hmrc.1.0+json";
inline constexpr char kAcceptHeader[] = "Accept: application/vnd.hmrc.1.0+json";
inline constexpr char kBearerPrefix[] = "Authorization: Bearer ";       // followed by the token
inline constexpr char kTestScenarioHeader[] = "Gov-Test-Scenario: %s";  // sandbox only
inline constexpr char kJsonContentHeader[] = "Content-Type: application/json";  // submission
inline constexpr char kFormContentHeader[] = "content-type: application/x-www-form-urlencoded";

// Labels under which the headers appear in the detail log.
inline constexpr char kAcceptLabel[] = "\tAPI Version =";
inline constexpr char kBearerLabel[] = "\tAccessToken =";
inline constexpr char kTestScenarioLabel[] = "\tTest-Scenario = ";
inline constexpr char kSubmissionLabel[] = "\tSubmission Hdr = ";
inline constexpr char kFormContentLabel[] = "\tHeader =";

// ---- Token request bodies (form encoded; values inserted as they are) ---------------------------
// Client secret, client id, scope.
inline constexpr char kClientCredentialsBody[] =
    "client_secret=%s&client_id=%s&grant_type=client_credentials&scope=%s";
// Client secret, client id, kRedirectBase, listener port, authorisation code.
inline constexpr char kAuthorizationCodeBody[] =
    "client_secret=%s&client_id=%s&grant_type=authorization_code&redirect_uri=%s%d&code=%s";
// Client secret, client id, refresh token.
inline constexpr char kRefreshTokenBody[] =
    "client_secret=%s&client_id=%s&grant_type=refresh_token&refresh_token=%s";

// ---- Scopes -----------------------------------------------------------------------------------
inline constexpr char kReadScope[] = "read:vat";
inline constexpr char kWriteScope[] = "write:vat";
inline constexpr char kBothScopes[] = "read:vat write:vat";  // asked for at authorisation
inline constexpr char kHelloScope[] = "hello";               // application token for the tests
inline constexpr char kUnusedScope[] = "NotUsed";            // token calls that take no scope

// ---- Replies ----------------------------------------------------------------------------------
inline constexpr int kStatusOk = 200;
inline constexpr int kStatusCreated = 201;

// Response headers.
inline constexpr char kCorrelationIdHeader[] = "X-Correlationid";
inline constexpr char kReceiptIdHeader[] = "Receipt-Id";
inline constexpr char kReceiptTimestampHeader[] = "Receipt-Timestamp";

// Keys of the token reply.
inline constexpr char kAccessTokenKey[] = "access_token";
inline constexpr char kScopeKey[] = "scope";
inline constexpr char kExpiresInKey[] = "expires_in";
inline constexpr char kRefreshTokenKey[] = "refresh_token";

// The redirect to the local listener.
inline constexpr char kCodeParameter[] = "code=";
inline constexpr char kStateParameter[] = "state=";

// Arrays of the period downloads and the keys of their records.
inline constexpr char kObligationsKey[] = "obligations";
inline constexpr char kLiabilitiesKey[] = "liabilities";
inline constexpr char kPaymentsKey[] = "payments";

inline constexpr char kStatusKey[] = "status";
inline constexpr char kPeriodKeyKey[] = "periodKey";
inline constexpr char kStartKey[] = "start";
inline constexpr char kEndKey[] = "end";
inline constexpr char kDueKey[] = "due";  // compared case-sensitively
inline constexpr char kReceivedKey[] = "received";

inline constexpr char kTaxPeriodKey[] = "taxPeriod";  // container of "from" and "to"
inline constexpr char kFromKey[] = "from";
inline constexpr char kToKey[] = "to";
inline constexpr char kTypeKey[] = "type";
inline constexpr char kOriginalAmountKey[] = "originalAmount";
inline constexpr char kOutstandingAmountKey[] = "outstandingAmount";

inline constexpr char kAmountKey[] = "amount";

// A filed return: the period key and the nine boxes.
inline constexpr char kVatDueSalesKey[] = "vatDueSales";                               // box 1
inline constexpr char kVatDueAcquisitionsKey[] = "vatDueAcquisitions";                 // box 2
inline constexpr char kTotalVatDueKey[] = "totalVatDue";                               // box 3
inline constexpr char kVatReclaimedKey[] = "vatReclaimedCurrPeriod";                   // box 4
inline constexpr char kNetVatDueKey[] = "netVatDue";                                   // box 5
inline constexpr char kTotalValueSalesKey[] = "totalValueSalesExVAT";                  // box 6
inline constexpr char kTotalValuePurchasesKey[] = "totalValuePurchasesExVAT";          // box 7
inline constexpr char kTotalValueGoodsSuppliedKey[] = "totalValueGoodsSuppliedExVAT";  // box 8
inline constexpr char kTotalAcquisitionsKey[] = "totalAcquisitionsExVAT";              // box 9

// The penalty display's rows that name a charge for the financial-details call.
inline constexpr char kChargeReferenceKey[] = "chargeReference";
inline constexpr char kPenaltyChargeReferenceKey[] = "penaltyChargeReference";

// The fraud-prevention header check.
inline constexpr char kCodeKey[] = "code";
inline constexpr char kValidHeaders[] = "VALID_HEADERS";
inline constexpr char kValidHeadersAlt[] = "VALID-HEADERS";

// Error replies.
inline constexpr char kErrorDescriptionKey[] = "error_description";
inline constexpr char kMessageKey[] = "message";
inline constexpr char kErrorsKey[] = "errors";

}  // namespace orvane::hmrc_api
