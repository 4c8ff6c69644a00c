/*
 * Keeps the agent configuration in two places, the configuration store and the 13-line text file
 * agent.conf, and moves values between them. At start-up, init_agent_conf builds a record from the
 * store and writes it through set_agent_conf, which writes the file and pushes the reboot flag and
 * command key back into the store. get_agent_conf parses the file, then overlays the reboot flag,
 * the reboot command key and the ACS credentials from a mutex-guarded cache filled from the store.
 * init_agent_conf and set_agent_conf mark that cache stale. refresh_acs_settings refills it at
 * session start and rewrites the file when the store's ACS URL differs.
 */
#include "runtime/agent_conf.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/mutex.h"
#include "base/store.h"
#include "base/text.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"

namespace {

namespace store = cwmp::store;

constexpr cwmp::LogSite kLog{11, "agent_conf.c"};

// Store values laid over the file's copies by get_agent_conf, which any
// thread calls. m is a leaf but for the store's own lock (a store read
// under it fills the cache).
struct CachedStoreValues {
    cwmp::Mutex m;
    // Set by fill_cache under m; invalidate_cache clears it so the next get_agent_conf reads the
    // store.
    bool valid GUARDED_BY(m) = false;  // agent_conf_cached
    std::int32_t flag_reboot GUARDED_BY(m) = 0;
    char reboot_cmd_key[cwmp::text::kCommandKeySize] GUARDED_BY(m) = {};
    char acs_username[256] GUARDED_BY(m) = {};
    char acs_password[256] GUARDED_BY(m) = {};
} cached;

void invalidate_cache() {
    cwmp::MutexLock lk(cached.m);
    cached.valid = false;
}

// The four store values laid over agent.conf, read into the cache.
void fill_cache(store::Session& st) REQUIRES(cached.m) {
    cached.flag_reboot = st.read_i32(store::kRebootPending, 1);
    // Cleared first, so a shorter key leaves no bytes of the previous one.
    std::memset(cached.reboot_cmd_key, 0, sizeof cached.reboot_cmd_key);
    st.read(store::kRebootCommandKey, std::span<char>(cached.reboot_cmd_key), 4);
    // The read may fill the whole field, so the last byte is forced to end the text; the same
    // holds for the two credentials below.
    cached.reboot_cmd_key[sizeof cached.reboot_cmd_key - 1] = '\0';
    st.read(store::kAcsUsername, cached.acs_username, 1);
    cached.acs_username[sizeof cached.acs_username - 1] = '\0';
    st.read(store::kAcsPassword, cached.acs_password, 4);
    cached.acs_password[sizeof cached.acs_password - 1] = '\0';
    cached.valid = true;
}

constexpr std::size_t kReadLimit = 4096;

}  // namespace

