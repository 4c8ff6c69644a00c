// RAII descriptors and whole-file helpers.
#pragma once

#include <optional>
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

private:
    int fd_ = -1;
};

namespace file {

// Whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> read_all(const std::string& path);

// Replaces the file with content atomically: a temporary file in the same
// directory with the given mode, fsync, rename. A reader sees the old or the
// new content, never half of one. Returns false on any failure (the old file
// is then untouched).
bool write_atomic(const std::string& path, std::string_view content, unsigned mode = 0644);

bool exists(const std::string& path);
bool is_directory(const std::string& path);

// Creates the directory and its parents (like mkdir -p).
bool make_dirs(const std::string& path, unsigned mode = 0755);

}  // namespace file
}  // namespace cwmp
