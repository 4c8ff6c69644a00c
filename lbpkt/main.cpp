// lb_pkt_gen: turns the WAN load-balancing weights into the interleaved
// packet-distribution list. No arguments, nothing on standard output;
// problems go to the system log and the exit status is always 0. Only a
// command line with words in it is answered: --help with the usage, anything
// else as a mistake, before the job runs.
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <syslog.h>

#include "base/file.h"
#include "lb_pkt.h"

namespace {

constexpr const char* kUsage =
    "usage: lb_pkt_gen\n"
    "  Reads the WAN identifiers (line 1) and their weights (line 2) from\n"
    "  /var/nat/lb_wan_weight and writes the interleaved packet list to\n"
    "  /var/nat/lb_pkt_list (both under $CPE_ROOT when it is set).\n"
    "  Takes no arguments; prints nothing; problems go to the system log and\n"
    "  the exit status is 0.\n"
    "  -h, --help  this text\n";

}  // namespace

int main(int argc, char* argv[]) {
    if (argc > 1) {
        const std::string_view arg = argv[1];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        std::fprintf(stderr, "lb_pkt_gen: %s %s\nsee lb_pkt_gen --help\n",
                     arg.starts_with("-") ? "unknown option" : "unexpected argument", argv[1]);
        return 2;
    }
    openlog("lb_pkt_gen", 0, LOG_USER);

    // No more of the weights file than the line buffer reads can matter.
    const std::string in_path = cwmp::lbpkt::root_path(cwmp::lbpkt::kWeightPath);
    std::string input;
    if (auto head = cwmp::file::read_prefix(in_path, cwmp::lbpkt::kInputUsed)) {
        input = std::move(*head);
    } else {
        syslog(LOG_USER | LOG_INFO, "%s[%d]: open %s fail!", "main", __LINE__, in_path.c_str());
    }

    const auto result = cwmp::lbpkt::generate(cwmp::lbpkt::read_lines(input));
    if (result.refused) {
        syslog(LOG_USER | LOG_INFO, "%s[%d]: list of %lld entries too long!", "main", __LINE__,
               static_cast<long long>(result.length));
    }

    const std::string out_path = cwmp::lbpkt::root_path(cwmp::lbpkt::kListPath);
    const cwmp::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) {
        syslog(LOG_USER | LOG_INFO, "%s[%d]: open %s fail!", "main", __LINE__, out_path.c_str());
    } else {
        // A failed write has nowhere to be reported: the program always ends with 0.
        (void)cwmp::file::write_all(out.get(), result.output);
    }

    closelog();
    return 0;
}
