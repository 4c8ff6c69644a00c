// The session handler: one thread per session drives the CWMP exchange from
// the agent's side, from the Inform to the final empty POST. A session is a
// named set of steps; each step is one function that does its work and names
// the step that follows (docs/session.md has the table).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/chunked.h"
#include "session/qbuf.h"

// 1 after the handler answered a 204 with an empty POST; cleared when a
// session ends through that path. Kept across sessions, so it lives outside
// the session's own state; only the handler thread touches it.
extern int empty_post_sent;

// Starts the handler thread of a session whose transport is up; 0 or -1.
[[nodiscard]] int init_handler();

// Serialises xmlroot into a POST (the document dropped afterwards) in buf;
// the request's length or -1. A document too big for the buffer is replaced
// by a 9004 fault response, one that cannot be serialised by a 9001 one.
[[nodiscard]] int save_to_sendbuf(std::span<char> buf);
// The same into a message buffer, which grows for the request up to the
// message limit (cwmp::runtime::max_message_size): 9004 only beyond it.
[[nodiscard]] int save_to_sendbuf(qbuf_node& buf);

namespace cwmp::session {

// The steps of one session.
enum class Step {
    SendInform,    // build the Inform (again after a challenge) and queue it
    AwaitMessage,  // wait for received data, join a split message, classify it
    Dispatch,      // a 200 message: parse it, run its methods, build the answers
    SendAnswer,    // queue what the methods built (nothing built: an empty text/xml POST)
    SendRequests,  // queue the requests the agent owes (TransferComplete)
    EmptyPost,     // queue the empty POST that answers a 204
    End,           // deferred work, buffers back, transport stopped
};

const char* step_name(Step step);

// How a session ends (what the End step does besides stopping).
enum class Ending {
    Quiet,     // nothing more: a method that failed, no buffer
    Redirect,  // the ACS sent the agent elsewhere: the next session follows at once
    Retry,   // a failure: a retry session is scheduled
    Normal,  // the ACS has nothing more to say: authentication and cookies are cleared
};

// The parse result a session starts with: no message yet.
inline constexpr int kNoMessage = 10;
// 401 answers in a row after which the session ends as if the ACS had closed.
inline constexpr int kMaxChallenges = 3;
// Redirects followed in one session attempt (the sessions that follow each
// other by redirects); the next one ends the attempt as a failure, so that
// an ACS redirecting in a loop meets the retry back-off.
inline constexpr int kMaxRedirects = 5;

// The state of one session, owned by its handler thread. The globals that
// other modules write under their own names (inform_flag, ACS_MAX_ENVELOPES,
// hold_req_val, cpe_env_num, auth_status, the cookie flags, nonce_count) stay
// where they are; begin_session resets the per-session ones, the End step of
// a normal end clears authentication and cookies.
// A response whose body comes in the chunked coding, while it arrives: its
// head stays in the session's buffer, the body is decoded here.
struct ChunkedBody {
    explicit ChunkedBody(cwmp::http::ChunkedLimits limits) : decoder(limits) {}
    cwmp::http::ChunkedDecoder decoder;
    std::string body;
};

struct Session {
    Step step = Step::SendInform;
    int last = kNoMessage;             // parse result of the previous message
    std::unique_ptr<qbuf_node> rbuf;   // the message being joined or processed
    std::unique_ptr<ChunkedBody> chunked;  // the body of rbuf's message, when chunked
    int challenges = 0;                // 401 answers in a row
    int req_num = 0;                   // owed requests the SendRequests step sends
    // The last message queued was the empty POST answering a 204, and
    // nothing has arrived since: the ACS closing now is a normal end.
    bool after_final_post = false;
    // A whole message came over the current connection (the ACS answered
    // on it): if it closes now, the session goes on over a new one.
    bool answered_on_link = false;
    // The last message said "Connection: close": what the agent sends next
    // goes on a new connection.
    bool link_closing = false;
    int reconnects = 0;                // new connections opened within the session
    Ending ending = Ending::Quiet;
    // Whether the ACS closed the connection; by default the transport's
    // answer (tests give their own).
    std::function<bool()> closed_by_peer;
    // Opens a new connection to the ACS for the rest of the session (what
    // the old one still held is dropped); false when it cannot be opened.
    // By default the transport's (tests give their own).
    std::function<bool()> reconnect;
};

// Step 1 of a session: resets the session state and the per-session globals,
// makes owed requests sendable again.
void begin_session(Session& s);
// Runs s.step and moves s.step on to the step that follows (a tracing line
// per change); false once the End step has run. AwaitMessage blocks on
// SEM_RECV; the steps that queue a message post SEM_SEND.
bool run_step(Session& s);

// Whether a message of the session that ended last (or of any since the
// last call) went beyond the usual buffer size; clears the mark. The session
// cycle then gives the heap such a message took back to the system.
bool take_big_message_mark();

// Work that runs after every session, before the transport is released
// (the deferred tasks). Installed at start-up.
void set_end_of_session_work(std::function<void()> work);
// The handler thread's body: begin_session, then the steps up to End.
void handle_recv_data();

}  // namespace cwmp::session
