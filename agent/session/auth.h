// HTTP client authentication towards the ACS (and the file servers): Basic
// and Digest (RFC 2617, MD5), and the digest computations that the
// connection-request server shares.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/md5.h"
#include "session/mask.h"  // mask_secrets, mask_digest_response

using HASH = MD5Digest;                  // 16 raw bytes
using HASHHEX = std::array<char, 33>;    // 32 lowercase hex digits and a NUL

// The digest challenge and the values that complete it before each request.
// Fields hold whatever the server sent, whole.
struct digest_auth_record {
    std::string nonce;
    std::string cnonce;
    std::string username;
    std::string realm;
    std::string password;
    std::string algorithm;
    std::string nc;          // 8 lowercase hex digits
    std::string method;
    std::string qop;         // the one qop the agent answers with; empty: none
    std::string uri;
    std::optional<std::string> opaque;  // sent back only when the challenge had one
};

// The ACS challenge of the current session (session handler thread only).
extern digest_auth_record digest_auth;

// HA1 = MD5(user:realm:password), or for "md5-sess" MD5(HA1raw:nonce:cnonce).
void DigestCalcHA1(std::string_view algorithm, std::string_view user, std::string_view realm,
                   std::string_view password, std::string_view nonce, std::string_view cnonce,
                   HASHHEX& session_key);

// The request digest of RFC 2617 §3.2.2.1. hentity, H(entity-body) as 32 hex
// digits, is used with qop "auth-int" only.
void DigestCalcResponse(const HASHHEX& ha1, std::string_view nonce, std::string_view nc,
                        std::string_view cnonce, std::string_view qop, std::string_view method,
                        std::string_view uri, const HASHHEX& hentity, HASHHEX& response);

void CvtHex(const HASH& bin, HASHHEX& hex);

// out = "Authorization: Basic " + Base64(user ":" password). Returns 0.
// Nothing of it is logged.
[[nodiscard]] int get_basic_auth_info(std::string& out, std::string_view user, std::string_view password);

// out = the Authorization line for the record (no line end). Returns 0.
// qop, nc and cnonce are sent only when the record has a qop; opaque only
// when the challenge had one. With qop "auth-int" the response covers the
// MD5 of `body`, the request's entity body (empty for an empty POST).
[[nodiscard]] int get_digest_auth_info(const digest_auth_record& rec, std::string& out,
                                       std::string_view body = {});

namespace cwmp::session {

// HASHHEX as a view of its 32 digits.
inline std::string_view hex_view(const HASHHEX& h) { return {h.data(), 32}; }

// The client nonce of a new challenge: 32 lowercase hex digits, from the
// client nonce source below.
std::string make_cnonce();

// Where make_cnonce takes the client nonce from: by default the system's
// random source. Tests install their own to get known digests; nullptr
// restores the default. Set it before the session threads run.
using CnonceSource = std::string (*)();
void set_cnonce_source(CnonceSource source);

// Fills rec's challenge fields (realm, nonce, qop, algorithm, opaque) from the
// parameters of a "WWW-Authenticate: Digest" line (the text after "Digest").
// Quoted values are read whole (commas included, backslash escapes undone);
// unquoted ones run to the next comma. Of a qop list the agent keeps "auth"
// when offered, else "auth-int" when offered, else nothing. Unknown
// parameters are ignored.
void parse_digest_challenge(std::string_view params, digest_auth_record& rec);

}  // namespace cwmp::session
