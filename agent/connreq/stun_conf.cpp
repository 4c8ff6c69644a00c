/*
 * Reads, writes and creates stun.conf, the fourteen-line text file behind stun_conf_record.
 * format_stun_conf writes one field per line in a fixed order and parse_stun_conf reads the fields
 * back by position, so the two must keep the same order. get_stun_conf and set_stun_conf wrap them
 * with file access. init_stun_conf creates the file from the record's defaults, or narrows the
 * mode of an existing file, and every write uses mode 0600.
 */
#include "connreq/stun_conf.h"

#include <sys/stat.h>
#include <vector>

#include "base/file.h"
#include "base/text.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

namespace {

constexpr cwmp::LogSite kLog{13, "stun_conf.c"};
// Only the first 4096 bytes are looked at, both in get_stun_conf and in parse_stun_conf; a cut
// inside a line leaves a partial line, which is refused.
constexpr std::size_t kReadLimit = 4096;
constexpr std::size_t kLines = 14;
constexpr unsigned kMode = 0600;  // the file holds the STUN password

// Complete lines of text (each ended by a line feed) and whether text
// follows the last line feed.
struct Lines {
    std::vector<std::string_view> lines;
    bool partial = false;
};

// Text after the last line feed is flagged, not returned: "a\nb" gives {"a"} with partial true,
// "a\nb\n" gives {"a","b"} with partial false, and empty text gives no lines and partial false.
Lines split(std::string_view text) {
    Lines out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        if (nl == std::string_view::npos) {
            out.partial = true;
            break;
        }
        out.lines.push_back(text.substr(0, nl));
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Keeps at most limit characters; a shorter view is copied whole.
std::string cut(std::string_view v, std::size_t limit) { return std::string(v.substr(0, limit)); }

}  // namespace

namespace cwmp::connreq {

// The order of these calls must match the indexes read in parse_stun_conf; every value, numbers
// included, gets its own line feed.
std::string format_stun_conf(const stun_conf_record& c) {
    std::string out;
    auto line = [&](std::string_view v) {
        out.append(v);
        out.push_back('\n');
    };
    auto num = [&](int v) { line(std::to_string(v)); };
    line(c.udp_conn_req_address);
    num(c.notification_limit);
    num(c.stun_enable);
    line(c.stun_server_address);
    num(c.stun_server_port);
    line(c.stun_username);
    line(c.stun_password);
    num(c.max_keep_alive_period);
    num(c.keep_alive_period);
    num(c.nat_detected);
    num(c.max_unanswered);
    num(c.response_wait);
    num(c.retry_wait);
    num(c.local_port);
    return out;
}

std::optional<stun_conf_record> parse_stun_conf(std::string_view text) {
    const Lines l = split(text.substr(0, kReadLimit));
    // More or fewer than 14 lines are refused, as is any text after the fourteenth line feed.
    if (l.lines.size() != kLines || l.partial) return std::nullopt;
    const auto& v = l.lines;
    stun_conf_record c;
    c.udp_conn_req_address = cut(v[0], 255);
    c.notification_limit = text::to_int(v[1]);
    c.stun_enable = text::to_int(v[2]);
    c.stun_server_address = cut(v[3], 257);
    c.stun_server_port = text::to_int(v[4]);
    c.stun_username = cut(v[5], 255);
    c.stun_password = cut(v[6], 255);
    c.max_keep_alive_period = text::to_int(v[7]);
    c.keep_alive_period = text::to_int(v[8]);
    c.nat_detected = text::to_int(v[9]);
    c.max_unanswered = text::to_int(v[10]);
    c.response_wait = text::to_int(v[11]);
    c.retry_wait = text::to_int(v[12]);
    c.local_port = text::to_int(v[13]);
    return c;
}

}  // namespace cwmp::connreq

// A missing file is written from a default-constructed record, so the member initializers of
// stun_conf_record are the defaults; an existing file keeps its content.
int init_stun_conf() {
    if (!cwmp::file::exists(stun_conf_path)) {
        const stun_conf_record defaults;
        if (set_stun_conf(&defaults) != 0) {
            CPE_LOG(kLog, 1, "Set agent info error!\n");
            return -1;
        }
        return 0;
    }
    // A file left by an older build may still be readable by others.
    struct stat st {};
    // st_mode & 077 tests every group and other permission bit; a failed stat or chmod is ignored
    // and the result is still 0.
    if (::stat(stun_conf_path.c_str(), &st) == 0 && (st.st_mode & 077) != 0)
        (void)::chmod(stun_conf_path.c_str(), kMode);
    return 0;
}

int get_stun_conf(stun_conf_record* conf) {
    if (conf == nullptr) return -1;
    if (!cwmp::file::exists(stun_conf_path)) {
        CPE_LOG(kLog, 1, "File %s not exist\n", stun_conf_path.c_str());
        return -1;
    }
    const auto content = cwmp::file::read_all(stun_conf_path);
    if (!content) {
        CPE_LOG(kLog, 1, "Can't open file %s\n", stun_conf_path.c_str());
        return -1;
    }
    const std::string_view text = std::string_view(*content).substr(0, kReadLimit);
    const Lines l = split(text);
    // This check logs its own message for too many lines, or for text after the fourteenth line;
    // fewer than 14 lines, partial or not, fall through to parse_stun_conf, which refuses them
    // with the "Read file" message.
    if (l.lines.size() > kLines || (l.lines.size() == kLines && l.partial)) {
        CPE_LOG(kLog, 1, "get stun.conf ERROR!\n");
        return -1;
    }
    const auto parsed = cwmp::connreq::parse_stun_conf(text);
    if (!parsed) {
        CPE_LOG(kLog, 1, "Read file %s error\n", stun_conf_path.c_str());
        return -1;
    }
    *conf = *parsed;
    return 0;
}

int set_stun_conf(const stun_conf_record* conf) {
    if (conf == nullptr) return -1;
    // The whole file is rewritten from the record; a failed write is logged with the same text as
    // a failed open.
    if (!cwmp::file::write_atomic(stun_conf_path, cwmp::connreq::format_stun_conf(*conf), kMode)) {
        CPE_LOG(kLog, 1, "Can't open file %s\n", stun_conf_path.c_str());
        return -1;
    }
    return 0;
}
