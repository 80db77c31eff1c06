// The client of HMRC's VAT API: one HTTPS connection to the configured API host, kept for the
// process, and one request at a time on it, built in a fixed order:
//   Initialise (once) -> GetAccessToken -> CreateRequest -> AddHeader(Accept) -> AddFraudHeaders
//   -> AddAuthorization -> extra headers -> SendRequest -> GetRequestStatus -> GetResponseData
//   -> CloseRequest and scan ResponseBuffer().
// Every operation returns true on success. On false the reason has already been logged and
// shown to the user, and the request has been closed. GUI thread only.
//
// Log output goes to the application log: log lines always, detail lines only when
// UsingSandbox or FullLogging is on. Tokens, codes and the client secret never appear there
// in the clear.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hmrc/dialog_controls.h"
#include "settings/settings.h"

namespace orvane {

// The kind of token request of Interface::GetAccessToken.
enum GrantType : std::int32_t {
    kGrantReuseOrRefresh = 0,     // reuse a fresh stored token, else refresh it
    kGrantClientCredentials = 1,  // application token for the scope argument
    kGrantAuthorizationCode = 2,  // exchange AccessCode for the user's tokens
    kGrantRefresh = 3,            // refresh unconditionally
};

// The 8-byte key of the reference scrambler.
using ScrambleKey = std::array<unsigned char, 8>;
// The key used until an installation sets another one (Interface::SetScrambleKey).
inline constexpr ScrambleKey kDefaultScrambleKey = {'O', 'r', 'v', '4', 'n', '3', 'B', 'r'};

// Steps 1 and 2 of the reference scrambler: a running XOR of key and text, over every byte of
// text. The result has text's length and may hold zero bytes.
std::string ScrambleBytes(std::string_view text, const ScrambleKey& key);
// The inverse of ScrambleBytes over the bytes given.
std::string UnscrambleBytes(std::string_view scrambled, const ScrambleKey& key);
// The unique reference sent in the Multi-Factor header: secret scrambled, cut at its first zero
// byte, every byte outside '!'..'z' replaced by '0', then percent-encoded.
std::string UniqueReference(std::string_view secret, const ScrambleKey& key);

// The first adapter addresses of the machine: dotted IPv4 texts and the hardware addresses of
// the same adapters as "00%3A1A%3A2B%3A3C%3A4D%3A5E". Adapters without a usable address are
// skipped; an all-zero hardware address (a tunnel's) is left out of the hardware list.
// False (reported) only when memory for the adapter list ran out.
bool GetIPandMACaddresses(std::vector<std::string>& addresses, std::vector<std::string>& hardware);

// The text of a reply that is not a success, by its status: fixed texts, HMRC's error details
// for 400 ("error_description", else "message", else the body) and 403 (code and message behind
// "errors"), the whole body for statuses without a text of their own.
std::string StatusText(std::int32_t status, std::string_view body);

// The reuse rule of a stored token: obtained today (AccessTokenDate), not yet used
// (AccessTokenTime above 0), and at most three hours (1,080,000 hundredths) before timeOfDay.
bool AccessTokenReusable(const Settings& s, std::int32_t today, std::int32_t timeOfDay);

// A case-insensitive wildcard match: '*' matches any run of characters, '?' and '%' any one.
bool WildcardMatch(std::string_view pattern, std::string_view text);

class Interface {
public:
    // Works on settings (the process's record by default) for the whole of its life.
    explicit Interface(Settings& settings = GlobalSettings());
    ~Interface();
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    // ---- Transport ----------------------------------------------------------------------
    // Opens the session and the connection to URL (host, optionally ":port") unless open.
    bool Initialise();
    // True once Initialise succeeded.
    bool IsInitialised() const;
    // Opens a request for verb ("GET" or "POST") and path (absolute, with its query).
    bool CreateRequest(const char* verb, const char* path);
    // Adds one header line "Name: value" (no CR LF); label only prefixes its detail line.
    bool AddHeader(const char* label, const char* header);
    // Adds "Authorization: Bearer " and the stored AccessToken (masked in the log).
    bool AddAuthorization();
    // Sends the request with body (null for none). A sensitive body (credentials) and its
    // reply are never logged. On success AccessTokenTime becomes 0.
    bool SendRequest(const char* body = nullptr, bool sensitive = false);
    // Reads the status and headers of the reply; true only for 200 and 201 (the request then
    // stays open). Other statuses are logged, reported (404 only logged) and close it.
    bool GetRequestStatus();
    // Copies the value of header name of the last reply into value (size bytes, cut to fit).
    // False, value empty and the miss logged when the reply has no such header.
    bool GetHeaderValue(const char* name, char* value, std::size_t size);
    template <std::size_t N>
    bool GetHeaderValue(const char* name, char (&value)[N]) {
        return GetHeaderValue(name, value, N);
    }
    // Reads the whole body of the reply into ResponseBuffer(). A body beyond the read limit is
    // refused with "Response too long ... RETRY" and the limit grows by 2000 for the next try.
    bool GetResponseData();
    // Closes the current request, if any.
    void CloseRequest();
    // A reply that stops arriving for this many seconds (30 unless set; at least 1) ends the
    // exchange as a timeout, reported by the step that waited for it. Applies from the next
    // request on.
    void SetReplyTimeout(int seconds);
    int ReplyTimeout() const;
    // The file of the system's trusted roots (by default libcurl's, on Debian
    // "/etc/ssl/certs/ca-certificates.crt"). Takes effect at the first Initialise.
    void SetSystemRoots(const std::string& file);
    // The header lines added to the open request so far, in order (empty when none is open).
    std::vector<std::string> RequestHeaders() const;

