#include "store_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

#include "base/bytes.h"
#include "base/file.h"

namespace cwmp::vexta {
namespace {

constexpr unsigned kFileMode = 0600;  // the store holds credentials
constexpr int kMaxKeptCopies = 1000;

bool lock(const UniqueFd& fd, int how) {
    while (::flock(fd.get(), how) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// The lock file for readers. Readers never create directories; when the lock
// cannot be had at all (no directory yet, or no right to create the lock
// file) they read without it, which is still safe because writers only ever
// rename a complete file into place.
UniqueFd shared_lock(const std::string& lock_path) {
    UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
    if (!fd) fd = UniqueFd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd && !lock(fd, LOCK_SH)) fd = UniqueFd();
    return fd;
}

// The lock for writers, creating the store's directory on the way.
UniqueFd exclusive_lock(const std::string& path, Problem& problem) {
    UniqueFd fd;
    if (file::make_dirs(file::dir_of(path))) fd = UniqueFd(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
    if (!fd || !lock(fd, LOCK_EX)) {
        problem = {Problem::Kind::Unwritable, errno, {}};
        return UniqueFd();
    }
    return fd;
}

std::span<const unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The file's items; a missing file is an empty store.
Outcome read_items(const std::string& path) {
    Outcome out;
    const auto content = file::read_all(path);
    if (!content) {
        if (errno == ENOENT) {
            out.items.emplace();
        } else {
            out.problem = {Problem::Kind::Unreadable, errno, {}};
        }
        return out;
    }
    Decoded d = decode(bytes_of(*content));
    if (!d.complete) {
        out.problem = {Problem::Kind::Damaged, 0, std::move(d.damage)};
        return out;
    }
    out.items = std::move(d.items);
    return out;
}

bool store_items(const std::string& path, const Items& items, Problem& problem) {
    // Writers hold the exclusive lock, so anything named like our temporary
    // is left from a writer that died.
    (void)file::remove_stale_temporaries(path);
    if (file::write_atomic(path, encode(items), kFileMode)) return true;
    problem = {Problem::Kind::Unwritable, errno, {}};
    return false;
}

}  // namespace

std::string store_path() {
    thread_local cwmp::sys::RootPathCache path(kStorePath);
    return path.get();
}

std::vector<unsigned char> encode(const Items& items) {
    std::vector<unsigned char> out(kMagic.begin(), kMagic.end());
    for (const auto& [item, value] : items) {
        be::append_u32(out, item);
        be::append_u32(out, static_cast<std::uint32_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

Decoded decode(std::span<const unsigned char> data) {
    Decoded d;
    if (data.empty()) return d;
    if (data.size() < kMagic.size() ||
        !std::equal(kMagic.begin(), kMagic.end(), data.begin(),
                    [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; })) {
        d.complete = false;
        d.damage = "it does not begin with \"" + std::string(kMagic) + "\"";
        return d;
    }
    auto rest = data.subspan(kMagic.size());
    while (!rest.empty()) {
        const std::size_t at = data.size() - rest.size();
        if (rest.size() < 8) {
            d.complete = false;
            d.damage = "the record at byte " + std::to_string(at) + " has no whole header";
            break;
        }
        const std::uint32_t item = be::get_u32(rest.first(4));
        const std::uint32_t len = be::get_u32(rest.subspan(4, 4));
        rest = rest.subspan(8);
        if (len > rest.size()) {
            d.complete = false;
            d.damage = "the record at byte " + std::to_string(at) + " runs past the end of the file";
            break;
        }
        d.items[item].assign(rest.begin(), rest.begin() + len);
        rest = rest.subspan(len);
    }
    return d;
}

std::string Problem::describe(const std::string& path) const {
    switch (kind) {
    case Kind::None: return path + ": no problem";
    case Kind::Unreadable: return "cannot read " + path + ": " + std::strerror(error);
    case Kind::Unwritable: return "cannot write " + path + ": " + std::strerror(error);
    case Kind::Damaged:
        return path + " is damaged (" + detail +
               "); it is left as it is. \"vexta reset\" keeps it beside a new, empty store";
    }
    return path;
}

Outcome StoreFile::load() const {
    const UniqueFd lk = shared_lock(path_ + ".lock");
    return read_items(path_);
}

Outcome StoreFile::update(const std::function<bool(Items&)>& change) const {
    Outcome out;
    const UniqueFd lk = exclusive_lock(path_, out.problem);
    if (!lk) return out;
    // Never overwrite what could not be read: the old values would be lost.
    out = read_items(path_);
    if (!out.items || !change(*out.items)) return out;
    if (!store_items(path_, *out.items, out.problem)) out.items.reset();
    return out;
}

std::optional<std::string> StoreFile::reset(Problem& problem) const {
    const UniqueFd lk = exclusive_lock(path_, problem);
    if (!lk) return std::nullopt;
    std::string kept;
    if (file::exists(path_)) {
        const Outcome current = read_items(path_);
        if (current.problem.kind == Problem::Kind::Unreadable) {
            problem = current.problem;
            return std::nullopt;
        }
        const std::string base = path_ + (current.items ? ".old" : ".damaged");
        // A hard link keeps the file as it is (mode included) and never
        // replaces an earlier kept copy.
        for (int n = 0; n < kMaxKeptCopies && kept.empty(); ++n) {
            const std::string name = n == 0 ? base : base + "." + std::to_string(n);
            if (::link(path_.c_str(), name.c_str()) == 0) {
                kept = name;
            } else if (errno != EEXIST) {
                problem = {Problem::Kind::Unwritable, errno, {}};
                return std::nullopt;
            }
        }
        if (kept.empty()) {
            problem = {Problem::Kind::Unwritable, EEXIST, {}};
            return std::nullopt;
        }
    }
    if (!store_items(path_, {}, problem)) return std::nullopt;
    return kept;
}

}  // namespace cwmp::vexta
