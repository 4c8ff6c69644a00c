// RAII descriptors and whole-file helpers, shared by the agent, the two
// stand-ins and lb_pkt_gen (library cpe_base).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace cwmp {

// Owns one file descriptor; closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);
    // Closes now; false when close reported an error (it can report a late
    // write error, which a writer must not ignore).
    [[nodiscard]] bool close();

private:
    int fd_ = -1;
};

namespace file {

// Whole content of a file, or nullopt when it cannot be read (errno tells
// why, ENOENT for a missing file).
std::optional<std::string> read_all(const std::string& path);

// At most max_bytes from the start of a file; nullopt when it cannot be read.
std::optional<std::string> read_prefix(const std::string& path, std::size_t max_bytes);

// Writes all of data, retrying short writes and interruptions.
[[nodiscard]] bool write_all(int fd, std::string_view data);
[[nodiscard]] bool write_all(int fd, std::span<const unsigned char> data);

// Replaces the file with content atomically: a reader sees the old or the
// new content, never half of one, and the content is on disk when this
// returns true. The content is written into an unnamed file of the target's
// directory that gets a name only for the instant before it is renamed over
// the target, so a crash leaves no copy of it behind (see
// remove_stale_temporaries for that instant, and for file systems without
// unnamed files). The target gets the given mode. The directory must exist.
// A target that already is a plain file with this content and mode is left
// as it is (no write, no sync).
// Returns false on any failure (errno set; the old file is then untouched).
[[nodiscard]] bool write_atomic(const std::string& path, std::string_view content, unsigned mode = 0644);
[[nodiscard]] bool write_atomic(const std::string& path, std::span<const unsigned char> content,
                                unsigned mode = 0644);

// Removes the temporaries that write_atomic(path, ...) calls interrupted by
// a crash may have left (regular files named "<name of path>.tmp*" beside
// it); returns how many were removed. Call it only while no other writer of
// that path runs: at start-up, or under the lock that serialises writers.
int remove_stale_temporaries(const std::string& path);

bool exists(const std::string& path);
bool is_directory(const std::string& path);

// Removes a file; true also when there was none.
bool remove(const std::string& path);

// Creates the directory and its parents (like mkdir -p); true when it exists
// as a directory afterwards.
bool make_dirs(const std::string& path, unsigned mode = 0755);

// The directory part of a path: "." for a bare name, "/" for a file in "/".
std::string dir_of(const std::string& path);

}  // namespace file
}  // namespace cwmp