    // True when the last exchange went over the connection of an earlier one.
    bool ReusedConnection() const;
    // Why the last exchange failed on the way, in libcurl's words, when it did: nothing came
    // back (refused, reset or closed connection, timeout, TLS failure) or a successful reply
    // was cut off. Empty when it did not fail so: when HMRC answered with a status of its own,
    // when the user cancelled, or when the reply was merely too long or could not be kept.
    std::string TransportFailure() const;
    // The HTTP status of the last reply.
    std::int32_t StatusCode() const { return m_statusCode; }
    // All headers of the last reply, lines separated by CR LF, or "NoResponseHeaders".
    const char* ResponseHeaders() const { return m_responseHeaders.c_str(); }
    // The body of the last reply, zero-terminated (at least 96 zero bytes follow it). Scanners
    // may write into it. Empty text before the first reply.
    char* ResponseBuffer();
    std::int32_t ResponseCapacity() const { return m_responseCapacity; }
    std::int32_t ResponseLimit() const { return m_responseLimit; }
    // The message text (512 bytes) that holds the last composed message.
    char* MessageText() { return m_message; }
    static constexpr std::size_t kMessageSize = 512;

    // Writes text as a log line, and shows it to the user (error mark on).
    static void Report(std::string_view text);
    // Writes text as a log line only when UsingSandbox or FullLogging is on.
    static void LogDetail(std::string_view text);

    // ---- Access tokens --------------------------------------------------------------------
    // Leaves a usable token in AccessToken (true) by the rule of grant; scope is used only by
    // kGrantClientCredentials. Saves the settings file after every token obtained.
    bool GetAccessToken(const char* scope, GrantType grant);
    // Takes the tokens of a successful token reply for grant (1 to 3) into the settings and
    // saves them; false (reported) when a key the grant needs is missing.
    bool ReadTokenReply(std::string_view reply, GrantType grant);
    // The port of the local redirect listener, sent in the authorisation-code exchange.
    void SetRedirectPort(int port) { m_redirectPort = port; }
    int RedirectPort() const { return m_redirectPort; }
    // The PKCE verifier of the authorisation in progress, sent with the code exchange when not
    // empty. Kept in memory only; an empty verifier wipes the one held.
    void SetCodeVerifier(std::string_view verifier);

    // ---- Fraud-prevention headers -----------------------------------------------------------
    // Adds the fraud-prevention headers to the open request, creating UUID first if needed.
    // Refuses (E19210) when the first local address is not in 192.168.* or 10.* and
    // BypassE19210 is off.
    bool AddFraudHeaders();
    // Appends text to the zero-terminated target (size bytes in all): ASCII letters and digits
    // as they are, every other byte (those of UTF-8 characters too) as "%XX" (RFC 3986); stops
    // before a character, UTF-8 ones whole, that would not fit. Returns false when text was cut
    // for room.
    static bool PercentEncode(char* target, std::size_t size, const char* text);
    // Creates, stores and saves the device identifier when UUID is empty.
    void CreateDeviceId();
    // The scramble key of the unique reference: exactly eight characters; false (and the key
    // unchanged) otherwise.
    bool SetScrambleKey(std::string_view key);
    const ScrambleKey& GetScrambleKey() const { return m_scrambleKey; }