namespace cwmp::runtime {

std::string format_agent_conf(const agent_conf_record& c) {
    std::string out;
    // Every field ends with a line feed, so the file has exactly 13 lines, in the order
    // parse_agent_conf numbers them.
    auto line = [&out](std::string_view s) {
        out.append(s);
        out.push_back('\n');
    };
    line(text::view(c.acs_url));
    line(text::view(c.acs_username));
    line(text::view(c.acs_password));
    line(std::to_string(c.periodic_enable));
    line(std::to_string(c.periodic_interval));
    line(text::view(c.periodic_time));
    line(text::view(c.extra_text));
    line(std::to_string(c.ser_port));
    line(text::view(c.conn_req_username));
    line(text::view(c.conn_req_password));
    line(std::to_string(c.max_try_time));
    line(text::view(c.reboot_cmd_key));
    line(std::to_string(c.flag_reboot));
    return out;
}

void parse_agent_conf(const std::string& content, agent_conf_record& c) {
    // Fields whose lines are missing stay zero: a file of 12 lines leaves flag_reboot at 0.
    std::memset(&c, 0, sizeof c);
    std::string_view rest(content);
    // Only the first 4096 bytes are read, so any line starting past that point is lost.
    if (rest.size() > kReadLimit) rest = rest.substr(0, kReadLimit);
    int n = 0;
    while (n < 13) {
        const auto nl = rest.find('\n');
        if (nl == std::string_view::npos) break;  // text after the last line feed is ignored
        const std::string_view v = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        // n is raised before the switch, so the first line is case 1; a fifth line reading 300
        // sets periodic_interval to 300.
        switch (++n) {
        case 1: text::copy(c.acs_url, v); break;
        case 2: text::copy(c.acs_username, v); break;
        case 3: text::copy(c.acs_password, v); break;
        case 4: c.periodic_enable = static_cast<std::uint16_t>(text::to_int(v)); break;
        case 5: c.periodic_interval = text::to_int(v); break;
        case 6: text::copy(c.periodic_time, v); break;
        case 7: text::copy(c.extra_text, v); break;
        case 8: c.ser_port = text::to_int(v); break;
        case 9: text::copy(c.conn_req_username, v); break;
        case 10: text::copy(c.conn_req_password, v); break;
        case 11: c.max_try_time = text::to_int(v); break;
        case 12: text::copy(c.reboot_cmd_key, v); break;
        case 13: c.flag_reboot = text::to_int(v); break;
        default: break;
        }
    }
}

void invalidate_agent_conf_cache() { invalidate_cache(); }

void refresh_acs_settings() {
    char url[256] = {};
    {
        // The lock covers the store session, so a concurrent get_agent_conf never sees a
        // half-filled cache.
        cwmp::MutexLock lk(cached.m);
        store::Session st;
        st.read(store::kAcsUrl, url, 0);
        url[sizeof url - 1] = '\0';
        fill_cache(st);
    }
    const std::string_view now = text::view(url);
    if (now.empty()) return;  // a store without a URL leaves the working copy as it is
    const auto content = cwmp::file::read_all(agent_conf_path);
    if (!content) return;
    agent_conf_record conf{};
    parse_agent_conf(*content, conf);
    // An unchanged URL means no write. Otherwise only the URL line is replaced, and the other
    // lines are written back as read.
    if (text::view(conf.acs_url) == now) return;
    CPE_LOG(kLog, 2, "The ACS URL changed to %s\n", url);
    text::copy(conf.acs_url, now);
    if (!cwmp::file::write_atomic(agent_conf_path, format_agent_conf(conf), 0600))
        CPE_LOG(kLog, 1, "Can't open file %s\n", agent_conf_path.c_str());
}

}  // namespace cwmp::runtime

int init_agent_conf() {
    // Marked stale first, so the next get_agent_conf reads the values written below back from the
    // store.
    invalidate_cache();
    agent_conf_record c{};
    std::int32_t factory_reset = 0;
    {
        store::Session st;
        st.read(store::kAcsUrl, c.acs_url, 0);
        st.read(store::kAcsUsername, c.acs_username, 0);
        st.read(store::kAcsPassword, c.acs_password, 0);
        c.periodic_enable = st.read_u16(store::kPeriodicEnable, 0x8000);
        c.periodic_interval = st.read_i32(store::kPeriodicInterval, 0);
        // periodic_time and max_try_time are fixed here rather than read from the store: a zero
        // placeholder time and 3 tries.
        cwmp::text::copy(c.periodic_time, "0000-00-00T00:00:00");
        st.read(store::kExtraText, c.extra_text, 4);
        c.ser_port = st.read_i32(store::kConnReqPort, 0);
        st.read(store::kConnReqUsername, c.conn_req_username, 0);
        st.read(store::kConnReqPassword, c.conn_req_password, 0);
        c.max_try_time = 3;
        c.flag_reboot = st.read_i32(store::kRebootPending, 1);
        st.read(store::kRebootCommandKey, std::span<char>(c.reboot_cmd_key), 4);
        factory_reset = st.read_i32(store::kFactoryResetFlag, 1);
        const auto wanted = static_cast<std::uint32_t>(st.read_i32(store::kMaxMessageSize, 0));
        // The limit used may differ from the stored value. A nonzero value that was changed is
        // logged; a stored 0 is not.
        const std::size_t limit = cwmp::runtime::set_max_message_size(wanted);
        if (wanted != 0 && wanted != limit)
            CPE_LOG(kLog, 1, "Message size limit %u out of range, %zu bytes used\n", wanted, limit);
    }
    // Fields read whole from the store must still end inside their field.
    c.acs_url[sizeof c.acs_url - 1] = '\0';
    c.acs_username[sizeof c.acs_username - 1] = '\0';
    c.acs_password[sizeof c.acs_password - 1] = '\0';
    c.extra_text[sizeof c.extra_text - 1] = '\0';
    c.conn_req_username[sizeof c.conn_req_username - 1] = '\0';
    c.conn_req_password[sizeof c.conn_req_password - 1] = '\0';
    c.reboot_cmd_key[sizeof c.reboot_cmd_key - 1] = '\0';

    // The factory-reset flag goes into its own file as one line, before agent.conf is written; a
    // failure here stops start-up.
    if (!cwmp::file::write_atomic(fr_conf_path, std::to_string(factory_reset) + "\n", 0644)) {
        std::printf("Can't open file %s\n", fr_conf_path.c_str());
        return -1;
    }
    if (set_agent_conf(&c) != 0) {
        std::printf("Set agent info error");
        std::fflush(stdout);
        return -1;
    }
    return 0;
}

