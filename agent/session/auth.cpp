/*
 * Builds the Authorization line a request sends to the ACS, either Basic from a user and password
 * or Digest from a digest_auth_record. parse_digest_challenge fills the record's challenge fields
 * from the server's parameters. get_digest_auth_info then derives HA1 with DigestCalcHA1, hashes
 * the body when qop is auth-int, gets the response from DigestCalcResponse and writes every
 * parameter, quoting each value. The record's cnonce and nc are only read here; make_cnonce
 * produces a cnonce from the installed source or the system random device. The only shared state
 * is the process-wide digest_auth record and the atomic cnonce source.
 */
#include "base/auth_params.h"
#include "base/text.h"
#include "session/auth.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "base/base64.h"
#include "base/sha1.h"
#include "runtime/logger.h"

digest_auth_record digest_auth;

namespace {

using cwmp::text::iequals;

constexpr cwmp::LogSite kLog{1, "auth.c"};

// nullptr means make_cnonce uses the random device. The pointer is atomic so that
// set_cnonce_source storing it and make_cnonce loading it never race.
std::atomic<cwmp::session::CnonceSource> cnonce_source{nullptr};


bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A value inside double quotes: quote and backslash escaped, line breaks
// dropped so that nothing can end the header line early.
std::string quoted(std::string_view v) {
    std::string out;
    out.reserve(v.size() + 2);
    out.push_back('"');
    for (char c : v) {
        // For example, a"b becomes "a\"b", and a\r\nb becomes "ab".
        if (c == '\r' || c == '\n') continue;
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Picks the qop the agent answers with from the challenge's list.
std::string choose_qop(std::string_view list) {
    // For the list "auth-int, auth" both flags are set, and the result is "auth".
    bool auth = false, auth_int = false;
    while (!list.empty()) {
        const auto comma = list.find(',');
        const std::string_view tok = trim(list.substr(0, comma));
        if (iequals(tok, "auth")) auth = true;
        if (iequals(tok, "auth-int")) auth_int = true;
        // The last token has no comma after it, so the loop stops here instead of cutting the view
        // again.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    // auth is preferred whatever its position in the list. A list naming neither value gives an
    // empty qop, and then no qop, nc or cnonce is sent.
    if (auth) return "auth";
    if (auth_int) return "auth-int";
    return {};
}

}  // namespace

void CvtHex(const HASH& bin, HASHHEX& hex) {
    const std::string s = cwmp::crypto::to_hex(bin);
    // The 16 digest bytes give 32 hex digits. The closing NUL also lets hex serve as a C string.
    for (std::size_t i = 0; i < 32; ++i) hex[i] = s[i];
    hex[32] = '\0';
}

void DigestCalcHA1(std::string_view algorithm, std::string_view user, std::string_view realm,
                   std::string_view password, std::string_view nonce, std::string_view cnonce,
                   HASHHEX& session_key) {
    MD5_CTX ctx;
    MD5Init(ctx);
    MD5Update(ctx, user);
    MD5Update(ctx, ":");
    MD5Update(ctx, realm);
    MD5Update(ctx, ":");
    MD5Update(ctx, password);
    HASH ha1;
    MD5Final(ha1, ctx);
    // For md5-sess the second pass hashes the raw 16 bytes of the first HA1, not its hex form.
    if (iequals(algorithm, "md5-sess")) {
        MD5Init(ctx);
        MD5Update(ctx, std::span<const unsigned char>(ha1));
        MD5Update(ctx, ":");
        MD5Update(ctx, nonce);
        MD5Update(ctx, ":");
        MD5Update(ctx, cnonce);
        MD5Final(ha1, ctx);
    }
    CvtHex(ha1, session_key);
}

void DigestCalcResponse(const HASHHEX& ha1, std::string_view nonce, std::string_view nc,
                        std::string_view cnonce, std::string_view qop, std::string_view method,
                        std::string_view uri, const HASHHEX& hentity, HASHHEX& response) {
    MD5_CTX ctx;
    MD5Init(ctx);
    MD5Update(ctx, method);
    MD5Update(ctx, ":");
    MD5Update(ctx, uri);
    // For auth-int, HA2 also covers the 32 hex digits of H(entity-body).
    if (iequals(qop, "auth-int")) {
        MD5Update(ctx, ":");
        MD5Update(ctx, std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(hentity.data()), 32));
    }
    HASH ha2;
    MD5Final(ha2, ctx);
    HASHHEX ha2_hex;
    CvtHex(ha2, ha2_hex);

    MD5Init(ctx);
    MD5Update(ctx, cwmp::session::hex_view(ha1));
    MD5Update(ctx, ":");
    MD5Update(ctx, nonce);
    MD5Update(ctx, ":");
    // Without a qop the response is MD5(HA1:nonce:HA2). With one, nc, cnonce and qop go between
    // the nonce and HA2, each followed by a colon.
    if (!qop.empty()) {
        MD5Update(ctx, nc);
        MD5Update(ctx, ":");
        MD5Update(ctx, cnonce);
        MD5Update(ctx, ":");
        MD5Update(ctx, qop);
        MD5Update(ctx, ":");
    }
    MD5Update(ctx, cwmp::session::hex_view(ha2_hex));
    HASH resp;
    MD5Final(resp, ctx);
    CvtHex(resp, response);
}

int get_basic_auth_info(std::string& out, std::string_view user, std::string_view password) {
    std::string cred;
    cred.reserve(user.size() + 1 + password.size());
    cred.append(user).append(":").append(password);
    out = "Authorization: Basic ";
    out += cwmp::crypto::base64_encode(cred);
    // The plain credentials do not outlive this call.
    std::fill(cred.begin(), cred.end(), '\0');
    return 0;
}

int get_digest_auth_info(const digest_auth_record& rec, std::string& out, std::string_view body) {
    HASHHEX ha1{};
    DigestCalcHA1(rec.algorithm, rec.username, rec.realm, rec.password, rec.nonce, rec.cnonce, ha1);
    HASHHEX entity{};
    // For any other qop, entity stays zeroed, and DigestCalcResponse does not read it.
    if (iequals(rec.qop, "auth-int")) {
        MD5_CTX ctx;
        MD5Init(ctx);
        MD5Update(ctx, body);
        HASH h;
        MD5Final(h, ctx);
        CvtHex(h, entity);
    }
    HASHHEX response{};
    DigestCalcResponse(ha1, rec.nonce, rec.nc, rec.cnonce, rec.qop, rec.method, rec.uri, entity, response);

    out = "Authorization: Digest username=";
    out.append(quoted(rec.username)).append(", realm=").append(quoted(rec.realm));
    if (!rec.qop.empty()) out.append(", qop=").append(quoted(rec.qop));
    out.append(", algorithm=").append(quoted(rec.algorithm));
    out.append(", uri=").append(quoted(rec.uri));
    out.append(", nonce=").append(quoted(rec.nonce));
    if (!rec.qop.empty()) {
        // nc is sent unquoted, as its 8 hex digits.
        out.append(", nc=").append(rec.nc);
        out.append(", cnonce=").append(quoted(rec.cnonce));
    }
    out.append(", response=\"").append(cwmp::session::hex_view(response)).append("\"");
    if (rec.opaque) out.append(", opaque=").append(quoted(*rec.opaque));

    // Only the masked line is logged, and it is built only when level 4 logging is enabled.
    if (kLog.enabled(4)) {
        const std::string masked = cwmp::session::mask_digest_response(out);
        CPE_LOG(kLog, 4, "The digest response string is %s\n", masked.c_str());
    }
    return 0;
}

namespace cwmp::session {

void set_cnonce_source(CnonceSource source) { cnonce_source = source; }

std::string make_cnonce() {
    if (const auto source = cnonce_source.load()) return source();
    std::random_device rd;
    std::array<unsigned char, 16> b{};
    // Each of the four draws fills four bytes, low byte first, and the 16 bytes give 32 hex
    // digits.
    for (std::size_t i = 0; i < b.size(); i += 4) {
        const unsigned v = rd();
        for (std::size_t j = 0; j < 4; ++j) b[i + j] = static_cast<unsigned char>(v >> (8 * j));
    }
    return cwmp::crypto::to_hex(b);
}

void parse_digest_challenge(std::string_view p, digest_auth_record& rec) {
    // A parameter missing from the challenge leaves its field unchanged. The first five names are
    // matched without regard to case.
    for (const cwmp::http::AuthParam& param : cwmp::http::read_auth_params(p)) {
        const std::string_view name = param.name;
        const std::string& value = param.value;
        if (iequals(name, "realm")) rec.realm = value;
        else if (iequals(name, "nonce")) rec.nonce = value;
        else if (iequals(name, "qop")) rec.qop = choose_qop(value);
        else if (iequals(name, "algorithm")) rec.algorithm = value;
        else if (iequals(name, "opaque")) rec.opaque = value;
    }
}

}  // namespace cwmp::session
