// SOAP envelopes sent to the ACS: the outgoing document, the CWMP header
// state, the envelope builders and the two xsd:dateTime conversions.
//
// Builders return the element the caller goes on filling, or nullptr when
// Mini-XML could not allocate (the failure is logged; the caller gives up its
// answer). Everything hangs below the declaration root `xmlroot`; the session
// handler serialises that document and then drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/xml.h"

// The outgoing document of the current exchange: a declaration element "?xml"
// (version, encoding) with the envelope(s) below it. Empty between exchanges.
// Handler thread.
extern cwmp::xml::Tree xmlroot;

// CWMP header of the envelopes built from now on. With have_soap_head 0 no
// SOAP-ENV:Header is written; otherwise its cwmp:ID carries header_id_val
// (the ACS's ID for a response, "inform" or "transfercomplete" for our own
// requests), at most 256 characters. Handler thread.
extern std::uint16_t have_soap_head;
extern char header_id_val[257];

// New declaration root in xmlroot (dropping any previous document); returns it.
[[nodiscard]] cwmp::xml::Node* gen_xml_header();
// SOAP-ENV:Envelope with its five namespace declarations, below parent.
[[nodiscard]] cwmp::xml::Node* gen_env(cwmp::xml::Node* parent);
// SOAP-ENV:Header with cwmp:ID when have_soap_head is set (returns the
// header); otherwise adds nothing and returns the envelope.
[[nodiscard]] cwmp::xml::Node* gen_soap_header(cwmp::xml::Node* envelope);
// SOAP-ENV:Body with the SOAP encoding style.
[[nodiscard]] cwmp::xml::Node* gen_soap_body(cwmp::xml::Node* envelope);
// "cwmp:" + method name (the name cut to 66 characters), below body.
[[nodiscard]] cwmp::xml::Node* gen_method_name(std::string_view method_name,
                                               cwmp::xml::Node* body);
// Envelope, header, body and method element below xmlroot; returns the
// method element for the caller's arguments.
[[nodiscard]] cwmp::xml::Node* gen_soap_frame(std::string_view method_name);

// Seconds since 1970-01-01 UTC as "YYYY-MM-DDTHH:MM:SS" into out (at least
// 20 bytes); 0, or -1 when nothing could be written.
[[nodiscard]] int format_time(std::int64_t seconds, std::span<char> out);
// The inverse for a text starting with that pattern (anything after the
// seconds is ignored, the text is taken as UTC); -1 when it does not parse.
// 64 bits: times past 2038 keep their value.
[[nodiscard]] std::int64_t strtimetosec(std::string_view text);

namespace cwmp::rpc {

// The CWMP versions the agent reads and writes: namespaces
// "urn:dslforum-org:cwmp-1-0" to "urn:dslforum-org:cwmp-1-4".
inline constexpr int kMaxCwmpVersion = 4;
// The namespace of version 1.n, n in 0..kMaxCwmpVersion.
std::string cwmp_namespace_of(int minor);
// The version of a namespace, or -1 when it is none of those.
int cwmp_version_of(std::string_view ns);
// The version the envelopes built from now on declare (xmlns:cwmp): 0 at
// the start of every session (the Inform), then that of the ACS's last
// message. Handler thread.
void set_cwmp_version(int minor);
int cwmp_version();

inline constexpr std::size_t kHeaderIdMax = 256;
inline constexpr std::size_t kMethodNameMax = 66;
inline constexpr std::size_t kTimeTextSize = 20;

// header_id_val = id, cut to 256 characters (never inside a UTF-8 sequence).
void set_header_id(std::string_view id);
std::string_view header_id();

// The wire form of xmlroot (declaration, line feed, envelope without white
// space between elements, final line feed); nullopt without a document or
// when serialisation failed.
std::optional<std::string> serialise_xmlroot();
// True when xmlroot holds a SOAP-ENV:Envelope (an exchange with nothing to
// answer leaves only the declaration).
bool xmlroot_has_envelope();
// Deletes the outgoing document.
void drop_xmlroot();

// The first max bytes of s, shortened further so that no UTF-8 sequence is
// split (a value cut to a field stays well-formed text on the wire).
std::string_view cut_utf8(std::string_view s, std::size_t max);

// format_time as a string; nullopt when it fails.
std::optional<std::string> time_text(std::int64_t seconds);

// Array attributes: xsi:type="SOAP-ENC:Array", then
// SOAP-ENC:arrayType="<item_type>[<count>]".
void set_array_type(cwmp::xml::Node* element, std::string_view item_type, std::size_t count);

}  // namespace cwmp::rpc
