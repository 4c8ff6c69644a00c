// The session handler: one thread per session drives the CWMP exchange from
// the agent's side, from the Inform to the final empty POST.
#pragma once

#include <functional>
#include <span>

// 1 after the handler answered a 204 with an empty POST; cleared when a
// session ends through that path. Kept across sessions.
extern int empty_post_sent;

// Starts the handler thread of a session whose transport is up; 0 or -1.
[[nodiscard]] int init_handler();

// Serialises xmlroot into a POST (the document dropped afterwards) in buf;
// the request's length or -1. A document too big for the buffer is replaced
// by a 9004 fault response, one that cannot be serialised by a 9001 one.
[[nodiscard]] int save_to_sendbuf(std::span<char> buf);

namespace cwmp::session {
// Work that runs after every session, before the transport is released
// (the deferred tasks). Installed at start-up.
void set_end_of_session_work(std::function<void()> work);
// The handler thread's body (tests run it on their own thread).
void handle_recv_data();
}  // namespace cwmp::session
