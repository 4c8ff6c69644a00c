// lb_pkt_gen: turns the WAN load-balancing weights into the interleaved
// packet-distribution list. No arguments, nothing on standard output;
// problems go to the system log and the exit status is always 0.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <syslog.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "lb_pkt.h"

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// The part of the weights file that can matter, or nothing when it cannot be
// read.
bool read_head(const std::string& path, std::string& out) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char buf[cwmp::lbpkt::kInputUsed];
    std::size_t have = 0;
    while (have < sizeof buf) {
        const ssize_t n = ::read(fd.get(), buf + have, sizeof buf - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    out.assign(buf, have);
    return true;
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

int main() {
    openlog("lb_pkt_gen", 0, LOG_USER);

    const std::string in_path = cwmp::lbpkt::root_path(cwmp::lbpkt::kWeightPath);
    std::string input;
    if (!read_head(in_path, input)) {
        syslog(LOG_USER | LOG_INFO, "%s[%d]: open %s fail!", "main", __LINE__, in_path.c_str());
        input.clear();
    }

    const auto result = cwmp::lbpkt::generate(cwmp::lbpkt::read_lines(input));
    if (result.refused) {
        syslog(LOG_USER | LOG_INFO, "%s[%d]: list of %lld entries too long!", "main", __LINE__,
               static_cast<long long>(result.length));
    }

    const std::string out_path = cwmp::lbpkt::root_path(cwmp::lbpkt::kListPath);
    const Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) {
        syslog(LOG_USER | LOG_INFO, "%s[%d]: open %s fail!", "main", __LINE__, out_path.c_str());
    } else {
        write_all(out.get(), result.output);
    }

    closelog();
    return 0;
}
