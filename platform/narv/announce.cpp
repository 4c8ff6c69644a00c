#include "announce.h"

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "core.h"

namespace cwmp::narv {
namespace {

// The agent's queue: its key is made from the configuration directory's
// param.xml with the project identifier 255; a message is a type and a
// NUL-terminated text of at most 256 bytes.
constexpr int kProjectId = 255;
constexpr std::size_t kText = 256;

struct QueueMessage {
    long mtype;
    char mtext[kText];
};

constexpr long long kUnknownTime = 978307200;  // 2001-01-01T00:00:00

bool digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<long long> reference_seconds(std::string_view t) {
    int y, mo, d, h, mi, s;
    if (!digits(t, 0, 4, y) || t.size() < 19 || t[4] != '-' || !digits(t, 5, 2, mo) || t[7] != '-' ||
        !digits(t, 8, 2, d) || t[10] != 'T' || !digits(t, 11, 2, h) || t[13] != ':' || !digits(t, 14, 2, mi) ||
        t[16] != ':' || !digits(t, 17, 2, s))
        return std::nullopt;
    if (y < 1970) return kUnknownTime;
    return ((days_from_civil(y, mo, d) * 24 + h) * 60 + mi) * 60 + s;
}

std::optional<std::string> announcement(const ParamSpec& spec, std::string_view value) {
    const std::string_view f = spec.func;
    if (f == "igd_ms_PeriodicInformInterval") return "5 " + std::string(value);
    if (f == "igd_ms_PeriodicInformEnable") return "8 " + std::string(value);
    if (f == "igd_ms_PeriodicInformTime") {
        const auto secs = reference_seconds(value);
        if (!secs) return std::nullopt;
        return "9 " + std::to_string(*secs);
    }
    // A new ACS is a new bootstrap.
    if (f == "igd_ms_URL") return std::string("1");
    if (f == "igd_ms_Username" || f == "igd_ms_Password" || f == "igd_ms_ConnectionRequestUsername" ||
        f == "igd_ms_ConnectionRequestPassword")
        return "2 " + std::string(spec.key);
    return std::nullopt;
}

void announce_change(const ParamSpec& spec, std::string_view value) {
    const std::optional<std::string> text = announcement(spec, value);
    if (!text) return;
    int result = -1;
    if (const auto dir = agent_conf_dir()) {
        const std::string file = *dir + "param.xml";
        const key_t key = ::ftok(file.c_str(), kProjectId);
        const int id = key == static_cast<key_t>(-1) ? -1 : ::msgget(key, 0);
        if (id >= 0 && text->size() < kText) {
            QueueMessage m{};
            m.mtype = 1;
            std::memcpy(m.mtext, text->data(), text->size());
            // Never wait: the agent may be inside this very write, holding
            // the lock its queue thread needs before it reads again.
            if (::msgsnd(id, &m, text->size() + 1, IPC_NOWAIT) == 0) result = 0;
        }
    }
    journal("narv_announce", "-", nullptr, result, *text);
}

}  // namespace cwmp::narv