int get_agent_conf(agent_conf_record* conf) {
    if (conf == nullptr) return -1;
    // Cleared first, so on any failure below the caller gets a zeroed record.
    std::memset(conf, 0, sizeof *conf);
    if (!cwmp::file::exists(agent_conf_path)) {
        std::printf("File %s not exist\n", agent_conf_path.c_str());
        return -1;
    }
    const auto content = cwmp::file::read_all(agent_conf_path);
    if (!content) {
        std::printf("Can't open file %s\n", agent_conf_path.c_str());
        return -1;
    }
    // An empty file counts as an error even though it exists.
    if (content->empty()) {
        std::printf("Read file %s error\n", agent_conf_path.c_str());
        return -1;
    }
    cwmp::runtime::parse_agent_conf(*content, *conf);
    std::printf("%s,%s,%d,ser_port = %d\n", "agent_conf.c", "get_agent_conf", __LINE__, conf->ser_port);

    cwmp::MutexLock lk(cached.m);
    // Only the first call after invalidation reads the store; later calls copy from the cache.
    if (!cached.valid) {
        store::Session st;
        fill_cache(st);
    }
    conf->flag_reboot = cached.flag_reboot;
    // The cached arrays have the same sizes as the record's fields, so these whole-field copies
    // carry their terminators.
    std::memcpy(conf->reboot_cmd_key, cached.reboot_cmd_key, sizeof conf->reboot_cmd_key);
    std::memcpy(conf->acs_username, cached.acs_username, sizeof conf->acs_username);
    std::memcpy(conf->acs_password, cached.acs_password, sizeof conf->acs_password);
    return 0;
}

int set_agent_conf(const agent_conf_record* conf) {
    if (conf == nullptr) return -1;
    // agent.conf holds credentials: owner-only, and replaced whole so a
    // concurrent reader never sees half a file.
    if (!cwmp::file::write_atomic(agent_conf_path, cwmp::runtime::format_agent_conf(*conf), 0600)) {
        std::printf("Can't open file %s\n", agent_conf_path.c_str());
        return -1;
    }
    {
        store::Session st;
        // A failed store write is only logged: the function still returns 0 once the file is
        // written.
        if (!st.write_i32(store::kRebootPending, conf->flag_reboot, 1))
            CPE_LOG(kLog, 1, "Can't write item 0x%x into the configuration store\n", store::kRebootPending.id);
        const std::string_view key = cwmp::text::view(conf->reboot_cmd_key);
        if (!st.write_text(store::kRebootCommandKey, key, 0))
            CPE_LOG(kLog, 1, "Can't write item 0x%x into the configuration store\n", store::kRebootCommandKey.id);
    }
    // Invalidated after the store writes, so the next get_agent_conf sees the new reboot flag and
    // command key.
    invalidate_cache();
    return 0;
}
