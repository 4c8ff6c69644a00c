/*
 * Handles ScheduleInform. read_arguments takes DelaySeconds and CommandKey from the method
 * element, and the response is built at once. process_delay_time then starts a detached thread
 * that waits out the delay through set_timer, queues the scheduled session's two events and posts
 * SEM_INFORM. The thread holds its own copies of the delay and the key, so it needs nothing from
 * the request's XML. A thread that cannot be started is only logged, so the ACS still receives the
 * response.
 */
#include "rpc/scheduleinform.h"

#include <cstring>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>

#include "base/sys.h"
#include "rpc/soap_fault.h"
#include "rpc/soaparser.h"
#include "rpc/soapgen.h"
#include "runtime/global_res.h"
#include "runtime/logger.h"
#include "state/event_list.h"

namespace {

constexpr cwmp::LogSite kLog{8, "scheduleinform.c"};

namespace x = cwmp::xml;

struct Arguments {
    std::int32_t delay = 0;
    std::string key;
};

// DelaySeconds: decimal digits only, at most 2147483647 (every digit is
// read, so a long run of leading zeros is still the number it spells).
std::optional<std::int32_t> delay_value(std::string_view text) {
    // The value is widened to 64 bits and checked after each digit, so it cannot overflow.
    // "00002147483647" is accepted, and "2147483648" is refused at its last digit.
    std::int64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        if (v > cwmp::rpc::kMaxDelaySeconds) return std::nullopt;
    }
    return static_cast<std::int32_t>(v);
}

std::optional<Arguments> read_arguments(x::Node* method) {
    x::Node* child = method != nullptr ? mxmlGetFirstChild(method) : nullptr;
    if (child == nullptr) {
        CPE_LOG(kLog, 1, "empty method body\n");
        return std::nullopt;
    }
    Arguments args;
    bool have_delay = false;
    bool have_key = false;
    // The scan stops once both arguments are seen, so a later repeat is ignored. A DelaySeconds
    // repeated before CommandKey arrives overwrites the earlier one.
    for (; child != nullptr && !(have_delay && have_key); child = mxmlGetNextSibling(child)) {
        const char* name = x::name(child);
        // A child with no name ends the scan, leaving any later argument unread.
        if (name == nullptr) break;
        if (std::strcmp(name, "DelaySeconds") == 0) {
            const std::string_view text = x::text(child);
            // This is refused here because delay_value would read an empty text as 0.
            if (text.empty()) {
                CPE_LOG(kLog, 1, "argument DelaySeconds is empty\n");
                return std::nullopt;
            }
            const auto delay = delay_value(text);
            if (!delay) {
                CPE_LOG(kLog, 1, "ScheduleInform request argument is invalid!\n");
                return std::nullopt;
            }
            args.delay = *delay;
            have_delay = true;
        } else if (std::strcmp(name, "CommandKey") == 0) {
            args.key = std::string(cwmp::text::first_chars(x::text(child), cwmp::text::kCommandKeyChars));
            have_key = true;
        }
    }
    if (!(have_delay && have_key)) {
        CPE_LOG(kLog, 1, "Only have one argument or none in ACS request\n");
        return std::nullopt;
    }
    return args;
}

}  // namespace

void func_delay_seconds(std::int32_t delay_seconds, std::string command_key) {
    // If the timer fails, no event is queued and no session follows.
    if (set_timer(delay_seconds) != 0) {
        CPE_LOG(kLog, 1, "time wait fail!\n");
        return;
    }
    // A scheduled session reports both: the event of the schedule and the
    // method's own with its command key.
    if (add_event("3 SCHEDULED", "") != 0 || add_event("M ScheduleInform", command_key.c_str()) != 0) {
        CPE_LOG(kLog, 1, "Add M ScheduleInform node in event list failed\n");
        return;
    }
    CPE_LOG(kLog, 4, "POST INFORM\n");
    // The semaphore is posted only after both events are queued.
    SEM_INFORM.post();
}

int process_delay_time(std::int32_t delay_seconds, const std::string& command_key) {
    try {
        // The lambda captures by value, and the thread is detached, so nothing joins it. Its
        // exceptions are caught inside because one escaping a thread's function would call
        // std::terminate.
        std::thread([delay_seconds, command_key] {
            try {
                func_delay_seconds(delay_seconds, command_key);
            } catch (const std::exception& e) {
                CPE_LOG(kLog, 1, "ScheduleInform timer failed: %s\n", e.what());
            }
        }).detach();
    } catch (const std::exception& e) {
        // The request stands; only its session will not follow.
        CPE_LOG(kLog, 1, "Create ScheduleInform timer thread failed: %s\n", e.what());
    }
    return 0;
}

int process_schedule_inform(x::Node* method) {
    const std::optional<Arguments> args = read_arguments(method);
    if (!args) {
        CPE_LOG(kLog, 1, "parse schedule inform argument fail!\n");
        // Bad arguments are answered with fault 9003; -1 only when even the fault element cannot
        // be built.
        return gen_method_fault(xmlroot.get(), "ScheduleInform", cwmp::rpc::fault::InvalidArguments) != nullptr ? 0
                                                                                                               : -1;
    }
    if (gen_soap_frame("ScheduleInformResponse") == nullptr) {
        CPE_LOG(kLog, 1, "Generate Schedule inform respose fail!\n");
        return 0;
    }
    if (process_delay_time(args->delay, args->key) != 0) {
        CPE_LOG(kLog, 1, "time wait fail!\n");
        return -1;
    }
    return 0;
}

namespace cwmp::rpc {
void register_schedule_inform() {
    (void)register_method("ScheduleInform", [](x::Node* m) { return process_schedule_inform(m); });
}
}  // namespace cwmp::rpc
