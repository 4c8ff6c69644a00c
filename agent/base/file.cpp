/*
 * Provides file-descriptor ownership and whole-file reading and writing. write_atomic first skips
 * the write when holds_already finds the same file in place. Otherwise it writes into an O_TMPFILE
 * file of the target directory through fill, names it with link_unnamed, and moves it over the
 * target with rename_into_place, which also syncs the directory. write_named is the fallback with
 * an mkostemp temporary when unnamed files are unavailable. Temporaries share the name
 * "<target>.tmp" plus a suffix, and remove_stale_temporaries deletes by that prefix.
 */
#include "base/file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cwmp {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool UniqueFd::close() {
    if (fd_ < 0) return true;
    // fd_ is set to -1 before ::close runs, so even a failed close is not repeated by the
    // destructor.
    return ::close(std::exchange(fd_, -1)) == 0;
}

namespace file {
namespace {

constexpr std::string_view kTempMark = ".tmp";

// Keeps errno across cleanup calls so that callers can report the first
// failure.
class ErrnoKeeper {
public:
    // Captures errno at construction and restores it at destruction, so cleanup calls in between
    // cannot overwrite the error being reported.
    ErrnoKeeper() : saved_(errno) {}
    ~ErrnoKeeper() { errno = saved_; }
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

private:
    int saved_;
};

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool fill(int fd, std::string_view content, unsigned mode) {
    // fchmod comes first and is not affected by the umask, so the target ends up with exactly this
    // mode. The fsync puts the data on disk before the rename makes it visible.
    return ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && write_all(fd, content) && ::fsync(fd) == 0;
}

void unlink_keeping_errno(const std::string& path) {
    const ErrnoKeeper keep;
    ::unlink(path.c_str());
}

// Six characters that make a temporary's name unique.
std::string random_suffix() {
    static constexpr std::string_view kChars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char r[6] = {};
    // A short or failed getrandom falls back to the clock. The pid lands in bits 32 to 47, which
    // feed the last two bytes.
    if (::getrandom(r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        // No entropy yet (early boot): the clock still differs between calls.
        auto t = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
        t ^= static_cast<unsigned long long>(::getpid()) << 32;
        for (auto& b : r) {
            b = static_cast<unsigned char>(t);
            t >>= 8;
        }
    }
    std::string out;
    // Each byte picks one of 62 characters by remainder.
    for (const unsigned char b : r) out += kChars[b % kChars.size()];
    return out;
}

// Names the unnamed file fd "<path>.tmpXXXXXX"; false when the file system
// or the missing /proc does not allow it.
bool link_unnamed(int fd, const std::string& path, std::string& tmp) {
    const std::string proc = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 100; ++attempt) {
        tmp = path + std::string(kTempMark) + random_suffix();
        // linkat through /proc/self/fd with AT_SYMLINK_FOLLOW gives the unnamed file this name. A
        // name that is taken (EEXIST) is retried with a new suffix, up to 100 times; any other
        // error stops at once.
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

// True when path is already a plain file (not a link, one name) with this
// content and mode: replacing it would change nothing but cost two syncs.
bool holds_already(const std::string& path, std::string_view content, unsigned mode) {
    // O_NOFOLLOW makes a symbolic link at path fail to open, so it is always rewritten, and the
    // rename then replaces the link itself.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    struct stat st {};
    // A file with other hard links is rewritten too, so path gets its own inode and the other
    // names keep the old content.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
        (st.st_mode & 07777) != (mode & 07777) || static_cast<std::uint64_t>(st.st_size) != content.size())
        return false;
    std::string have(content.size(), '\0');
    std::size_t got = 0;
    while (got < have.size()) {
        const ssize_t n = ::read(fd.get(), have.data() + got, have.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    char extra = 0;
    // The extra one-byte read must hit end of file, which catches a file that grew after fstat.
    return ::read(fd.get(), &extra, 1) == 0 && have == content;
}

bool rename_into_place(const std::string& tmp, const std::string& path) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // The temporary is removed while errno still holds rename's error.
        unlink_keeping_errno(tmp);
        return false;
    }
    // Make the rename itself durable.
    const ErrnoKeeper keep;
    const UniqueFd dir(::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A failed directory open or sync is ignored; the content is already in place.
    if (dir) (void)::fsync(dir.get());
    return true;
}

// The same with a named temporary from the start, for file systems without
// unnamed files; a crash may leave this one behind.
bool write_named(const std::string& path, std::string_view content, unsigned mode) {
    std::string tmp = path + std::string(kTempMark) + "XXXXXX";
    // mkostemp replaces the six X's of tmp in place with a unique name.
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) return false;
    bool ok = fill(fd.get(), content, mode);
    // close runs first, so the descriptor is closed even when fill failed, and its error also
    // counts.
    ok = fd.close() && ok;
    if (!ok) {
        unlink_keeping_errno(tmp);
        return false;
    }
    return rename_into_place(tmp, path);
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::optional<std::string> read_all(const std::string& path) {
    return read_prefix(path, std::string::npos);
}

std::optional<std::string> read_prefix(const std::string& path, std::size_t max_bytes) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    std::string out;
    char buf[65536];
    while (out.size() < max_bytes) {
        const std::size_t want = std::min(sizeof buf, max_bytes - out.size());
        const ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_all(int fd, std::span<const unsigned char> data) {
    return write_all(fd, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

bool write_atomic(const std::string& path, std::string_view content, unsigned mode) {
    if (holds_already(path, content, mode)) return true;
    // The open mode keeps only the permission bits; fill's fchmod later applies the full mode.
    UniqueFd fd(::open(dir_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, static_cast<mode_t>(mode & 0777)));
    if (!fd) return write_named(path, content, mode);
    // On failure here the file has no name yet and disappears when fd closes.
    if (!fill(fd.get(), content, mode)) return false;
    std::string tmp;
    // The unnamed file is dropped with fd on return, and the content is written again under a
    // named temporary.
    if (!link_unnamed(fd.get(), path, tmp)) return write_named(path, content, mode);
    if (!fd.close()) {
        unlink_keeping_errno(tmp);
        return false;
    }
    return rename_into_place(tmp, path);
}

bool write_atomic(const std::string& path, std::span<const unsigned char> content, unsigned mode) {
    return write_atomic(path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()),
                        mode);
}

int remove_stale_temporaries(const std::string& path) {
    // For "/data/cfg.xml" the prefix is "cfg.xml.tmp", which matches both the six-character
    // suffixes of write_atomic and those of mkostemp.
    const std::string prefix = base_name(path) + std::string(kTempMark);
    const int dfd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return 0;
    // On success the DIR owns dfd and closedir closes it; only a failed fdopendir needs the
    // explicit close.
    const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dfd));
    if (!dir) {
        ::close(dfd);
        return 0;
    }
    int removed = 0;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view name = e->d_name;
        if (!name.starts_with(prefix)) continue;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW makes links and other non-regular entries be skipped, not followed.
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
    }
    return removed;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A missing file (ENOENT) counts as removed.
bool remove(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

bool make_dirs(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    if (is_directory(path)) return true;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        // Each pass makes the next prefix up to a '/': "/a/b" creates "/a", then "/a/b". The
        // search starts after position 0, so the root is never created.
        pos = path.find('/', pos + 1);
        const std::string cur = path.substr(0, pos);
        if (cur.empty()) continue;
        // EEXIST is accepted even for a non-directory; the final is_directory check decides the
        // result.
        if (::mkdir(cur.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
    }
    return is_directory(path);
}

std::string dir_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace file
}  // namespace cwmp
