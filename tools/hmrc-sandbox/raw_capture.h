// The request heads exactly as the client sent them.
//
// cpp-httplib 0.11 percent-decodes every header value and drops headers whose value is
// empty before a handler sees them; the fraud-prevention checks and the request record need
// what was on the wire (an encoded "%3A" is not a ':', an empty Gov-Client-Multi-Factor is
// not a missing one). The sandbox therefore keeps the decrypted bytes of each TLS connection
// (see raw_capture.cpp) and finds the current request's head in them.
#pragma once

#include <httplib.h>

namespace sandbox {

// The headers of the request being handled, undecoded and with empty values kept (a header
// sent twice keeps both values, in order); falls back to httplib's decoded headers when the raw
// head cannot be found. Consumes the head (and its body) from the connection's capture.
httplib::Headers TakeRawHeaders(const httplib::Request& req);

}  // namespace sandbox
