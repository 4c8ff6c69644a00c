// fast_acs: an ACS that costs little per session, so that one host can run
// thousands of agents against it (bench/fleet_run --fast-acs). One thread,
// epoll, one fixed script per session:
//   Inform      -> 200 InformResponse (the Inform's cwmp:ID echoed, MaxEnvelopes 1)
//   empty POST  -> 204, and the connection is closed (the session is complete)
//   anything else -> 204 and close.
// Prints "listening URL" first, then one line per Inform ("Inform SERIAL
// CODES"), and at SIGTERM or SIGINT a summary line ("informs N completed N
// serials N errors N"). Loopback only. Not a parser of the agent's: it looks
// for the few elements it needs by their text.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace {

// Set only by the signal handler. The loop tests it after each epoll_wait, whose 200 ms timeout
// means a stop is seen soon even when no client is active.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Owns its socket and closes it when destroyed, so erasing the entry from conns closes the
// connection. Copying is deleted so the fd is closed once. in holds bytes not yet answered, and
// out holds bytes not yet written. close_after drops the connection once out has drained and stops
// serving further input.
struct Conn {
    explicit Conn(int f) : fd(f) {}
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    int fd;
    std::string in;
    std::string out;
    bool close_after = false;
    ~Conn() { ::close(fd); }
};

