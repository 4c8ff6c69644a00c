// The files the agent keeps across restarts, written from fixed steps through
// the agent's own code, and read back by it. Built by every build; the test
// beside it runs two builds (a native one and a cross build for a big-endian
// 32-bit processor) and compares their files byte for byte, then lets each
// build read the other's.
//
//   file_images list              the cases, one per line
//   file_images files CASE        the files of a case, relative to the root
//   file_images write CASE ROOT   runs the steps on an empty root
//   file_images check CASE ROOT   reads the files on ROOT; exit 1 on a difference
//
// A new kind of kept file joins the comparison with one entry in kCases.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/store.h"
#include "base/sys.h"
#include "base/text.h"
#include "datamodel/param_attri.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "state/cpe_req_list.h"
#include "state/cpe_task_list.h"
#include "state/dl_conf.h"
#include "state/owed_transfers.h"

namespace {

namespace dm = cwmp::datamodel;

// A fixed instant after January 2038: a time written by the steps must keep
// its 64 bits on a 32-bit processor.
constexpr std::int64_t kClockStart = 2208988800;  // 2040-01-01T00:00:00Z

struct Failure {
    std::string what;
};

void require(bool ok, std::string what) {
    if (!ok) throw Failure{std::move(what)};
}

// ---- the attribute store: attri.conf and its mirror in the store ------------

struct Attr {
    std::string name;
    std::int32_t noti;
    std::string access;
};

// Notifications whose four bytes all differ, and negative ones, show a
// swapped or truncated field at once.
const std::vector<Attr> kAttrAdded = {
    {"InternetGatewayDevice.DeviceInfo.ProvisioningCode", 2, "Subscriber"},
    {"InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress", 1, ""},
    {"InternetGatewayDevice.Layer3Forwarding.Forwarding.1.Enable", 0x01020304, "Subscriber"},
    {"InternetGatewayDevice.Layer3Forwarding.Forwarding.10.Enable", -2, "x"},
    {"Device.DeviceInfo.SoftwareVersion", -1, std::string(65, 'a')},
    {"Device.ManagementServer.PeriodicInformInterval", 0x7ffffffe, "Subscriber"},
};

// What the steps leave: the second record changed, the fifth deleted,
// "...Forwarding.1." removed by prefix (".10." stays).
const std::vector<Attr> kAttrFinal = {
    {"InternetGatewayDevice.DeviceInfo.ProvisioningCode", 2, "Subscriber"},
    {"InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress",
     static_cast<std::int32_t>(0x80000001u), "Subscriber"},
    {"InternetGatewayDevice.Layer3Forwarding.Forwarding.10.Enable", -2, "x"},
    {"Device.ManagementServer.PeriodicInformInterval", 0x7ffffffe, "Subscriber"},
};

void write_attri() {
    require(init_attr() == 0, "init_attr");
    for (const Attr& a : kAttrAdded)
        require(edit_attri_conf(dm::kAttrAdd, dm::make_attr(a.name, a.noti, a.access), 0) == 0, "add " + a.name);
    const Attr& changed = kAttrFinal[1];
    require(edit_attri_conf(dm::kAttrChange, dm::make_attr(changed.name, changed.noti, changed.access),
                            param_in_attri_conf(changed.name.c_str())) == 0,
            "change");
    require(edit_attri_conf(dm::kAttrDelete, TR_param_attr{},
                            param_in_attri_conf("Device.DeviceInfo.SoftwareVersion")) == 0,
            "delete");
    require(del_attri_conf("InternetGatewayDevice.Layer3Forwarding.Forwarding.1.") == 0, "delete by prefix");
}

void check_attri() {
    int count = -1;
    std::vector<TR_param_attr> records;
    require(read_attr_conf(dm::kAttrAll, count, &records) == 0, "read_attr_conf");
    require(count == static_cast<int>(kAttrFinal.size()) && records.size() == kAttrFinal.size(),
            "record count " + std::to_string(count));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Attr& want = kAttrFinal[i];
        const TR_param_attr& got = records[i];
        require(got.name == want.name, "record " + std::to_string(i) + " name " + got.name);
        require(got.noti == want.noti, "record " + std::to_string(i) + " notification " + std::to_string(got.noti));
        require(got.access_list == want.access, "record " + std::to_string(i) + " access list " + got.access_list);
    }
    // The mirror in the configuration store holds the file's bytes.
    const auto file = cwmp::file::read_all(attri_conf_path);
    require(file.has_value(), "attri.conf unreadable");
    cwmp::store::Session store;
    std::string mirror;
    for (std::uint32_t n = 0; mirror.size() < file->size(); ++n) {
        std::string piece(dm::kAttrMirrorPiece, '\0');
        store.read(cwmp::store::attr_piece(n), std::span<char>(piece.data(), piece.size()), 0);
        mirror += piece.substr(0, std::min(piece.size(), file->size() - mirror.size()));
    }
    require(mirror == *file, "the store's mirror differs from attri.conf");
}

// ---- the task file: tasklist_conf.conf ---------------------------------------

// Three kinds queued in placement order; the count and each record's text are
// what a byte-order or word-size fault would garble.
const std::vector<cwmp::state::TaskKind> kTasks = {
    cwmp::state::TaskKind::Upload,
    cwmp::state::TaskKind::Diagnostic,
    cwmp::state::TaskKind::Reboot,
};

