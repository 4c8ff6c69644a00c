// The router's own operations: start-up, boot detection, reboot, factory
// reset, diagnostics, flash and file-transfer contents.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string>
#include <vector>

#include "core.h"
#include "generic.h"
#include "image.h"
#include "narv.h"

namespace cwmp::narv {
namespace {

// The exit status end_process gives when NARV_REBOOT is "exit"; it is the only status this file
// ends the process with.
constexpr int kRebootExitStatus = 75;
// Keys outside the parameter tree: the firmware version waiting for the next boot, the web image
// version, and the mark that the first install ran.
constexpr std::string_view kPendingFirmware = "narv.firmware.pending";
constexpr std::string_view kWebVersion = "narv.web.version";
constexpr std::string_view kInstalled = "narv.installed";
// The running firmware version; init_vexta copies the pending version into it when it detects a
// boot.
constexpr std::string_view kSoftwareVersion = "InternetGatewayDevice.DeviceInfo.SoftwareVersion";

// Keys a factory reset keeps: what the hardware and the flash hold.
constexpr const char* kKeptByReset[] = {
    "InternetGatewayDevice.DeviceInfo.Manufacturer",
    "InternetGatewayDevice.DeviceInfo.ManufacturerOUI",
    "InternetGatewayDevice.DeviceInfo.ProductClass",
    "InternetGatewayDevice.DeviceInfo.SerialNumber",
    "InternetGatewayDevice.DeviceInfo.HardwareVersion",
    "InternetGatewayDevice.DeviceInfo.SoftwareVersion",
    "InternetGatewayDevice.DeviceInfo.AdditionalHardwareVersion",
    "InternetGatewayDevice.DeviceInfo.AdditionalSoftwareVersion",
    "narv.firmware.pending",
    "narv.web.version",
};

// Runs one slot: the injected result when it is a failure, else the action,
// whose success the injected result (0..3) then replaces.
template <class F>
int slot(const char* name, const char* op, F&& action) noexcept {
    // Any exception from the injection lookup, the journal or the action becomes -1, so none
    // crosses the C interface these slots are called through.
    try {
        // For the whole slot, the router's files are checked for changes once. That covers
        // injected(), the action's Session and the journal.
        const CallScope call;
        // Every slot looks up injection with op 0.
        const auto inj = injected(name, 0);
        // An injected failure (any result outside 0..3) is returned without running the action, so
        // nothing on the router changes. For example, "narv_reboot=-1" leaves the boot marker in
        // place.
        if (inj && !acts(*inj)) {
            journal(name, op, nullptr, *inj, "(injected)");
            return *inj;
        }
        std::string shown;
        int result = action(shown);
        // A non-negative result is swapped for the injected success code: injected 2 and action 0
        // give 2. A negative result is kept.
        if (inj && result >= 0) result = *inj;
        journal(name, op, nullptr, result, shown);
        return result;
    } catch (...) {
        return -1;
    }
}

// A null buffer or a length of zero or less gives an empty span, which the parsers then see as
// empty input.
std::span<const unsigned char> bytes(const char* buf, int len) {
    if (buf == nullptr || len <= 0) return {};
    return {reinterpret_cast<const unsigned char*>(buf), static_cast<std::size_t>(len)};
}

// Copies only when the text and its terminating NUL both fit. Ten characters need a size of at
// least 11; otherwise nothing is written and the result is false.
bool copy_out(char* buf, int size, const std::string& text) {
    if (buf == nullptr || size <= 0 || text.size() + 1 > static_cast<std::size_t>(size)) return false;
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    return true;
}

// Diagnostic time text: UTC with microseconds, as the diagnostics files hold.
std::string diag_time(std::chrono::system_clock::time_point t) {
    // Seconds and microseconds come from one count, so both describe the same instant. For
    // example, 1.5 s gives us=1500000, secs=1 and the suffix ".500000".
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(us / 1000000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[48];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%06lld", buf, static_cast<long long>(us % 1000000));
    return out;
}

bool is_http_url(const std::string& url) {
    return (url.starts_with("http://") && url.size() > 7) || (url.starts_with("https://") && url.size() > 8);
}

// Simulates one requested TR-143 test in the lines of its file.
void run_test(std::vector<std::string>& l, bool download) {
    using std::chrono::milliseconds;
    // All times of one test are fixed offsets from one start, which keeps them ordered. TCP open
    // request is at 10 ms and its response at 35, ROM at 40, BOM at 45, and EOM at 845 for a
    // download or 445 for an upload.
    const auto t0 = std::chrono::system_clock::now();
    // lines[2] is taken as the test URL. A non-HTTP URL sets only the error state and leaves every
    // other line as it was.
    if (!is_http_url(l[2])) {
        l[0] = "Error_InitConnectionFailed";
        return;
    }
    l[0] = "Completed";
    if (download) {
        // A download always reports 1 MiB received, and the total adds 1/32 for overhead: 1048576
        // + 32768 = 1081344.
        const unsigned long long test_bytes = 1048576;
        l[5] = diag_time(t0 + milliseconds(40));               // ROMTime
        l[6] = diag_time(t0 + milliseconds(45));               // BOMTime
        l[7] = diag_time(t0 + milliseconds(845));              // EOMTime
        l[8] = std::to_string(test_bytes);                     // TestBytesReceived
        l[9] = std::to_string(test_bytes + test_bytes / 32);   // TotalBytesReceived
        l[10] = diag_time(t0 + milliseconds(10));              // TCPOpenRequestTime
        l[11] = diag_time(t0 + milliseconds(35));              // TCPOpenResponseTime
    } else {
        // An upload takes its requested length from lines[5], and text that is not a number parses
        // as 0. TotalBytesSent adds 1/32, so 65536 gives 67584.
        const unsigned long long length = std::strtoull(l[5].c_str(), nullptr, 10);
        l[6] = diag_time(t0 + milliseconds(40));               // ROMTime
        l[7] = diag_time(t0 + milliseconds(45));               // BOMTime
        l[8] = diag_time(t0 + milliseconds(445));              // EOMTime
        l[9] = std::to_string(length + length / 32);           // TotalBytesSent
        l[10] = diag_time(t0 + milliseconds(10));              // TCPOpenRequestTime
        l[11] = diag_time(t0 + milliseconds(35));              // TCPOpenResponseTime
    }
}

// 0 when no test was requested or every requested one ran, else -1.
int run_requested(const char* file, bool download, std::string& shown) {
    const std::string path = diag_dir() + file;
    const auto text = file::read_all(path);
    // A missing file means no test was requested, which counts as success.
    if (!text) return 0;
    std::vector<std::string> lines;
    std::string_view rest = *text;
    // Only text ending in '\n' becomes a line; a trailing fragment without a newline is not kept.
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        if (nl == std::string_view::npos) break;
        lines.emplace_back(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
    }
    // The file is left alone unless it has at least 12 lines and the first is "Requested". Because
    // the state line is overwritten, a request runs only once.
    if (lines.size() < 12 || lines[0] != "Requested") return 0;
    run_test(lines, download);
    // Results accumulate comma-separated across both files, e.g.
    // "download=Completed,upload=Error_InitConnectionFailed".
    if (!shown.empty()) shown += ',';
    shown += (download ? "download=" : "upload=") + lines[0];
    std::string out;
    // Every line is rewritten with its newline, lines past the twelfth included.
    for (const auto& l : lines) out += l + "\n";
    return write_file_atomic(path, out) ? 0 : -1;
}

// _exit skips destructors and atexit handlers, so stdio buffers are flushed first.
[[noreturn]] void end_process() {
    std::fflush(nullptr);
    ::_exit(kRebootExitStatus);
}

// Replaces the process with a fresh start of the same program; returns only
// when that failed.
void restart_process() {
    // Without a command line there is nothing to start again. The function returns, and
    // narv_reboot then reports failure.
    std::vector<std::string> args = own_command_line();
    if (args.empty()) return;
    // A build for another processor runs under user-mode emulation on a PC,
    // where a program cannot start a program of its own kind directly; the
    // restart goes through the same emulator (see emulator_command).
    const std::vector<std::string> emulator = emulator_command(std::getenv("CPE_EMULATOR"));
    // Without an emulator, the running program is started again through /proc/self/exe with its
    // own argument list.
    std::string program = "/proc/self/exe";
    // Under emulation, argv[0] becomes the real executable path and the emulator words go in
    // front. The emulator's first word is then the program run, e.g. "/usr/bin/qemu-mips -L
    // /usr/mips-linux-gnu <exe> <args>".
    if (!emulator.empty()) {
        const auto self = own_executable();
        if (!self) return;
        args[0] = *self;
        args.insert(args.begin(), emulator.begin(), emulator.end());
        program = emulator.front();
    }
    // argv points into the strings of args, which live until exec. It ends with the nullptr that
    // execv needs.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // A new program inherits the calling thread's signal mask.
    sigset_t none;
    // Any signal this thread blocks would stay blocked in the new program, so the mask is cleared
    // first.
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    std::fflush(nullptr);
    // The emulator word may be a bare name, so execvp searches PATH for it. Either call returns
    // only on failure.
    if (emulator.empty())
        ::execv(program.c_str(), argv.data());
    else
        ::execvp(program.c_str(), argv.data());
}

}  // namespace
}  // namespace cwmp::narv

using namespace cwmp::narv;

extern "C" {

int init_vexta(void) {
    return slot("init_vexta", "-", [](std::string& shown) {
        // An imported model that cannot be served stops the start-up here,
        // rather than every one of its functions failing later.
        const ImportedModel imported = imported_model();
        // An imported model that is present but failed to load stops start-up, with its error text
        // journalled.
        if (imported.present && !imported.model) {
            shown = "model: " + imported.error;
            return -1;
        }
        if (imported.model && !cwmp::file::read_all(model_factory_path())) {
            shown = "model: no factory state " + model_factory_path();
            return -1;
        }
        // A Write session is needed because a boot may commit; opening it also creates a missing
        // state file from the factory state.
        Session session;
        if (!session.ok()) return -1;
        State& s = session.state();
        // The directory the diagnostics files live in is part of the
        // router's file system, as the agent expects at start-up.
        if (!cwmp::file::make_dirs(diag_dir())) return -1;
        const std::string marker = marker_path();
        // The marker is absent after narv_reboot or narv_factory_reset removed it. Its presence
        // means the agent restarted without a boot.
        const bool boot = !cwmp::file::read_all(marker).has_value();
        if (boot) {
            // Firmware written before the reboot runs from now on.
            if (const std::string* v = s.get(kPendingFirmware)) {
                s.set(kSoftwareVersion, *v);
                s.erase(kPendingFirmware);
                session.touch();
                if (!session.commit()) return -1;
            }
            // The marker holds the boot time in seconds, the device's boot time the header says is
            // taken from the marker.
            if (!write_file_atomic(marker, std::to_string(now_seconds()) + "\n")) return -1;
        }
        cwmp::store::Session st;
        if (!st.ok()) return -1;
        // The restart flag is 0 on a boot and 1 on a restart. The flash size is written only when
        // the store holds another value. publish_wan runs even if these store steps fail.
        const bool ok = st.write_i32(cwmp::store::kRestartFlag, boot ? 0 : 1, 1) &&
                        (st.read_i32(cwmp::store::kFlashSize, 1) == kFlashSize ||
                         st.write_i32(cwmp::store::kFlashSize, kFlashSize, 1));
        publish_wan(s);
        shown = boot ? "boot" : "restart";
        return ok ? 0 : -1;
    });
}

// Returns 0 on the first call and 1 on every later one, both successes in the 0..3 range.
int narv_first_install(void) {
    return slot("narv_first_install", "-", [](std::string& shown) {
        Session session;
        if (!session.ok()) return -1;
        if (session.state().get(kInstalled) != nullptr) {
            shown = "installed";
            return 1;
        }
        session.state().set(kInstalled, "1");
        session.touch();
        shown = "first";
        return session.commit() ? 0 : -1;
    });
}

// Removing the marker makes the next init_vexta a boot. NARV_REBOOT selects the action: "none"
// stops there, "exit" ends the process, and anything else restarts it.
int narv_reboot(void) {
    return slot("narv_reboot", "-", [](std::string& shown) {
        if (!cwmp::file::remove(marker_path())) return -1;
        const char* mode = std::getenv("NARV_REBOOT");
        const std::string m = mode != nullptr ? mode : "";
        shown = m.empty() ? "exec" : m;
        if (m == "none") return 0;
        // Journalled here because on success neither end_process nor restart_process returns, so
        // slot's own journal line would never be written.
        journal("narv_reboot", "-", nullptr, 0, shown);
        if (m == "exit") end_process();
        restart_process();
        // Reached only when the restart could not exec, or found no command line or executable.
        shown = "exec failed";
        return -1;
    });
}

int narv_factory_reset(void) {
    return slot("narv_factory_reset", "-", [](std::string&) {
        Session session;
        if (!session.ok()) return -1;
        State fresh = State::factory();
        // Each kept key takes its current value. A key the current state lacks is removed from the
        // fresh state too, so the two agree on all of these keys.
        for (const char* key : kKeptByReset) {
            if (const std::string* v = session.state().get(key))
                fresh.set(key, *v);
            else
                fresh.erase(key);
        }
        session.state() = std::move(fresh);
        session.touch();
        if (!session.commit()) return -1;
        publish_wan(session.state());
        // Removing the marker makes the next start a boot, which promotes any pending firmware.
        return cwmp::file::remove(marker_path()) ? 0 : -1;
    });
}

int narv_diagnostic(void) {
    return slot("narv_diagnostic", "-", [](std::string& shown) {
        // The upload file is processed even when the download file failed.
        const int a = run_requested("/http_dldiag.info", true, shown);
        const int b = run_requested("/http_uldiag.info", false, shown);
        return (a == 0 && b == 0) ? 0 : -1;
    });
}

// Runs outside slot: any injected value replaces the constant, success codes included, and no
// CallScope is opened.
int narv_flash_size(void) {
    try {
        if (const auto inj = injected("narv_flash_size", 0)) {
            journal("narv_flash_size", "-", nullptr, *inj, "(injected)");
            return *inj;
        }
        journal("narv_flash_size", "-", nullptr, kFlashSize, "");
        return kFlashSize;
    } catch (...) {
        return -1;
    }
}

int narv_kill_apps(void) {
    return slot("narv_kill_apps", "-", [](std::string&) { return 0; });
}

int narv_sys_cmd(void) {
    return slot("narv_sys_cmd", "-", [](std::string&) { return 0; });
}

// Returns 1 for a firmware image with kind 0, 2 for a web image with kind 1, 3 for valid config
// text with kind 2, and 0 otherwise. An exception here also gives 0.
int narv_parse_image(const char* buf, int len, int kind) {
    try {
        const std::string shown = "len=" + std::to_string(len) + " kind=" + std::to_string(kind);
        if (const auto inj = injected("narv_parse_image", 0)) {
            journal("narv_parse_image", "-", nullptr, *inj, shown + " (injected)");
            return *inj;
        }
        const auto data = bytes(buf, len);
        int type = 0;
        if (kind == 0 || kind == 1) {
            const auto img = parse_image(data);
            const ImageKind want = kind == 0 ? ImageKind::Firmware : ImageKind::Web;
            if (img && img->kind == want) type = kind + 1;
        } else if (kind == 2) {
            const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
            // Config text containing a NUL byte is not accepted.
            if (text.find('\0') == std::string_view::npos && parse_config(text)) type = 3;
        }
        journal("narv_parse_image", "-", nullptr, type, shown);
        return type;
    } catch (...) {
        return 0;
    }
}

// Parsed settings are set over the current state. Keys the config does not name keep their values.
int narv_write_config(const char* buf, int len) {
    return slot("narv_write_config", "-", [buf, len](std::string& shown) {
        const auto data = bytes(buf, len);
        const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
        const auto lines = parse_config(text);
        if (!lines) return -1;
        Session session;
        if (!session.ok()) return -1;
        for (const auto& [k, v] : *lines) session.state().set(k, v);
        session.touch();
        if (!session.commit()) return -1;
        publish_wan(session.state());
        shown = std::to_string(lines->size()) + " settings";
        return 0;
    });
}

// The image file is replaced before the state records its version, so a failed commit still leaves
// the new file in flash.
int narv_write_web(const char* buf, int len) {
    return slot("narv_write_web", "-", [buf, len](std::string& shown) {
        const auto data = bytes(buf, len);
        const auto img = parse_image(data);
        if (!img || img->kind != ImageKind::Web) return -1;
        const std::string_view raw(reinterpret_cast<const char*>(data.data()), data.size());
        if (!write_file_atomic(flash_dir() + "/web.img", raw)) return -1;
        Session session;
        if (!session.ok()) return -1;
        session.state().set(kWebVersion, img->version);
        session.touch();
        shown = img->version;
        return session.commit() ? 0 : -1;
    });
}

int narv_flash_image(const char* buf, int len) {
    return slot("narv_flash_image", "-", [buf, len](std::string& shown) {
        // Failures here return 9002 rather than -1.
        constexpr int kInternalError = 9002;
        const auto data = bytes(buf, len);
        const auto img = parse_image(data);
        if (!img || img->kind != ImageKind::Firmware) return kInternalError;
        const std::string_view raw(reinterpret_cast<const char*>(data.data()), data.size());
        if (!write_file_atomic(flash_dir() + "/firmware.img", raw)) return kInternalError;
        Session session;
        if (!session.ok()) return kInternalError;
        // The new version runs after the next boot.
        session.state().set(kPendingFirmware, img->version);
        session.touch();
        shown = img->version;
        return session.commit() ? 0 : kInternalError;
    });
}

int narv_get_config(char* buf, int size) {
    return slot("narv_get_config", "-", [buf, size](std::string& shown) {
        // A Read session takes no lock file. A buffer too small for the whole config gives -1 and
        // leaves it untouched.
        Session session(Session::Access::Read);
        if (!session.ok()) return -1;
        const std::string text = make_config(session.state());
        shown = std::to_string(text.size()) + " bytes";
        return copy_out(buf, size, text) ? 0 : -1;
    });
}

int narv_get_log(char* buf, int size) {
    return slot("narv_get_log", "-", [buf, size](std::string& shown) {
        if (buf == nullptr || size <= 0) return -1;
        // Asking for size-1 bytes leaves room for the NUL, so copy_out can take the whole tail.
        const auto tail = agent_log_tail(static_cast<std::size_t>(size) - 1);
        if (!tail) return -1;
        shown = std::to_string(tail->size()) + " bytes";
        return copy_out(buf, size, *tail) ? 0 : -1;
    });
}

// buf is taken to hold 100 bytes. Names over 99 characters are refused so the name and its NUL
// fit.
int narv_wan_param(char* buf) {
    return slot("narv_wan_param", "-", [buf](std::string& shown) {
        Session session(Session::Access::Read);
        if (!session.ok() || buf == nullptr) return -1;
        const auto name = wan_address_param(session.state());
        if (!name || name->size() > 99) return -1;
        shown = *name;
        return copy_out(buf, 100, *name) ? 0 : -1;
    });
}

}  // extern "C"
