/*
 * Shared helpers for the connection-request paths. They read the connection-request credentials
 * from the agent configuration, fill buffers from getrandom, compare secrets in a time that
 * depends only on length, and render IPv4 addresses. RefusalLog rate-limits the logging of refused
 * input. For each input, its owner calls begin, then refused if the input was turned away, and
 * flush to write out any remaining count.
 */
#include "connreq/support.h"

#include <cerrno>
#include <sys/random.h>

#include "base/text.h"
#include "runtime/agent_conf.h"

namespace cwmp::connreq {

std::optional<Credentials> agent_conf_credentials() {
    agent_conf_record conf{};
    if (get_agent_conf(&conf) != 0) return std::nullopt;
    Credentials c{std::string(text::view(conf.conn_req_username)),
                  std::string(text::view(conf.conn_req_password))};
    // The record is on the stack; its copy of the password does not linger.
    volatile char* p = conf.conn_req_password;
    // Writing through a volatile pointer keeps the compiler from dropping these stores to a record
    // that is about to go out of scope. Only the password field is cleared.
    for (std::size_t i = 0; i < sizeof conf.conn_req_password; ++i) p[i] = '\0';
    return c;
}

bool random_bytes(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may fill less than asked, or be interrupted. The loop continues from `done`
        // until every byte is filled.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool equal_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // OR-ing the XOR of every byte pair, with no early exit, makes the loop run for the full
    // length whatever the contents.
    for (std::size_t i = 0; i < a.size(); ++i)
        diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

std::string address_text(std::uint32_t ip, std::uint16_t port) {
    return std::to_string((ip >> 24) & 0xFF) + "." + std::to_string((ip >> 16) & 0xFF) + "." +
           std::to_string((ip >> 8) & 0xFF) + "." + std::to_string(ip & 0xFF) + ":" + std::to_string(port);
}

bool RefusalLog::begin(std::int64_t now) {
    // A full log line was already written in this second. For example, refusals at second 5, 5, 5
    // give one full line and a count of 2, and a refusal at second 6 first logs "2 more".
    if (now == logged_second_) return false;
    flush();
    return true;
}

void RefusalLog::refused(std::int64_t now, bool was_loud) {
    if (was_loud)
        logged_second_ = now;
    else
        ++unlogged_;
}

void RefusalLog::flush() {
    if (unlogged_ == 0) return;
    CPE_LOG(site_, 1, "%llu more refused %s not logged (rate limit)\n", static_cast<unsigned long long>(unlogged_),
            what_);
    unlogged_ = 0;
}

}  // namespace cwmp::connreq