    // ---- Test operations (the sandbox's "Testing" menu) ------------------------------------
    // GET /hello/world without token or fraud headers; shows the reply.
    bool TestHelloWorld();
    // Refreshes the token unconditionally; shows "Token Refreshed ok".
    bool TestRefreshToken();
    // Sends the fraud headers with an application token to the validation endpoint and shows
    // "Success" or the validation code. Replaces the user's tokens.
    bool TestFraudHeaders();
    // Scrambles and unscrambles kEncryptionTestValue; shows "Success" or "ERROR ".
    bool TestEncryption();
    static constexpr char kEncryptionTestValue[] = "5E1B7C2A-93D4-4F60-A8B1-0C7E2D9F4A36";

    // ---- Authorisation (the browser and the local redirect listener) -----------------------
    // Opens HMRC's authorisation page for scope in the browser, waits for the redirect on the
    // local listener and exchanges the code for tokens.
    bool RequestClientAuthorisation(const char* scope);

    // ---- VAT operations ----------------------------------------------------------------------
    // Each takes the controls of its request dialog in the dialog's order; count 0 means no
    // dialog (the automatic defaults).
    //
    // The period downloads replace the entries of their kind in the period history with the
    // records of the reply: obligations (status choice, from, to, sandbox scenario), liabilities
    // and payments (from, to, sandbox scenario). Without a dialog the range ends today and starts
    // 364 days earlier or at VatRegistration, whichever is later. True when the reply was read
    // (possibly with no records); on false the history is unchanged.
    bool GetObligations(int count, const DialogControl* controls);
    bool GetLiabilities(int count, const DialogControl* controls);
    bool GetPayments(int count, const DialogControl* controls);
    // Replaces Penalties with the flattened penalties reply and renews the penalties marker of
    // the history; the only control is the sandbox scenario. On false both stay as they were.
    bool GetPenalties(int count, const DialogControl* controls);
    // Selects the penalty display; always true.
    bool ViewPenaltyDetails();
    // Replaces PenaltyDetails with the financial details of the charge whose reference is the
    // Value of entry (a "chargeReference" or "penaltyChargeReference" element) and selects the
    // detail display. On false the detail list is unchanged.
    bool ViewFinancialDetail(const PenaltyRecord* entry);
    // Loads the filed return of a fulfilled obligation into Values (source 1, the entry's
    // dates) and selects the values display; scenario (sandbox only) may be null. On false
    // Values is unchanged.
    bool ViewReturn(const VatPeriod* period, const char* scenario);

    Settings& Config() { return m_settings; }

private:
    struct Transport;  // the libcurl side, private to transport.cpp

    // Reports a failure of the HTTPS client: "Error %u in <call>, <cause>."
    void ReportPlatformError(unsigned code, const char* call, const std::string& cause);
    // AddHeader with the text its detail line shows instead of the header itself.
    bool AddHeaderShown(const char* label, const char* header, std::string_view shown);
    // Ends a token request that failed: log, show, error box, close; false.
    bool FailToken(const char* text);

    Settings& m_settings;
    std::unique_ptr<Transport> m_transport;
    std::int32_t m_statusCode = 0;
    std::string m_responseHeaders = "NoResponseHeaders";
    std::unique_ptr<char[]> m_responseBuffer;
    std::int32_t m_responseCapacity = 4096;
    std::int32_t m_responseLimit = 4000;
    bool m_sensitive = false;  // the current request carries credentials
    char m_message[kMessageSize] = {};
    int m_redirectPort = 1965;
    std::string m_codeVerifier;  // PKCE, for the one authorisation in progress
    ScrambleKey m_scrambleKey = kDefaultScrambleKey;
};

// The process's one client, working on GlobalSettings().
Interface& GlobalInterface();

}  // namespace orvane
