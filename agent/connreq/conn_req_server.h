// The TCP connection-request server: the ACS's GET of the connection-request
// URL, authenticated with HTTP digest (MD5, qop "auth"), answered, and on
// success the event "6 CONNECTION REQUEST" and a post of SEM_INFORM.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>

#include "connreq/support.h"

// Texts of the challenge and of the success answer.
extern const char s_realm[];         // "DigAuth"
extern const char s_algorithm[];     // "MD5"
extern const char s_qop[];           // "auth"
extern const char s_domain[];        // "/"
extern const char s_display_text[];  // "Connection Request OK"

// Owned by the server thread: the nonce of the last challenge (63
// characters; empty until the first challenge; the outstanding ones are in
// server_nonces()) and the date text of the answer being built.
extern char s_nonce[64];
extern char s_date[32];

// The fields of a digest Authorization value, each kept whole.
struct conn_req_auth {
    std::string username;
    std::string realm;
    std::string qop;
    std::string algorithm;  // "MD5" when the request named none
    std::string uri;
    std::string nonce;
    std::string nc;
    std::string cnonce;
    std::string response;
};

// Starts the detached server thread. 0, or -1 when it cannot be started.
[[nodiscard]] int init_CRS();

// Serves one accepted connection (read, verify, answer), blocking for at
// most the request wait. 0 when an answer was written whole, -1 when the
// connection is closed without one or the answer could not be written.
// The server itself reads its connections side by side (serve_connections)
// and answers through respond().
[[nodiscard]] int str_process(int fd);
[[nodiscard]] int verify_conn_req(int fd);

// The method and the target of the request line (the text up to the first
// CR or LF). 0, or -1 when the line lacks them.
[[nodiscard]] int parse_first_line(std::string_view request, std::string& method, std::string& target);

// Parses an Authorization value (the text after "Authorization:"). 0, or -1
// when its scheme is not "Digest".
[[nodiscard]] int parse_authorization_line(std::string_view value, conn_req_auth& auth);

namespace cwmp::connreq {

// The challenges a server has sent and not yet forgotten. Several are
// outstanding at once, so that one client asking for challenges never
// invalidates the nonce another client is about to use: each lives
// kNonceLife of agent time; a peer address holds at most kNoncesPerPeer
// (its oldest goes first) and the book at most kMaxNonces (the oldest of
// the peer that holds most goes first). A nonce proves a request once per
// nonce count: nc must grow with every use.
class NonceBook {
public:
    static constexpr std::size_t kMaxNonces = 64;
    static constexpr std::size_t kNoncesPerPeer = 8;
    static constexpr std::int64_t kNonceLife = 300;  // seconds of agent time

    // Records a nonce issued at `now` to `peer` (any text naming it).
    void add(std::string nonce, std::string peer, std::int64_t now);
    // Whether the nonce is outstanding at `now`.
    bool known(std::string_view nonce, std::int64_t now) const;
    enum class Use { Fresh, Unknown, Replay };
    // An authentic digest used this nonce with this nc (8 hexadecimal
    // digits): Fresh, and recorded, when the nonce is outstanding and nc is
    // higher than every nc accepted with it before.
    Use use(std::string_view nonce, std::string_view nc, std::int64_t now);
    void clear() { entries_.clear(); }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string nonce;
        std::string peer;
        std::int64_t issued;
        std::optional<std::uint32_t> last_nc;
    };
    void expire(std::int64_t now);
    std::deque<Entry> entries_;  // oldest first
};

// The nonces of the running server (its thread only; tests).
NonceBook& server_nonces();

// What a request earns.
enum class Verdict {
    Close,      // no answer: wrong method or target, no digest, unreadable configuration
    Challenge,  // 401 with a new nonce
    Accept,     // 200 and a session
};

// The verdict on one received request, given the outstanding nonces at
// `now` (agent seconds); an accepted request's nc is recorded. Credentials
// are read only when a digest is to be verified.
Verdict judge_request(std::string_view request, NonceBook& nonces, std::int64_t now,
                      const CredentialSource& credentials);

// Judges a received request and writes its answer on fd (a challenge's
// nonce goes into server_nonces() for `peer`); on success queues the event
// and posts SEM_INFORM. As str_process.
int respond(int fd, std::string_view request, const std::string& peer, Verdict* verdict = nullptr);

// The server's loop: accepts on `listener` and serves up to
// kMaxConnections connections side by side until `stop_fd` (-1: never)
// becomes readable. When the set is full, the connection that has been
// idle longest is closed for the new one. Each connection has kIdleWait
// from its last byte and kRequestWait from its start for its request; what
// arrived by then is judged. Failed accepts are retried after kAcceptPause;
// the listener stays open.
void serve_connections(int listener, int stop_fd = -1);
inline constexpr std::size_t kMaxConnections = 16;
inline constexpr std::chrono::seconds kIdleWait{5};
inline constexpr std::chrono::milliseconds kAcceptPause{500};

// Test seam: the accept call of serve_connections (accept4 when null).
using AcceptFunction = int (*)(int, sockaddr*, socklen_t*, int);
void set_accept_function(AcceptFunction f);

// The value of the first "Authorization:" header line (any case) before the
// empty line, or nullopt.
std::optional<std::string_view> find_authorization(std::string_view request);

// True when the digest fields prove the credentials for the nonce.
bool digest_authentic(const conn_req_auth& auth, std::string_view nonce, const Credentials& credentials);

// The two answers, byte for byte.
std::string answer_401(std::string_view date, std::string_view nonce);
std::string answer_200(std::string_view date);

// A new nonce: 63 characters of the Base64 alphabet from the kernel's random
// source (empty when that fails).
std::string make_nonce();

// ctime text of the local time t (seconds since 1970), without its line feed.
std::string date_text(std::int64_t t);

// How long the server waits for a whole request, and how much of it it reads.
inline constexpr std::chrono::seconds kRequestWait{10};
inline constexpr std::size_t kRequestLimit = 1024;

// Reads a request: until the empty line that ends its header, kRequestLimit
// bytes, the peer's end or `wait` of real time, whichever comes first.
// nullopt when nothing arrived.
std::optional<std::string> read_request(int fd, std::chrono::milliseconds wait);

// The port the server listens on once it is bound (0 before).
int listening_port();

}  // namespace cwmp::connreq
