// The configuration store as a file under CPE_ROOT (see store_file.h for the
// format and locking). A handle keeps a copy of the store taken when it was
// opened, so reads cost no system call; each write through the handle merges
// with what other handles and processes wrote meanwhile and refreshes that
// copy. Open a new handle to see later writes of others.
//
// A store file that cannot be used (unreadable, damaged) makes open_vexta and
// write_vexta fail; the reason, naming the file, goes to standard error,
// because the four calls have no way to say it.
#include "vexta.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <cstdlib>
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "store_file.h"

namespace {

void report(const cwmp::vexta::StoreFile& file, const cwmp::vexta::Problem& problem) {
    std::fprintf(stderr, "vexta: %s\n", problem.describe(file.path()).c_str());
}

}  // namespace

struct vexta_handle {
    explicit vexta_handle(cwmp::vexta::StoreFile f, cwmp::vexta::Items i)
        : file(std::move(f)), items(std::move(i)) {}

    const cwmp::vexta::StoreFile file;
    std::mutex mu;  // guards items; held across a write so the copy keeps every write of this handle
    cwmp::vexta::Items items;
};

namespace {

// Tests of what a power cut leaves behind: VEXTA_CUT_AFTER=ITEM[:N] (hex
// item, decimal N, default 1) ends the process at once, without any clean-up
// of its own, right after the N-th write of that item has reached the file.
void power_cut_after(unsigned int item) {
    static const auto spec = []() -> std::pair<unsigned long, long> {
        const char* v = std::getenv("VEXTA_CUT_AFTER");
        if (v == nullptr || *v == '\0') return {0, 0};
        char* end = nullptr;
        const unsigned long id = std::strtoul(v, &end, 16);
        long n = 1;
        if (end != nullptr && *end == ':') n = std::strtol(end + 1, nullptr, 10);
        return {id, n};
    }();
    static std::atomic<long> seen{0};
    if (spec.second <= 0 || item != spec.first) return;
    if (seen.fetch_add(1) + 1 == spec.second) ::_exit(137);
}

}  // namespace

extern "C" {

vexta_handle* open_vexta(int /*mode*/, int /*flags*/) {
    try {
        cwmp::vexta::StoreFile file(cwmp::vexta::store_path());
        auto loaded = file.load();
        if (!loaded.items) {
            report(file, loaded.problem);
            return nullptr;
        }
        return new vexta_handle(std::move(file), std::move(*loaded.items));
    } catch (...) {  // nothing may cross the C boundary
        return nullptr;
    }
}

int read_vexta(vexta_handle* h, unsigned int item, void* buf, int len, int /*flags*/) {
    if (len < 0 || (buf == nullptr && len > 0)) return -1;
    auto* out = static_cast<unsigned char*>(buf);
    const auto size = static_cast<std::size_t>(len);
    if (size > 0) std::memset(out, 0, size);
    if (h == nullptr) return -1;
    const std::lock_guard lk(h->mu);
    const auto it = h->items.find(item);
    if (it == h->items.end()) return 0;
    const std::size_t n = std::min(size, it->second.size());
    if (n > 0) std::memcpy(out, it->second.data(), n);
    return static_cast<int>(n);
}

int write_vexta(vexta_handle* h, unsigned int item, const void* buf, int len, int /*flags*/) {
    if (h == nullptr || len < 0 || (buf == nullptr && len > 0)) return -1;
    try {
        const auto* in = static_cast<const unsigned char*>(buf);
        cwmp::vexta::Value value;
        if (len > 0) value.assign(in, in + len);
        const std::lock_guard lk(h->mu);
        auto stored = h->file.update([&](cwmp::vexta::Items& items) {
            items[item] = value;
            return true;
        });
        if (!stored.items) {
            report(h->file, stored.problem);
            return -1;
        }
        h->items = std::move(*stored.items);
        power_cut_after(item);
        return 0;
    } catch (...) {  // nothing may cross the C boundary
        return -1;
    }
}

int close_vexta(vexta_handle* h) {
    delete h;
    return 0;
}

}  // extern "C"
