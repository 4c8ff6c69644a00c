// STUN messages of the TR-111 binding (RFC 3489 layout, big-endian): the
// Binding Request the agent sends and the responses it reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cwmp::connreq::stun {

inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingResponse = 0x0101;
inline constexpr std::uint16_t kBindingErrorResponse = 0x0111;

inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kSourceAddress = 0x0004;
inline constexpr std::uint16_t kChangedAddress = 0x0005;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kReflectedFrom = 0x000B;
// RFC 5389: the mapped address XOR-ed with the magic cookie, which newer
// servers send beside (or instead of) MAPPED-ADDRESS.
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kConnectionRequestBinding = 0xC001;
inline constexpr std::uint16_t kBindingChange = 0xC002;

// The CONNECTION-REQUEST-BINDING value, 20 bytes, the last one a blank.
inline constexpr std::string_view kConnectionRequestBindingValue = "dslforum.org/TR-111 ";

inline constexpr std::size_t kHeaderSize = 20;
inline constexpr std::size_t kIntegritySize = 24;  // attribute header and HMAC

using TransactionId = std::array<unsigned char, 16>;
using Hmac = std::array<unsigned char, 20>;

// An IPv4 transport address, host byte order.
struct Address {
    std::uint32_t ip = 0;
    std::uint16_t port = 0;
    bool operator==(const Address&) const = default;
};

// Which attributes a request carries. Kept by the client for the life of
// its thread: BINDING-CHANGE is set for good once the mapping changed,
// MESSAGE-INTEGRITY once the server asked for it.
struct RequestFlags {
    bool connection_request_binding = true;
    bool binding_change = false;
    bool username = true;
    bool message_integrity = false;
};

// The Binding Request. USERNAME needs a user name whose length is a
// multiple of 4 (else the request goes without USERNAME and
// MESSAGE-INTEGRITY), MESSAGE-INTEGRITY such a password (else without it).
std::vector<unsigned char> build_binding_request(const TransactionId& id, const RequestFlags& flags,
                                                 std::string_view username, std::string_view password);

// A parsed response.
struct Response {
    std::uint16_t type = 0;
    TransactionId id{};
    std::optional<Address> mapped;      // MAPPED-ADDRESS, else XOR-MAPPED-ADDRESS
    std::optional<Address> xor_mapped;  // XOR-MAPPED-ADDRESS, decoded
    std::optional<Address> source;
    std::optional<Address> changed;
    std::optional<Address> reflected_from;
    std::optional<Hmac> hmac;
    bool has_error_code = false;
    int error_class = 0;
    int error_number = 0;
    std::string reason;
    std::vector<std::uint16_t> unknown_attributes;
};

// Parses a Binding Response or Binding Error Response; nullopt (with the
// reason logged) for anything else or anything malformed. When a response
// carries both MAPPED-ADDRESS and XOR-MAPPED-ADDRESS, `mapped` is the first:
// servers that answer RFC 3489 requests may XOR the latter with the
// transaction ID (older drafts) instead of the magic cookie.
std::optional<Response> parse_stun_message(std::span<const unsigned char> data);

// HMAC-SHA1 of message keyed with password.
Hmac message_hmac(std::span<const unsigned char> message, std::string_view password);

}  // namespace cwmp::connreq::stun

// The value of an address attribute (8 bytes: a pad byte, family 1, port,
// IPv4 address). 0, or -1 for another length or family.
[[nodiscard]] int parse_stun_address(std::span<const unsigned char> value, cwmp::connreq::stun::Address& out);
