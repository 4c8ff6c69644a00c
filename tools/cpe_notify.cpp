// cpe_notify: sends one command line to the running cpe_agent over its local
// message queue, as the router's other programs do when they change
// something behind the agent's back.
//
//     cpe_notify [-F DIR] COMMAND [FIELD...]
//
// The queue belongs to the agent's configuration directory (its key is made
// from DIR/param.xml), so DIR must be the directory the agent was started
// with (-F). The command is checked here with the agent's own rules before
// it is sent.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "base/root_path.h"
#include "notify/cli_queue.h"

namespace {

namespace cli = cwmp::cli;

// Where the router keeps the agent's configuration (under CPE_ROOT).
constexpr const char* kDefaultConfDir = "/etc/Tolvaneer/conf/";

// Parses leading options, joins the remaining arguments into one command line, checks it with
// cli::parse_command and sends it without blocking on the agent's existing System V queue. The
// queue is found from DIR plus cli::kKeyFile through cli::queue_key and msgget. Each outcome maps
// to one of these three exit statuses.
constexpr int kSent = 0;
constexpr int kNotSent = 1;
constexpr int kUsage = 2;

// Writes to stdout when help was asked for and to stderr when the arguments were wrong.
void usage(std::FILE* out) {
    std::fprintf(out,
                 "usage: cpe_notify [-F DIR] COMMAND [FIELD...]\n"
                 "       cpe_notify --help\n"
                 "\n"
                 "Sends one command to the cpe_agent started with -F DIR (default: %s under\n"
                 "CPE_ROOT); the queue's key is made from DIR/param.xml.\n"
                 "\n"
                 "  1                         the ACS changed: bootstrap\n"
                 "  2 NAME...                 these parameters changed value\n"
                 "  3 LEVEL MODE SIZE MODULE  new log settings\n"
                 "  4 COUNT                   TransferComplete retry limit\n"
                 "  5 SECONDS                 new periodic inform interval\n"
                 "  6 PATH NUMBER...          these object instances were added\n"
                 "  7 PATH...                 these object instances were deleted\n"
                 "  8 0|1                     periodic inform disabled or enabled\n"
                 "  9 SECONDS                 new periodic inform reference time\n"
                 "\n"
                 "At most 99 names, paths or pairs, 255 bytes in all. Names are full parameter\n"
                 "names (InternetGatewayDevice.X.Y), paths end with \".\".\n"
                 "Exit status: 0 sent, 1 not sent (no agent queue, queue full, ...), 2 usage.\n",
                 kDefaultConfDir);
}

// Returns the status it is given, so each error path is a single `return fail(...)`.
int fail(int status, const std::string& text) {
    std::fprintf(stderr, "cpe_notify: %s\n", text.c_str());
    return status;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::string dir;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return kSent;
        }
        if (a == "-F") {
            if (i + 1 >= argc) return fail(kUsage, "-F needs a directory");
            dir = argv[++i];
            continue;
        }
        if (a == "--") {
            ++i;
            break;
        }
        // A dash followed by a digit, such as "-3", is taken as the start of the command rather
        // than an option, and so is a lone "-".
        if (a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9')) {
            usage(stderr);
            return fail(kUsage, "unknown option " + std::string(a));
        }
        // The first argument that is not an option ends option parsing, so later arguments that
        // look like options become command fields.
        break;
    }
    if (i >= argc) {
        usage(stderr);
        return kUsage;
    }
    if (dir.empty()) dir = cwmp::sys::root_path(kDefaultConfDir);
    // Makes appending cli::kKeyFile give a path inside DIR, e.g. "/tmp/conf" becomes "/tmp/conf/".
    if (dir.back() != '/') dir += '/';

    std::string line;
    for (; i < argc; ++i) {
        // Fields are joined with single spaces, e.g. arguments "2" and "A.B" give "2 A.B".
        if (!line.empty()) line += ' ';
        line += argv[i];
    }
    // Uses >= because the send length is line.size() + 1, so the line must leave one byte of mtext
    // free.
    if (line.size() >= cli::kTextSize)
        return fail(kUsage, "the command is " + std::to_string(line.size()) + " bytes long; at most " +
                                std::to_string(cli::kTextSize - 1) + " fit in one message");
    const cli::ParseResult parsed = cli::parse_command(line);
    if (!parsed.command) return fail(kUsage, "wrong command \"" + line + "\": " + parsed.error);

    const std::string key_file = dir + cli::kKeyFile;
    const std::optional<key_t> key = cli::queue_key(key_file);
    if (!key) return fail(kNotSent, "no queue key: " + key_file + ": " + std::strerror(errno));
    // Flag 0 only opens an existing queue and never creates one, so ENOENT means no agent made a
    // queue under this key.
    const int id = ::msgget(*key, 0);
    if (id < 0) {
        if (errno == ENOENT)
            return fail(kNotSent, "the agent's queue for " + dir + " does not exist (is cpe_agent running with -F " +
                                      dir + "?)");
        if (errno == EACCES) return fail(kNotSent, "the agent's queue for " + dir + " belongs to another user");
        return fail(kNotSent, std::string("the agent's queue cannot be opened: ") + std::strerror(errno));
    }
    cli::Message msg;
    std::memcpy(msg.mtext, line.data(), line.size());
    // The length includes one byte past the text, which the size check keeps inside mtext.
    // IPC_NOWAIT makes a full queue fail with EAGAIN instead of blocking.
    if (::msgsnd(id, &msg, line.size() + 1, IPC_NOWAIT) != 0) {
        if (errno == EAGAIN) return fail(kNotSent, "the agent's queue is full; nothing was sent");
        return fail(kNotSent, std::string("sending failed: ") + std::strerror(errno));
    }
    return kSent;
}
