/*
 * Builds the outgoing SOAP document in the global tree xmlroot and holds the CWMP header state its
 * envelopes carry. gen_xml_header must run first, because gen_soap_frame hangs the envelope below
 * xmlroot. It then adds the optional header, the body and the method element, and each step
 * returns nullptr on failure so the chain stops at the first one. The header ID and the declared
 * CWMP version are globals read at build time, so they must be set before the frame is built. The
 * two time functions convert between seconds since the epoch and xsd:dateTime text without a zone.
 */
#include "rpc/soapgen.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "base/text.h"
#include "runtime/logger.h"

cwmp::xml::Tree xmlroot;
std::uint16_t have_soap_head = 0;
// One byte more than kHeaderIdMax, so a 256-byte ID still ends in a terminator.
char header_id_val[257] = {};

namespace {

constexpr cwmp::LogSite kLog{8, "soapgen.c"};

constexpr const char* kEnvNs = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kEncNs = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr const char* kXsiNs = "http://www.w3.org/2001/XMLSchema-instance";
constexpr const char* kXsdNs = "http://www.w3.org/2001/XMLSchema";
constexpr std::string_view kCwmpNsPrefix = "urn:dslforum-org:cwmp-1-";

// Handler thread.
int g_cwmp_version = 0;

}  // namespace

cwmp::xml::Node* gen_xml_header() {
    // Assigning replaces any previous document, so an envelope built earlier and not yet sent is
    // dropped here.
    xmlroot = cwmp::xml::new_declaration("1.0", "UTF-8");
    if (!xmlroot) {
        CPE_LOG(kLog, 1, "gen xml header failed\n");
        return nullptr;
    }
    return xmlroot.get();
}

cwmp::xml::Node* gen_env(cwmp::xml::Node* parent) {
    // Without a parent the element would belong to nobody.
    cwmp::xml::Node* env =
        parent != nullptr ? cwmp::xml::new_element(parent, "SOAP-ENV:Envelope") : nullptr;
    if (env == nullptr) {
        CPE_LOG(kLog, 1, "gen xml envenvelope failed");
        return nullptr;
    }
    cwmp::xml::set_attr(env, "xmlns:SOAP-ENV", kEnvNs);
    cwmp::xml::set_attr(env, "xmlns:SOAP-ENC", kEncNs);
    cwmp::xml::set_attr(env, "xmlns:xsi", kXsiNs);
    cwmp::xml::set_attr(env, "xmlns:xsd", kXsdNs);
    // The version is read at this point: changing it later does not alter envelopes already built.
    cwmp::xml::set_attr(env, "xmlns:cwmp", cwmp::rpc::cwmp_namespace_of(g_cwmp_version));
    return env;
}

cwmp::xml::Node* gen_soap_header(cwmp::xml::Node* envelope) {
    // Returns the envelope rather than nullptr, so gen_soap_frame, which only tests for nullptr,
    // treats a header-less envelope as success.
    if (have_soap_head == 0) return envelope;
    cwmp::xml::Node* header =
        envelope != nullptr ? cwmp::xml::new_element(envelope, "SOAP-ENV:Header") : nullptr;
    if (header == nullptr) {
        CPE_LOG(kLog, 1, "Gen soap header failed\n");
        return nullptr;
    }
    cwmp::xml::Node* id = cwmp::xml::new_element(header, "cwmp:ID");
    if (id == nullptr) {
        CPE_LOG(kLog, 1, "Gen ID node failed\n");
        return nullptr;
    }
    cwmp::xml::set_attr(id, "SOAP-ENV:mustUnderstand", "1");
    const std::string_view value = cwmp::rpc::header_id();
    // An empty ID leaves cwmp:ID without text instead of failing.
    if (!value.empty() && cwmp::xml::add_text(id, value) == nullptr) {
        CPE_LOG(kLog, 1, "Gen ID value failed\n");
        return nullptr;
    }
    return header;
}

cwmp::xml::Node* gen_soap_body(cwmp::xml::Node* envelope) {
    cwmp::xml::Node* body =
        envelope != nullptr ? cwmp::xml::new_element(envelope, "SOAP-ENV:Body") : nullptr;
    if (body == nullptr) {
        CPE_LOG(kLog, 1, "Gen soap body node failed\n");
        return nullptr;
    }
    cwmp::xml::set_attr(body, "SOAP-ENV:encodingStyle", kEncNs);
    return body;
}

cwmp::xml::Node* gen_method_name(std::string_view method_name, cwmp::xml::Node* body) {
    std::string name = "cwmp:";
    // The name is cut before the prefix is added, so the element name is at most 5 + 66 bytes.
    name += cwmp::rpc::cut_utf8(method_name, cwmp::rpc::kMethodNameMax);
    cwmp::xml::Node* method =
        body != nullptr ? cwmp::xml::new_element(body, name.c_str()) : nullptr;
    if (method == nullptr) {
        CPE_LOG(kLog, 1, "gen method name node failed\n");
        return nullptr;
    }
    return method;
}

