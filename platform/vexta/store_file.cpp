#include "store_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace cwmp::vexta {
namespace {

constexpr mode_t kFileMode = 0600;  // the store holds credentials
constexpr mode_t kDirMode = 0755;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded (it can report a
    // late write error).
    bool close() {
        if (fd_ < 0) return true;
        return ::close(std::exchange(fd_, -1)) == 0;
    }

private:
    int fd_;
};

void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
    out.push_back(static_cast<unsigned char>(v >> 24));
    out.push_back(static_cast<unsigned char>(v >> 16));
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

std::uint32_t get_u32(std::span<const unsigned char> in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
           std::uint32_t{in[3]};
}

std::string parent_dir(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool make_dirs(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        const std::string cur = dir.substr(0, pos);
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), kDirMode) != 0 && errno != EEXIST) return false;
    }
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool lock(const Fd& fd, int how) {
    while (::flock(fd.get(), how) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// The lock file for readers. Readers never create directories; when the lock
// cannot be had at all (no directory yet, or no right to create the lock
// file) they read without it, which is still safe because writers only ever
// rename a complete file into place.
Fd shared_lock(const std::string& lock_path) {
    Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
    if (!fd) fd = Fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd && !lock(fd, LOCK_SH)) fd = Fd();
    return fd;
}

// Whole file into bytes: nullopt on an error other than "no such file",
// which reads as empty.
std::optional<std::vector<unsigned char>> read_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return std::vector<unsigned char>{};
        return std::nullopt;
    }
    std::vector<unsigned char> out;
    unsigned char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

bool write_all(int fd, std::span<const unsigned char> data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool replace_file(const std::string& path, std::span<const unsigned char> content) {
    const std::string tmp = path + ".tmp";
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
    if (!fd) return false;
    // A temporary left behind by a crash may carry another mode.
    bool ok = ::fchmod(fd.get(), kFileMode) == 0 && write_all(fd.get(), content) && ::fsync(fd.get()) == 0;
    ok = fd.close() && ok;
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) {
        const int err = errno;  // callers report why the write failed
        ::unlink(tmp.c_str());
        errno = err;
        return false;
    }
    // Make the rename itself durable.
    Fd dir(::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
    return true;
}

}  // namespace


std::string store_path() { return root_path(kStorePath); }

std::vector<unsigned char> encode(const Items& items) {
    std::vector<unsigned char> out(kMagic.begin(), kMagic.end());
    for (const auto& [item, value] : items) {
        put_u32(out, item);
        put_u32(out, static_cast<std::uint32_t>(value.size()));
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
        return d;
    }
    auto rest = data.subspan(kMagic.size());
    while (!rest.empty()) {
        if (rest.size() < 8) {
            d.complete = false;
            break;
        }
        const std::uint32_t item = get_u32(rest.first(4));
        const std::uint32_t len = get_u32(rest.subspan(4, 4));
        rest = rest.subspan(8);
        if (len > rest.size()) {
            d.complete = false;
            break;
        }
        d.items[item].assign(rest.begin(), rest.begin() + len);
        rest = rest.subspan(len);
    }
    return d;
}

std::optional<Items> StoreFile::load() const {
    const Fd lk = shared_lock(path_ + ".lock");
    auto bytes = read_file(path_);
    if (!bytes) return std::nullopt;
    return decode(*bytes).items;
}

std::optional<Items> StoreFile::update(const std::function<bool(Items&)>& change) const {
    if (!make_dirs(parent_dir(path_))) return std::nullopt;
    const Fd lk(::open((path_ + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
    if (!lk || !lock(lk, LOCK_EX)) return std::nullopt;
    // Never overwrite what could not be read: the old values would be lost.
    auto bytes = read_file(path_);
    if (!bytes) return std::nullopt;
    Items items = decode(*bytes).items;
    if (!change(items)) return items;
    if (!replace_file(path_, encode(items))) return std::nullopt;
    return items;
}

}  // namespace cwmp::vexta
