/*
 * Builds STUN Binding Requests and parses Binding Responses and Binding Error Responses. A message
 * is a header (type, length, transaction id) followed by type-length-value attributes.
 * parse_stun_message checks the header and the length field; walk_attributes then walks the body
 * and hands each attribute to a reader chosen by message type, which fills a stun::Response.
 * Address attributes are decoded by parse_stun_address. message_hmac computes MESSAGE-INTEGRITY
 * for outgoing requests, while the parser only stores the received value for the caller to
 * compare.
 */
#include "connreq/stun_message.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/sha1.h"
#include "runtime/logger.h"

namespace {

constexpr cwmp::LogSite kLog{13, "stun_client.c"};

namespace stun = cwmp::connreq::stun;

// High byte first: 0x1234 is appended as 0x12, 0x34.
void append_u16(std::vector<unsigned char>& out, std::uint16_t v) {
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

// Writes the type, the length and then the value; no padding is added, so the value's own size
// decides alignment.
void append_attribute(std::vector<unsigned char>& out, std::uint16_t type, std::span<const unsigned char> value) {
    append_u16(out, type);
    append_u16(out, static_cast<std::uint16_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// The length field, at bytes 2 and 3, counts attribute bytes only, never the header.
void set_length(std::vector<unsigned char>& msg, std::size_t attribute_bytes) {
    cwmp::be::put_u16(std::span(msg).subspan(2, 2), static_cast<std::uint16_t>(attribute_bytes));
}

// These five types share the 8-byte layout read by parse_stun_address.
bool is_address_attribute(std::uint16_t t) {
    return t == stun::kMappedAddress || t == stun::kSourceAddress || t == stun::kChangedAddress ||
           t == stun::kReflectedFrom || t == stun::kXorMappedAddress;
}

// One attribute of a message body: its type and value.
struct Attribute {
    std::uint16_t type;
    std::span<const unsigned char> value;
    // True when the attribute ends exactly at the end of the message; this is how
    // MESSAGE-INTEGRITY is held to the last place.
    bool last;
};

// Walks the attributes after the header; f returns false to stop with an
// error. Lengths must be nonzero multiples of 4 within the message.
template <class F>
bool walk_attributes(std::span<const unsigned char> data, F&& f) {
    // parse_stun_message has already checked the header size and the length field, so pos starts
    // within the data.
    std::size_t pos = stun::kHeaderSize;
    while (pos < data.size()) {
        // Four bytes are needed for the type and the length before any value.
        if (data.size() - pos < 4) {
            CPE_LOG(kLog, 1, "Body length is small for attr\n");
            return false;
        }
        const std::uint16_t type = cwmp::be::get_u16(data.subspan(pos, 2));
        const std::uint16_t len = cwmp::be::get_u16(data.subspan(pos + 2, 2));
        pos += 4;
        // A zero length is refused, as is any length that is not a multiple of 4, such as 6.
        if (len == 0 || len % 4 != 0) {
            CPE_LOG(kLog, 1, "attr val length not module 4 or is NULL\n");
            return false;
        }
        // Compared against the remaining bytes rather than pos + len, which keeps the test free of
        // overflow.
        if (len > data.size() - pos) {
            CPE_LOG(kLog, 1, "Body length is small for attr\n");
            return false;
        }
        const Attribute a{type, data.subspan(pos, len), pos + len == data.size()};
        pos += len;
        // The first false from f stops the walk, and the whole message is refused.
        if (!f(a)) return false;
    }
    return true;
}

bool read_binding_response(std::span<const unsigned char> data, stun::Response& r) {
    return walk_attributes(data, [&](const Attribute& a) {
        // A wrong size or a family other than 1 refuses the whole message, not just this
        // attribute.
        if (is_address_attribute(a.type)) {
            stun::Address addr;
            if (parse_stun_address(a.value, addr) != 0) {
                CPE_LOG(kLog, 1, "Can't support which family is not IPV4\n");
                return false;
            }
            switch (a.type) {
            case stun::kMappedAddress: r.mapped = addr; break;
            case stun::kXorMappedAddress:
                // The port is XORed with the high 16 bits of the cookie and the address with the
                // whole cookie; both values were already read in host order.
                addr.port = static_cast<std::uint16_t>(addr.port ^ (stun::kMagicCookie >> 16));
                addr.ip ^= stun::kMagicCookie;
                r.xor_mapped = addr;
                break;
            case stun::kSourceAddress: r.source = addr; break;
            case stun::kChangedAddress: r.changed = addr; break;
            // REFLECTED-FROM is the only address type left here.
            default: r.reflected_from = addr; break;
            }
            return true;
        }
        if (a.type == stun::kMessageIntegrity) {
            // Only a 20-byte value in last place is kept, because the HMAC covers only the bytes
            // before it.
            if (a.value.size() != 20 || !a.last) {
                CPE_LOG(kLog, 1, "MESSAGE-INTEGRITY is not the last attribute or has a wrong length\n");
                return false;
            }
            stun::Hmac h{};
            std::copy(a.value.begin(), a.value.end(), h.begin());
            r.hmac = h;
            return true;
        }
        // Types from 0x8000 up are skipped; any other unknown type refuses the message.
        if (a.type >= 0x8000) return true;  // optional attributes are skipped
        CPE_LOG(kLog, 1, "     Unknow attr!\n");
        return false;
    });
}

bool read_binding_error_response(std::span<const unsigned char> data, stun::Response& r) {
    return walk_attributes(data, [&](const Attribute& a) {
        if (a.type == stun::kErrorCode) {
            // Layout: two zero bytes, the class in the low 3 bits of byte 2, the number in byte 3,
            // then a reason of at most 255 bytes; 00 00 04 01 gives class 4 and number 1.
            if (a.value.size() < 4 || a.value[0] != 0 || a.value[1] != 0 || a.value.size() - 4 > 255) {
                CPE_LOG(kLog, 1, "ERROR-CODE attribute is malformed\n");
                return false;
            }
            r.has_error_code = true;
            r.error_class = a.value[2] & 0x07;
            r.error_number = a.value[3];
            r.reason.assign(reinterpret_cast<const char*>(a.value.data()) + 4, a.value.size() - 4);
            return true;
        }
        if (a.type == stun::kUnknownAttributes) {
            // 40 bytes hold up to 20 two-byte types; since the walk only allows lengths that are
            // multiples of 4, the pairs cover every byte.
            if (a.value.size() > 40) {
                CPE_LOG(kLog, 1, "UNKNOWN-ATTRIBUTES attribute is too long\n");
                return false;
            }
            for (std::size_t i = 0; i + 1 < a.value.size(); i += 2)
                r.unknown_attributes.push_back(cwmp::be::get_u16(a.value.subspan(i, 2)));
            return true;
        }
        if (a.type >= 0x8000) return true;
        CPE_LOG(kLog, 1, "unknow attr\n");
        return false;
    });
}

}  // namespace

int parse_stun_address(std::span<const unsigned char> value, stun::Address& out) {
    // Byte 1 is the family and must be 1; the port is in bytes 2–3 and the address in bytes 4–7,
    // big-endian. Byte 0 is not read.
    if (value.size() != 8 || value[1] != 1) return -1;
    out.port = cwmp::be::get_u16(value.subspan(2, 2));
    out.ip = cwmp::be::get_u32(value.subspan(4, 4));
    return 0;
}

namespace cwmp::connreq::stun {

// The password bytes are the key as they stand; the result is a 20-byte HMAC-SHA1.
Hmac message_hmac(std::span<const unsigned char> message, std::string_view password) {
    return crypto::hmac_sha1(crypto::as_bytes(password), message);
}

std::vector<unsigned char> build_binding_request(const TransactionId& id, const RequestFlags& flags,
                                                 std::string_view username, std::string_view password) {
    std::vector<unsigned char> msg;
    msg.reserve(kHeaderSize + 24 + 4 + username.size() + kIntegritySize + 4);
    append_u16(msg, kBindingRequest);
    // Placeholder length; set_length fills it once the attributes are known.
    append_u16(msg, 0);
    msg.insert(msg.end(), id.begin(), id.end());

    // Attributes go in this order: CONNECTION-REQUEST-BINDING, BINDING-CHANGE (an empty value),
    // USERNAME, and MESSAGE-INTEGRITY last.
    if (flags.connection_request_binding)
        append_attribute(msg, kConnectionRequestBinding, crypto::as_bytes(kConnectionRequestBindingValue));
    if (flags.binding_change) append_attribute(msg, kBindingChange, {});

    bool with_username = flags.username;
    bool with_integrity = flags.message_integrity;
    // A username whose length is not a multiple of 4 drops both USERNAME and MESSAGE-INTEGRITY: a
    // 6-character name sends neither, an 8-character one is sent. A bad password length drops only
    // the integrity attribute.
    if (with_username && username.size() % 4 != 0) {
        CPE_LOG(kLog, 1, "User name is not the module 4\n");
        with_username = false;
        with_integrity = false;
    }
    if (with_username) append_attribute(msg, kUsername, crypto::as_bytes(username));
    if (with_integrity && password.size() % 4 != 0) {
        CPE_LOG(kLog, 1, "Password is not the moudle 4\n");
        with_integrity = false;
    }
    if (with_integrity) {
        // The length already counts the integrity attribute; the HMAC covers
        // everything before it.
        set_length(msg, msg.size() - kHeaderSize + kIntegritySize);
        // With only an 8-byte USERNAME, the body before integrity is 12 bytes: the header is given
        // 12 + kIntegritySize, and the HMAC is taken over the header plus those 12 bytes.
        const Hmac h = message_hmac(msg, password);
        append_attribute(msg, kMessageIntegrity, h);
    }
    // When integrity was added this writes the same value again; otherwise it sets the length for
    // the first time.
    set_length(msg, msg.size() - kHeaderSize);
    return msg;
}

std::optional<Response> parse_stun_message(std::span<const unsigned char> data) {
    if (data.size() < kHeaderSize) {
        CPE_LOG(kLog, 1, "Message too small for header\n");
        return std::nullopt;
    }
    Response r;
    r.type = be::get_u16(data.subspan(0, 2));
    const std::uint16_t len = be::get_u16(data.subspan(2, 2));
    // The length must equal exactly the bytes after the header; both trailing bytes and a
    // truncated body are refused.
    if (len != data.size() - kHeaderSize) {
        CPE_LOG(kLog, 1, "Message length is invalied\n");
        return std::nullopt;
    }
    // The transaction id follows the type and length fields; its size is that of Response::id.
    std::copy_n(data.begin() + 4, r.id.size(), r.id.begin());
    switch (r.type) {
    case kBindingResponse:
        if (!read_binding_response(data, r)) return std::nullopt;
        // A MAPPED-ADDRESS is preferred, and XOR-MAPPED-ADDRESS fills in only when there is none;
        // if both are missing, mapped stays empty.
        if (!r.mapped) r.mapped = r.xor_mapped;
        return r;
    case kBindingErrorResponse:
        if (!read_binding_error_response(data, r)) return std::nullopt;
        return r;
    default:
        // Binding Requests and every other type are refused.
        CPE_LOG(kLog, 1, "msg type doesn't suport!\n");
        return std::nullopt;
    }
}

}  // namespace cwmp::connreq::stun
