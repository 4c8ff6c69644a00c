// The local queue's commands: a received message as the queue thread takes
// it (text up to the first NUL, a cut message refused), the command line
// read, and the command carried out on a small tree (values changed,
// instances added and deleted, settings). What the reader accepts must be
// within its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "datamodel/TRF_param.h"
#include "notify/CLI.h"
#include "notify/cli_queue.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "state/changed_params.h"
#include "state/event_list.h"

namespace {

constexpr const char* kTree = R"(<!--Param.xml-->
<?xml version="1.0"?>
<TR069><slots><lib name="/lib/libnarv.so"/></slots><model>
<obj name="InternetGatewayDevice" rw="0">
<obj name="ManagementServer" rw="0">
<param name="PeriodicInformEnable" type="boolean" rw="2" dev_func="f" noti="2" noti_rw="1"/>
<param name="PeriodicInformInterval" type="unsignedInt" rw="2" dev_func="f" noti="1" noti_rw="1"/>
<param name="PeriodicInformTime" type="dateTime" rw="2" dev_func="f" noti="0" noti_rw="1"/>
</obj>
<obj name="LANDevice" rw="1" max="4" obj_dev_func="o">
<obj name="0" rw="0"><param name="Enable" type="boolean" rw="2" dev_func="f" noti="1" noti_rw="1"/>
<obj name="Host" rw="1" max="32" obj_dev_func="o"><obj name="0" rw="0"><param name="IP" type="string" rw="0" dev_func="f" noti="2" noti_rw="1"/></obj></obj>
</obj>
<obj name="1" rw="0"><param name="Enable" type="boolean" rw="2" dev_func="f" noti="1" noti_rw="1"/>
<obj name="Host" rw="1" max="32" obj_dev_func="o"><obj name="0" rw="0"><param name="IP" type="string" rw="0" dev_func="f" noti="2" noti_rw="1"/></obj></obj>
</obj>
</obj>
</obj>
</model></TR069>
)";

void load_tree() {
    cwmp::datamodel::LoadOptions options;
    options.walk_instances = false;
    options.attributes = cwmp::datamodel::AttrUse::Skip;
    if (!cwmp::datamodel::load_definition_text(cwmp::datamodel::kPassTr098, kTree, options)) std::abort();
}

bool setup() {
    def_level = 0;
    // Deleting an instance looks at the attribute store: a file that is
    // never there.
    attri_conf_path = "/nonexistent/cpe-fuzz/attri.conf";
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = setup();
    (void)ready;

    const auto text = cwmp::cli::message_text(reinterpret_cast<const char*>(data), size);
    if (text) {
        const cwmp::cli::ParseResult r = cwmp::cli::parse_command(*text);
        if (r.command.has_value() == r.error.empty()) {
            // Exactly one of a command and a reason.
        } else {
            std::abort();
        }
        if (r.command) {
            if (r.command->names.size() > cwmp::cli::kMaxItems) std::abort();
            if (r.command->objects.size() > cwmp::cli::kMaxItems) std::abort();
            for (const std::string& n : r.command->names)
                if (n.empty()) std::abort();
        }
        load_tree();
        {
            std::lock_guard lk(tree_lock);
            (void)process_mq(*text);
        }
        // What a command leaves behind for the session engine.
        def_level = 0;
        cwmp::state::clear_changed_params();
        cwmp::state::clear_events();
        while (SEM_INFORM.try_wait()) {
        }
    }
    return 0;
}