cwmp::xml::Node* gen_soap_frame(std::string_view method_name) {
    // Needs the declaration from gen_xml_header; with no declaration in xmlroot, gen_env gets no
    // parent and the frame fails.
    cwmp::xml::Node* env = gen_env(xmlroot.get());
    if (env == nullptr) return nullptr;
    if (gen_soap_header(env) == nullptr) return nullptr;
    cwmp::xml::Node* body = gen_soap_body(env);
    if (body == nullptr) return nullptr;
    return gen_method_name(method_name, body);
}

int format_time(std::int64_t seconds, std::span<char> out) {
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    char buf[cwmp::rpc::kTimeTextSize];
    std::size_t n = 0;
    if (gmtime_r(&t, &tm) != nullptr) n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%T", &tm);
    // out must hold the text plus a terminator, so the 19 characters of 1970-01-01T00:00:00 need
    // at least 20 bytes; a failing gmtime_r or strftime leaves n at 0.
    if (n == 0 || out.size() <= n) {
        CPE_LOG(kLog, 1, "Don't copy any string to buffer\n");
        return -1;
    }
    cwmp::text::copy(out, std::string_view(buf, n));
    return 0;
}

std::int64_t strtimetosec(std::string_view text) {
    // Only the text before any NUL is parsed, and strptime stops after the seconds, so a trailing
    // Z or fraction is ignored.
    const std::string s(text.substr(0, text.find('\0')));
    std::tm tm{};
    if (strptime(s.c_str(), "%Y-%m-%dT%T", &tm) == nullptr) {
        CPE_LOG(kLog, 1, "strptime error\n");
        return -1;
    }
    // Day number with March as the first month, so that the leap day comes
    // last. The parsed fields are small: 64 bits cannot overflow.
    std::int64_t year = tm.tm_year + 1900;
    std::int64_t month = tm.tm_mon + 1 - 2;
    if (month <= 0) {
        month += 12;
        year -= 1;
    }
    // Worked case 1970-01-01T00:00:00: month -1 becomes 11 and the year becomes 1969, so 477 + 336
    // + 1 + 718685 - 719499 gives 0 days; 1970-01-02T00:00:01 gives 86401.
    const std::int64_t days = year / 4 - year / 100 + year / 400 + 367 * month / 12 + tm.tm_mday +
                              365 * year - 719499;
    const std::int64_t secs = ((days * 24 + tm.tm_hour) * 60 + tm.tm_min) * 60 + tm.tm_sec;
    return secs;
}

namespace cwmp::rpc {

std::string cwmp_namespace_of(int minor) {
    // Clamped, so 7 gives the -1-4 namespace and -3 gives the -1-0 one.
    return std::string(kCwmpNsPrefix) + std::to_string(std::clamp(minor, 0, kMaxCwmpVersion));
}

int cwmp_version_of(std::string_view ns) {
    // Exactly one digit must follow the prefix: ...-1-2 gives 2, while ...-1-10 and ...-1-5 give
    // -1.
    if (!ns.starts_with(kCwmpNsPrefix) || ns.size() != kCwmpNsPrefix.size() + 1) return -1;
    const char d = ns.back();
    if (d < '0' || d > '0' + kMaxCwmpVersion) return -1;
    return d - '0';
}

void set_cwmp_version(int minor) { g_cwmp_version = std::clamp(minor, 0, kMaxCwmpVersion); }
int cwmp_version() { return g_cwmp_version; }

void set_header_id(std::string_view id) {
    // cut_utf8 keeps the copy within 256 bytes, which leaves the last byte of header_id_val for
    // the terminator.
    cwmp::text::copy(header_id_val, cut_utf8(id, kHeaderIdMax));
}

std::string_view cut_utf8(std::string_view s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0U) == 0x80U) --n;
    return s.substr(0, n);
}

std::string_view header_id() { return cwmp::text::view(header_id_val); }

std::optional<std::string> serialise_xmlroot() {
    if (!xmlroot) return std::nullopt;
    return cwmp::xml::to_wire(xmlroot.get());
}

bool xmlroot_has_envelope() {
    if (!xmlroot) return false;
    return cwmp::xml::find_element(xmlroot.get(), xmlroot.get(), "SOAP-ENV:Envelope", nullptr,
                                   nullptr, true) != nullptr;
}

void drop_xmlroot() { xmlroot.reset(); }

std::optional<std::string> time_text(std::int64_t seconds) {
    char buf[kTimeTextSize];
    if (format_time(seconds, buf) != 0) return std::nullopt;
    return std::string(cwmp::text::view(buf));
}

void set_array_type(cwmp::xml::Node* element, std::string_view item_type, std::size_t count) {
    cwmp::xml::set_attr(element, "xsi:type", "SOAP-ENC:Array");
    std::string type(item_type);
    type += '[';
    type += std::to_string(count);
    type += ']';
    // With item type cwmp:ParameterValueStruct and count 3, the attribute reads
    // cwmp:ParameterValueStruct[3].
    cwmp::xml::set_attr(element, "SOAP-ENC:arrayType", type);
}

}  // namespace cwmp::rpc
