// The task file as the agent reads it at start-up: each input is the content
// of tasklist_conf.conf, written to a scratch directory and loaded with
// read_task_from_file (the real file path: open, count, records, kinds).
//
// Checks beyond the sanitizers: the result is 0, 2 or -1; with 0 the queue
// holds the counted records of known kinds in file order (as the byte
// decoder reads them) and the file is left as it was; with 2 or -1 the
// queue is empty and the file is zero-length; writing the queue back gives
// exactly the canonical bytes of those kinds, and reading that again gives
// the same queue.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "base/file.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "state/cpe_task_list.h"
#include "state/task_file.h"

namespace {

namespace tf = cwmp::state::task_file;

// Every input is written with the agent's atomic rewrite, which syncs: a
// memory file system keeps that cheap where there is one.
std::string scratch_dir() {
    for (const char* base : {"/dev/shm", "/tmp"}) {
        std::string tmpl = std::string(base) + "/fuzz_task_file_XXXXXX";
        if (::mkdtemp(tmpl.data()) != nullptr) return tmpl;
    }
    std::abort();
}

std::string& dir() {
    static std::string d = scratch_dir();
    return d;
}

bool setup() {
    def_level = 0;  // no log output while fuzzing
    task_conf_path = dir() + "/tasklist_conf.conf";
    std::atexit([] {
        (void)cwmp::file::remove(task_conf_path);
        (void)::rmdir(dir().c_str());
    });
    return true;
}

std::vector<cwmp::state::TaskKind> queued() {
    std::vector<cwmp::state::TaskKind> out;
    for (const TR_task& t : cpe_task_list_head) {
        if (cwmp::state::task_kind(t.task_name) != t.kind) std::abort();
        out.push_back(t.kind);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = setup();
    (void)ready;

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!cwmp::file::write_atomic(task_conf_path, input)) std::abort();
    (void)init_task_list();
    const int rc = read_task_from_file();
    const auto after = cwmp::file::read_all(task_conf_path);
    if (!after) std::abort();
    const tf::Decoded expected = tf::decode(input);

    if (rc == 0) {
        if (expected.status != tf::Status::Tasks || queued() != expected.kinds || *after != input) std::abort();
        // Back to the file and in again: the canonical form, the same queue.
        const std::vector<cwmp::state::TaskKind> kinds = queued();
        if (write_task_to_file() != 0 || !cpe_task_list_head.empty()) std::abort();
        if (cwmp::file::read_all(task_conf_path) != tf::encode(kinds)) std::abort();
        if (read_task_from_file() != 0 || queued() != kinds) std::abort();
    } else if (rc == 2 || rc == -1) {
        const bool empty_kind = expected.status == tf::Status::NoCount || expected.status == tf::Status::NoTask;
        if ((rc == 2) != empty_kind || !cpe_task_list_head.empty() || !after->empty()) std::abort();
    } else {
        std::abort();
    }
    (void)init_task_list();
    return 0;
}