// Headers are lowercased so that field names match in any case.
std::string lower(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// The text of the next element called name (any prefix) at or after from;
// from moves past it, or to npos when there is none.
std::string element(std::string_view body, std::string_view name, std::size_t& from) {
    // Example: in `<cwmp:ID soap-env:mustUnderstand="1">42</cwmp:ID>`, "ID" follows ':' and is
    // followed by a blank. The text between the next '>' and '<' is "42", and from stops at the
    // closing tag.
    constexpr auto npos = std::string_view::npos;
    while (from < body.size()) {
        const std::size_t at = body.find(name, from);
        // A match at offset 0 has no preceding character to check, so the search gives up there.
        if (at == npos || at == 0) break;
        from = at + name.size();
        const char before = body[at - 1];
        const char after = from < body.size() ? body[from] : '\0';
        // The name must follow '<' or ':' (any namespace prefix) and be followed by '>' or a
        // blank. This rejects matches inside longer names, such as "ID" within "IDs".
        if ((before != '<' && before != ':') || (after != '>' && after != ' ')) continue;
        const std::size_t lt = body.rfind('<', at);
        // If the nearest '<' opens a closing tag such as "</cwmp:ID>", the match is skipped.
        if (lt == npos || body[lt + 1] == '/') continue;  // a closing tag
        const std::size_t gt = body.find('>', from);
        if (gt == npos) break;
        const std::size_t end = body.find('<', gt);
        if (end == npos) break;
        // The text runs only to the next '<'. An element that holds child elements therefore
        // yields "".
        from = end;
        return std::string(body.substr(gt + 1, end - gt - 1));
    }
    // npos in from is how callers tell "no such element" from an element with empty text.
    from = npos;
    return {};
}

// serials counts distinct serial numbers, and an empty serial counts as one of them.
struct Stats {
    unsigned long informs = 0, completed = 0, errors = 0;
    std::set<std::string> serials;
};

std::string inform_response(const std::string& id) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<soap-env:Envelope xmlns:soap-enc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
        "xmlns:soap-env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:cwmp=\"urn:dslforum-org:cwmp-1-0\">"
        "<soap-env:Header><cwmp:ID soap-env:mustUnderstand=\"1\">" +
        id +
        "</cwmp:ID></soap-env:Header><soap-env:Body><cwmp:InformResponse><MaxEnvelopes>1</MaxEnvelopes>"
        "</cwmp:InformResponse></soap-env:Body></soap-env:Envelope>";
    // The header has no connection: close, so the agent can send its empty POST on the same
    // connection.
    return "HTTP/1.1 200 OK\r\ncontent-type: text/xml; charset=\"utf-8\"\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

const char kNoContent[] = "HTTP/1.1 204 No Content\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
const char kBad[] = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// Answers every whole request in c.in.
void serve(Conn& c, Stats& st) {
    for (;;) {
        // Nothing is answered until the whole header has arrived.
        const std::size_t head_end = c.in.find("\r\n\r\n");
        if (head_end == std::string::npos) return;
        const std::string head = lower(std::string_view(c.in).substr(0, head_end));
        std::size_t length = 0;
        // Chunked bodies are not handled: the request gets a 400, the buffered input is thrown
        // away, and the connection is closed.
        if (head.find("transfer-encoding:") != std::string::npos) {
            ++st.errors;
            c.out += kBad;
            c.close_after = true;
            c.in.clear();
            return;
        }
        // The search starts from the newline so the field is matched at the start of a line.
        // "\ncontent-length:" is 16 characters, so at + 16 points at the value. Without the field,
        // length stays 0.
        if (const std::size_t at = head.find("\ncontent-length:"); at != std::string::npos)
            length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
        // The body must be complete before the request is answered.
        if (c.in.size() < head_end + 4 + length) return;
        const std::string body = c.in.substr(head_end + 4, length);
        // Consumed bytes are removed, so the loop can answer further requests queued behind this
        // one.
        c.in.erase(0, head_end + 4 + length);
        std::size_t from = 0;
        // An Inform is recognised only by its element text, with or without a prefix.
        if (body.find(":Inform>") != std::string::npos || body.find("<Inform>") != std::string::npos) {
            ++st.informs;
            const std::string id = element(body, "ID", from);
            from = 0;
            const std::string serial = element(body, "SerialNumber", from);
            std::string codes;
            // Gathers every EventCode in order, joined by commas, until element reports none left.
            // An Inform without codes prints an empty list.
            for (from = 0;;) {
                std::string code = element(body, "EventCode", from);
                if (from == std::string::npos) break;
                if (!codes.empty()) codes += ',';
                codes += code;
            }
            st.serials.insert(serial);
            std::printf("Inform %s %s\n", serial.c_str(), codes.c_str());
            std::fflush(stdout);
            c.out += inform_response(id);
            // After an InformResponse the connection stays open for the agent's next POST.
            continue;
        }
        // Only an empty POST counts as a completed session. Any other body also gets a 204 and the
        // close, but is not counted.
        if (body.empty()) ++st.completed;
        c.out += kNoContent;
        c.close_after = true;
        return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string path = "/acs";
    // Options are read in pairs, and an unpaired last argument is ignored. Port 0, or a port that
    // does not parse, lets the system choose one, which getsockname reports.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view a = argv[i];
        if (a == "--port") port = std::atoi(argv[i + 1]);
        else if (a == "--path") path = argv[i + 1];
    }
    // With SIGPIPE ignored, writing to a peer that has gone gives an error from write instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    const int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(ls, 4096) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        std::perror("fast_acs: listen");
        return 1;
    }
    // The URL carries the real port. The path is only printed here and is never checked against
    // requests.
    std::printf("listening http://127.0.0.1:%u%s\n", ntohs(sa.sin_port), path.c_str());
    std::fflush(stdout);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = ls;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
    std::map<int, std::unique_ptr<Conn>> conns;
    Stats st;
    epoll_event evs[256];
    char buf[65536];
    while (!g_stop) {
        const int n = ::epoll_wait(ep, evs, 256, 200);
        for (int i = 0; i < n; ++i) {
            const int fd = evs[i].data.fd;
            if (fd == ls) {
                // Accepts until accept4 fails, typically with EAGAIN, so a burst of connections is
                // taken in one wakeup.
                for (;;) {
                    const int cfd = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                    if (cfd < 0) break;
                    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = cfd;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &cev);
                    conns.emplace(cfd, std::make_unique<Conn>(cfd));
                }
                continue;
            }
            const auto it = conns.find(fd);
            // Events for a descriptor that is no longer in conns are skipped.
            if (it == conns.end()) continue;
            Conn& c = *it->second;
            bool gone = false;
            // Hang-up and error events also read, so the read returns 0 or an error and the
            // connection is marked gone.
            if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                for (;;) {
                    const ssize_t r = ::read(fd, buf, sizeof buf);
                    if (r > 0) {
                        c.in.append(buf, static_cast<std::size_t>(r));
                        continue;
                    }
                    // End of stream, or any error other than EAGAIN or EINTR, marks the connection
                    // gone. Data read before that is still served below.
                    if (r == 0 || (errno != EAGAIN && errno != EINTR)) gone = true;
                    if (r < 0 && errno == EINTR) continue;
                    break;
                }
                // Once a closing answer is queued, later input is not served.
                if (!c.close_after) serve(c, st);
            }
            // Writes until done or until the socket is full. Bytes that remain wait for EPOLLOUT.
            while (!c.out.empty()) {
                const ssize_t w = ::write(fd, c.out.data(), c.out.size());
                if (w > 0) {
                    c.out.erase(0, static_cast<std::size_t>(w));
                    continue;
                }
                if (w < 0 && errno == EINTR) continue;
                if (w < 0 && errno == EAGAIN) break;
                gone = true;
                break;
            }
            epoll_event cev{};
            // EPOLLOUT is requested only while bytes are waiting, so an idle connection does not
            // wake the loop.
            cev.events = EPOLLIN | (c.out.empty() ? 0u : static_cast<unsigned>(EPOLLOUT));
            cev.data.fd = fd;
            // The descriptor leaves epoll before conns.erase closes it in Conn's destructor.
            if (gone || (c.close_after && c.out.empty())) {
                ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                conns.erase(it);
            } else {
                ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
            }
        }
    }
    // Printed once, after a stop signal ends the loop.
    std::printf("informs %lu completed %lu serials %zu errors %lu\n", st.informs, st.completed, st.serials.size(),
                st.errors);
    return 0;
}
