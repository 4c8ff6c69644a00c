// A stand-in device plug-in for the data model tests. Every call is
// appended to $CPE_ROOT/fake_journal.txt; instance lists come from the
// environment (FAKE_LIST_<function>="2,5,0,1"), so a test decides what the
// "device" holds. Built twice: with and without "init_vexta".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

void journal(const std::string& line) {
    const char* root = std::getenv("CPE_ROOT");
    const std::string path = std::string(root != nullptr ? root : ".") + "/fake_journal.txt";
    if (std::FILE* f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

std::string loc(const int* l) {
    if (l == nullptr) return "none";
    return std::to_string(l[0]) + "." + std::to_string(l[1]) + "." + std::to_string(l[2]) + "." +
           std::to_string(l[3]);
}

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : fallback;
}

std::string kept_path(const char* fn) {
    const char* root = std::getenv("CPE_ROOT");
    return std::string(root != nullptr ? root : ".") + "/" + fn + ".txt";
}

std::string read_kept(const char* fn) {
    std::string v;
    if (std::FILE* f = std::fopen(kept_path(fn).c_str(), "r")) {
        char buf[256] = {};
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        v.assign(buf, n);
        std::fclose(f);
    }
    return v;
}

void write_kept(const char* fn, const std::string& v) {
    if (std::FILE* f = std::fopen(kept_path(fn).c_str(), "w")) {
        std::fputs(v.c_str(), f);
        std::fclose(f);
    }
}

// A value the device keeps in $CPE_ROOT/<fn>.txt (numbers in decimal). A
// read answers FAKE_READ_<fn> (default 0); a write is journaled like
// fake_str's and answers FAKE_WRITE_<fn> (default 0): an answer outside 0
// to 3 leaves the value as it was. A secret reads as the empty text, as a
// real device's secrets do.
int kept(const char* fn, bool number, bool secret, int op, void* value, int* l) {
    if (op == 0) {
        const std::string v = secret ? std::string() : read_kept(fn);
        if (number) {
            *static_cast<int*>(value) = std::atoi(v.c_str());
        } else {
            std::snprintf(static_cast<char*>(value), 256, "%s", v.c_str());
        }
        return env_int((std::string("FAKE_READ_") + fn).c_str(), 0);
    }
    const std::string v = number ? std::to_string(*static_cast<int*>(value)) : std::string(static_cast<char*>(value));
    journal(std::string(fn) + " write " + v + " loc=" + loc(l));
    const int r = env_int((std::string("FAKE_WRITE_") + fn).c_str(), 0);
    if (r >= 0 && r <= 3) write_kept(fn, v);
    return r;
}

int fill_list(const char* fn, int* out, int* l) {
    journal(std::string(fn) + " loc=" + loc(l));
    const char* v = std::getenv((std::string("FAKE_LIST_") + fn).c_str());
    if (v != nullptr) {
        int i = 0;
        for (const char* p = v; *p != '\0' && i < 64;) {
            out[i++] = std::atoi(p);
            const char* comma = std::strchr(p, ',');
            if (comma == nullptr) break;
            p = comma + 1;
        }
    }
    return env_int((std::string("FAKE_RESULT_") + fn).c_str(), 0);
}

}  // namespace

extern "C" {

#ifndef FAKE_NO_INIT_VEXTA
int init_vexta() {
    journal("init_vexta");
    return env_int("FAKE_INIT_RESULT", 0);
}
#endif

// Text parameter: reads "str:<locate>", records writes.
int fake_str(int op, void* value, int* l) {
    char* text = static_cast<char*>(value);
    if (op == 0) {
        std::snprintf(text, 256, "str:%s", loc(l).c_str());
    } else {
        journal(std::string("fake_str write ") + text + " loc=" + loc(l));
    }
    return 0;
}

// Integer parameter: reads 42 (or FAKE_INT_READ), records writes; a write
// of 7 asks for a reboot.
int fake_int(int op, void* value, int* l) {
    int* v = static_cast<int*>(value);
    if (op == 0) {
        *v = env_int("FAKE_INT_READ", 42);
        return 0;
    }
    journal("fake_int write " + std::to_string(*v) + " loc=" + loc(l));
    return *v == 7 ? 1 : 0;
}

// Values the device keeps (see kept()).
int fake_kept_a(int op, void* value, int* l) { return kept("fake_kept_a", false, false, op, value, l); }
int fake_kept_b(int op, void* value, int* l) { return kept("fake_kept_b", false, false, op, value, l); }
int fake_kept_n(int op, void* value, int* l) { return kept("fake_kept_n", true, false, op, value, l); }
int fake_kept_secret(int op, void* value, int* l) { return kept("fake_kept_secret", false, true, op, value, l); }
int fake_kept_key(int op, void* value, int* l) { return kept("fake_kept_key", false, false, op, value, l); }

// Tries to change the locate it was given.
int fake_clobber(int, void*, int* l) {
    if (l != nullptr) l[0] = 999;
    return 0;
}

// Add (op 0) hands out instance 7 (FAKE_ADD_NUMBER); delete (op 1) records
// the number. The result is FAKE_OBJ_RESULT (default 0).
int fake_obj(int op, int* instance, int* l) {
    if (op == 0) *instance = env_int("FAKE_ADD_NUMBER", 7);
    journal("fake_obj op=" + std::to_string(op) + " instance=" + std::to_string(*instance) + " loc=" + loc(l));
    return env_int("FAKE_OBJ_RESULT", 0);
}

int fake_instances(int* out, int* l) { return fill_list("fake_instances", out, l); }
int fake_sub_instances(int* out, int* l) { return fill_list("fake_sub_instances", out, l); }
int fake_ip_instances(int* out, int* l) { return fill_list("fake_ip_instances", out, l); }

// First-install answer: 1 (installed before) unless FAKE_INSTALL_RESULT says otherwise.
int fake_install() {
    journal("fake_install");
    return env_int("FAKE_INSTALL_RESULT", 1);
}

int fake_noarg() {
    journal("fake_noarg");
    return 5;
}

int fake_content(char* buffer, int size) {
    std::snprintf(buffer, static_cast<std::size_t>(size), "content of %d bytes", size);
    return 0;
}

// The WAN address parameter's name; FAKE_WAN_NAME replaces the default.
int fake_wan(char* buffer) {
    const char* name = std::getenv("FAKE_WAN_NAME");
    std::snprintf(buffer, 100, "%s",
                  name != nullptr ? name : "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.ExternalIPAddress");
    return 0;
}

int fake_parse(const char* file, int length, int kind) {
    journal("fake_parse " + std::string(file, static_cast<std::size_t>(length)) + " kind=" + std::to_string(kind));
    return 3;
}

int fake_flash(const char* file, int length) {
    journal("fake_flash " + std::string(file, static_cast<std::size_t>(length)));
    return 0;
}

int fake_throw() { throw std::runtime_error("device failure"); }

// The device operations of the task tests: each is journalled and answers
// FAKE_RESULT_<name> (default 0).
int fake_reboot() {
    journal("fake_reboot");
    return env_int("FAKE_RESULT_fake_reboot", 0);
}
int fake_factory_reset() {
    journal("fake_factory_reset");
    return env_int("FAKE_RESULT_fake_factory_reset", 0);
}
int fake_diagnostic() {
    journal("fake_diagnostic");
    return env_int("FAKE_RESULT_fake_diagnostic", 0);
}

}  // extern "C"
