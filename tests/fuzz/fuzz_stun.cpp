// STUN datagrams as the client reads them: the message parser, then the
// response handling of a client whose last request had the message's
// transaction ID (so that every branch is reached). The first input byte
// also chooses the flags, user name and password of a Binding Request that
// is built and checked. Checks beyond the sanitizers: a parsed message has a
// header length that matches, integrity only as its last 24 bytes, and a
// built request is well-formed and verifies with its password.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/sys.h"
#include "connreq/stun_client.h"
#include "connreq/stun_message.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

namespace {
void check(bool ok) {
    if (!ok) __builtin_trap();
}

namespace stun = cwmp::connreq::stun;

// A 5xx answer makes the client pause; the fake clock lets no time pass.
cwmp::sys::FakeClock g_clock{1267679167};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    def_level = 0;
    cwmp::sys::set_clock(&g_clock);
    stun_conf_path = "/nonexistent/stun.conf";  // the handling reads it; absent here
    const std::span<const unsigned char> msg(data, size);

    if (const auto r = stun::parse_stun_message(msg)) {
        check(size >= stun::kHeaderSize && cwmp::be::get_u16(msg.subspan(2, 2)) == size - stun::kHeaderSize);
        check(r->type == stun::kBindingResponse || r->type == stun::kBindingErrorResponse);
        if (r->hmac) check(std::equal(r->hmac->begin(), r->hmac->end(), msg.end() - 20));
        for (const bool integrity : {false, true}) {
            cwmp::connreq::StunFlow flow;
            flow.last_id = r->id;
            flow.local = {0x7f000001, 50001};
            flow.flags.message_integrity = integrity;
            const int result = cwmp::connreq::handle_stun_response(flow, *r, msg);
            check(result >= -1 && result <= 1);
        }
    }

    if (size > 0) {
        const std::uint8_t sel = data[0];
        const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
        const std::size_t split = rest.empty() ? 0 : sel % (rest.size() + 1);
        const std::string_view username = rest.substr(0, std::min<std::size_t>(split, 255));
        const std::string_view password = rest.substr(split).substr(0, 255);
        stun::RequestFlags flags{(sel & 1) != 0, (sel & 2) != 0, (sel & 4) != 0, (sel & 8) != 0};
        stun::TransactionId id{};
        const auto req = stun::build_binding_request(id, flags, username, password);
        // What the request must hold, worked out from the rules alone.
        const bool with_username = flags.username && username.size() % 4 == 0;
        const bool with_integrity =
            flags.message_integrity && !(flags.username && !with_username) && password.size() % 4 == 0;
        const std::size_t expected = stun::kHeaderSize + (flags.connection_request_binding ? 24 : 0) +
                                     (flags.binding_change ? 4 : 0) + (with_username ? 4 + username.size() : 0) +
                                     (with_integrity ? stun::kIntegritySize : 0);
        check(req.size() == expected);
        check(cwmp::be::get_u16(std::span(req).subspan(2, 2)) == req.size() - stun::kHeaderSize);
        if (with_integrity) {
            check(cwmp::be::get_u16(std::span(req).subspan(req.size() - 24, 2)) == stun::kMessageIntegrity);
            const auto h = stun::message_hmac(std::span(req).first(req.size() - 24), password);
            check(std::equal(h.begin(), h.end(), req.end() - 20));
        }
    }
    return 0;
}