void write_tasks() {
    require(init_task_list() == 0, "init_task_list");
    // Queued out of order: the placement rules put them in kTasks order.
    for (const char* kind : {"dev_reboot", "dev_diagnostic", "trf_upload"})
        require(add_task_list(kind, kind == std::string_view("trf_upload")
                                        ? cwmp::state::TaskParams{TR_upload{}}
                                        : cwmp::state::TaskParams{}) == 0,
                std::string("add ") + kind);
    require(write_task_to_file() == 0, "write_task_to_file");
}

void check_tasks() {
    require(read_task_from_file() == 0, "read_task_from_file");
    std::vector<cwmp::state::TaskKind> got;
    for (const TR_task& t : cpe_task_list_head) got.push_back(t.kind);
    require(got == kTasks, "tasks read back: " + std::to_string(got.size()));
    (void)destroy_task_list();
}

// ---- the transfer records: the download state and the owed outcomes ---------

// Times after 2038 and a fault code whose four bytes differ show a truncated
// or swapped field at once.
TR_tran_comp outcome(const char* key, std::int32_t fault, std::int64_t start) {
    TR_tran_comp r;
    cwmp::text::copy(r.command_key, key);
    r.fault_struct.fault_code = fault;
    cwmp::text::copy(r.fault_struct.fault_string, fault == 0 ? "" : "Download failure");
    r.start_time = start;
    r.complete_time = start + 0x01020304;
    return r;
}

const TR_tran_comp kDownloadOutcome = outcome("dl-key", 9010, kClockStart);
const TR_tran_comp kOwedUpload = outcome("ul-key", 0, kClockStart + 17);

bool same(const TR_tran_comp& a, const TR_tran_comp& b) {
    return std::string_view(a.command_key) == b.command_key &&
           a.fault_struct.fault_code == b.fault_struct.fault_code &&
           std::string_view(a.fault_struct.fault_string) == b.fault_struct.fault_string &&
           a.start_time == b.start_time && a.complete_time == b.complete_time;
}

void write_transfers() {
    require(write_dl_conf(dl_conf_path, 1, kDownloadOutcome) == 0, "write_dl_conf");
    require(init_request() == 0, "init_request");
    require(cwmp::state::owe_transfer_complete(std::make_unique<TR_tran_comp>(kOwedUpload)) == 0,
            "owe_transfer_complete");
}

void check_transfers() {
    TR_tran_comp got;
    require(flag_dl_conf(dl_conf_path) == 1 && read_dl_conf(dl_conf_path, got) == 0, "read_dl_conf");
    require(same(got, kDownloadOutcome), "download outcome read back");
    require(init_request() == 0, "init_request");
    require(cwmp::state::restore_owed_transfers() == 1, "one owed TransferComplete restored");
    cpe_req_node* node = search_req_node("TransferComplete");
    require(node != nullptr, "the owed request is queued");
    const auto* owed = dynamic_cast<const TR_tran_comp*>(node->req_param_struct.get());
    require(owed != nullptr && same(*owed, kOwedUpload), "owed outcome read back");
}

// ---- the table ---------------------------------------------------------------

struct Case {
    std::string_view name;
    std::vector<std::string_view> files;  // relative to the root
    std::function<void()> write;
    std::function<void()> check;
};

const std::vector<Case> kCases = {
    {"attri", {"conf/attri.conf", "var/lib/vexta/store"}, write_attri, check_attri},
    {"tasks", {"conf/tasklist_conf.conf"}, write_tasks, check_tasks},
    {"transfers", {"var/lib/vexta/store"}, write_transfers, check_transfers},
};

const Case* find_case(std::string_view name) {
    for (const Case& c : kCases)
        if (c.name == name) return &c;
    return nullptr;
}

// The agent's paths on ROOT: configuration in ROOT/conf/, log in ROOT/log/,
// fixed system paths under ROOT, the clock at kClockStart.
bool set_up(const std::string& root) {
    ::setenv("CPE_ROOT", root.c_str(), 1);
    conf_dir = root + "/conf/";
    log_dir = root + "/log/";
    if (!cwmp::file::make_dirs(conf_dir) || !cwmp::file::make_dirs(log_dir)) return false;
    if (init_conf_path() != 0) return false;
    def_level = 4;
    log_out_mode = 1;
    return init_logger() == 0;
}

int usage() {
    std::fprintf(stderr, "usage: file_images list | files CASE | write CASE ROOT | check CASE ROOT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "list") {
        for (const Case& c : kCases) std::printf("%.*s\n", static_cast<int>(c.name.size()), c.name.data());
        return 0;
    }
    if (args.empty()) return usage();
    const Case* c = args.size() >= 2 ? find_case(args[1]) : nullptr;
    if (c == nullptr) return usage();
    if (args.size() == 2 && args[0] == "files") {
        for (std::string_view f : c->files) std::printf("%.*s\n", static_cast<int>(f.size()), f.data());
        return 0;
    }
    if (args.size() != 3 || (args[0] != "write" && args[0] != "check")) return usage();

    cwmp::sys::FakeClock clock(kClockStart);
    cwmp::sys::set_clock(&clock);
    int status = 0;
    if (!set_up(std::string(args[2]))) {
        std::fprintf(stderr, "file_images: cannot prepare %s\n", argv[3]);
        status = 1;
    } else {
        try {
            (args[0] == "write" ? c->write : c->check)();
        } catch (const Failure& f) {
            std::fprintf(stderr, "file_images %s %s: %s (log: %s)\n", argv[1], argv[2], f.what.c_str(),
                         log_file_path.c_str());
            status = 1;
        }
    }
    (void)exit_logger();
    cwmp::sys::set_clock(nullptr);
    return status;
}
