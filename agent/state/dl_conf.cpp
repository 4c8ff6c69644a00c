#include "state/dl_conf.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "base/store.h"
#include "base/text.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "state/cpe_req_list.h"
#include "state/event_list.h"

int download_at_once_flag = 0;

namespace {

namespace store = cwmp::store;

constexpr cwmp::LogSite kLog{12, "dl_conf.c"};

// The items of the record, by field.
constexpr store::Item kState = store::download_state(0);
constexpr store::Item field(std::uint32_t n) { return store::download_state(n); }

constexpr std::size_t kTextItem = 256;
constexpr std::size_t kKeyItem = cwmp::text::kCommandKeySize;  // 32 characters, whole
constexpr int kWriteFlags = 0;
constexpr int kTextReadFlags = 4;
constexpr int kIntReadFlags = 1;

bool write_text(store::Session& st, store::Item item, std::string_view text, std::size_t len) {
    std::vector<unsigned char> b(len, 0);
    std::copy_n(text.begin(), std::min(text.size(), len - 1), b.begin());
    return st.write(item, b, kWriteFlags);
}

template <std::size_t N>
void read_text(store::Session& st, store::Item item, char (&out)[N], std::size_t len) {
    cwmp::text::copy(out, st.read_text(item, len, kTextReadFlags));
}

bool write_state(store::Session& st, std::string_view state) { return st.write_text(kState, state, kWriteFlags); }

// The file server's password is kept only while the download it belongs to
// has not run.
void clear_password(store::Session& st) {
    if (!write_text(st, field(6), "", kTextItem))
        CPE_LOG(kLog, 1, "Can't write item 0x%x into the configuration store\n", field(6).id);
}

void consume(store::Session& st) {
    if (!write_state(st, "-1"))
        CPE_LOG(kLog, 1, "Can't write item 0x%x into the configuration store\n", kState.id);
}

// The state as stored, read the way the start-up phases read it.
std::string state_text() {
    store::Session st;
    return st.read_text(kState, 6, kTextReadFlags);
}

void read_outcome(store::Session& st, TR_tran_comp& r) {
    read_text(st, field(1), r.command_key, kKeyItem);
    r.start_time = st.read_time(field(2), kIntReadFlags);
    r.complete_time = st.read_time(field(3), kIntReadFlags);
    r.fault_struct.fault_code = st.read_i32(field(4), kIntReadFlags);
    read_text(st, field(5), r.fault_struct.fault_string, kTextItem);
}

}  // namespace

int write_dl_conf(const std::string&, int state, const TR_download& r) {
    if (state != 0) {
        CPE_LOG(kLog, 1, "The flag write to dl configure file is not 0 or 1\n");
        return -1;
    }
    store::Session st;
    using cwmp::text::view;
    // Written in item order; the results of the single writes are not
    // looked at (a store that refuses the state refuses the rest as well).
    bool ok = write_state(st, "0");
    ok = write_text(st, field(1), view(r.command_key), kKeyItem) && ok;
    ok = st.write_i32(field(2), static_cast<std::int32_t>(r.delay_seconds), kWriteFlags) && ok;
    ok = write_text(st, field(3), view(r.failure_url), kTextItem) && ok;
    ok = write_text(st, field(4), view(r.file_type), kTextItem) && ok;
    ok = st.write_i32(field(5), static_cast<std::int32_t>(r.file_size), kWriteFlags) && ok;
    ok = write_text(st, field(6), view(r.password), kTextItem) && ok;
    ok = write_text(st, field(7), view(r.success_url), kTextItem) && ok;
    ok = write_text(st, field(8), view(r.target_file_name), kTextItem) && ok;
    ok = write_text(st, field(9), view(r.url), kTextItem) && ok;
    ok = write_text(st, field(10), view(r.username), kTextItem) && ok;
    return ok ? 0 : -1;
}

int write_dl_conf(const std::string&, int state, const TR_tran_comp& r) {
    if (state != 1) {
        CPE_LOG(kLog, 1, "The flag write to dl configure file is not 0 or 1\n");
        return -1;
    }
    store::Session st;
    using cwmp::text::view;
    bool ok = write_state(st, "1");
    ok = write_text(st, field(1), view(r.command_key), kKeyItem) && ok;
    ok = st.write_time(field(2), r.start_time, kWriteFlags) && ok;
    ok = st.write_time(field(3), r.complete_time, kWriteFlags) && ok;
    ok = st.write_i32(field(4), r.fault_struct.fault_code, kWriteFlags) && ok;
    ok = write_text(st, field(5), view(r.fault_struct.fault_string), kTextItem) && ok;
    clear_password(st);
    return ok ? 0 : -1;
}

int read_dl_conf(const std::string&, TR_download& r) {
    store::Session st;
    r = TR_download{};
    read_text(st, field(1), r.command_key, kKeyItem);
    r.delay_seconds = static_cast<std::uint32_t>(st.read_i32(field(2), kIntReadFlags));
    read_text(st, field(3), r.failure_url, kTextItem);
    read_text(st, field(4), r.file_type, kTextItem);
    r.file_size = static_cast<std::uint32_t>(st.read_i32(field(5), kIntReadFlags));
    read_text(st, field(6), r.password, kTextItem);
    read_text(st, field(7), r.success_url, kTextItem);
    read_text(st, field(8), r.target_file_name, kTextItem);
    read_text(st, field(9), r.url, kTextItem);
    read_text(st, field(10), r.username, kTextItem);
    consume(st);
    clear_password(st);
    return 0;
}

int read_dl_conf(const std::string&, TR_tran_comp& r) {
    store::Session st;
    read_outcome(st, r);
    consume(st);
    return 0;
}

int flag_dl_conf(const std::string&) {
    int flag = 0;
    {
        store::Session st;
        flag = cwmp::text::to_int(st.read_text(kState, 6, 0));
    }
    CPE_LOG(kLog, 4, "The flag read from dl configure file is %d\n", flag);
    return flag;
}

int init_download_phase2() {
    const std::string state = state_text();
    if (state.empty() || state == "-1") return 0;
    if (flag_dl_conf(dl_conf_path) != 1) return 0;
    CPE_LOG(kLog, 4, "The flag of %s is 1 (TransferComplete)\n", dl_conf_path.c_str());

    auto record = std::make_unique<TR_tran_comp>();
    {
        // Read without consuming it: the record stays until the ACS has
        // settled the request, so a restart before that reports it again.
        store::Session st;
        read_outcome(st, *record);
    }
    record->from_download_state = true;
    const std::string key(cwmp::text::view(record->command_key));
    if (add_req("TransferComplete", std::move(record)) != 0) {
        CPE_LOG(kLog, 1, "Add TransferComplete request failed\n");
        return -1;
    }
    if (add_event("M Download", key.c_str()) != 0) {
        CPE_LOG(kLog, 1, "Add M Download node in event_list failed\n");
        return -1;
    }
    if (add_event("7 TRANSFER COMPLETE", "") != 0) {
        CPE_LOG(kLog, 1, "Add Transfer Complete node in event_list failed\n");
        return -1;
    }
    return 0;
}

namespace cwmp::state {

void download_outcome_settled() {
    store::Session st;
    if (st.read_text(kState, 6, kTextReadFlags) != "1") return;
    consume(st);
}

}  // namespace cwmp::state
