// The transport of one CWMP session: the connection to the ACS, the send and
// receive threads that move buffers between it and the queues, the teardown
// at the end of a session, and the retry back-off of failed sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "session/acs_url.h"  // the connection state start_comm fills in
#include "tls/stream.h"

// Result of the send thread's current or last send: -1 waiting or busy, 0
// success, negative error. Atomic: written by p_send.
extern std::atomic<int> send_success;
// The raw interval chosen at the tenth retry; later retries wait as long.
// Atomic: written by post_retry (handler, or main when opening fails).
extern std::atomic<int> final_retry_interval;
// The current session's connection: 0 plain TCP, 1 TLS (an https URL).
extern std::atomic<int> conn_mode;

// Opens the session's transport: takes the session token, connects to the
// ACS URL of the agent configuration and starts the two threads; 0, or -1
// after scheduling a retry and giving the token back.
[[nodiscard]] int start_comm();
// Schedules a retry session with the exponential back-off; 0.
int post_retry();
// Closes the session's connection; 0.
int destroy_comm_modules_res();

// Waits up to timeout seconds for the socket to take data, then sends all of
// text: 0, -1 (not all taken or error), -4 (timeout), -3 (not ready), -2
// (mode 1, TLS, not carried).
[[nodiscard]] int sock_send(int fd, std::string_view text, int timeout, int mode);
// Waits up to timeout seconds for data, then one receive of at most
// buf.size() - 1 bytes, NUL-terminated: the byte count (0 when the peer
// closed), -1 error, -4 timeout, -3 not ready, -2 mode 1.
[[nodiscard]] int sock_recv(int fd, std::span<char> buf, int timeout, int mode);
// Non-blocking connect with a 30-second limit, then back to blocking; 0 or -1.
[[nodiscard]] int init_socket_http_mode(const std::string& ip, int port, int fd);

// A random whole number in [low, high] (low when high < low), from the
// random source below.
[[nodiscard]] int get_random_time(int low, int high);

// base to the power n (n >= 0; 1 for n <= 0), saturating at INT_MAX / INT_MIN.
[[nodiscard]] int my_pow(int base, int n);

namespace cwmp::session {

// The handler's side of the session's transport.
// Counts a message put on the send queue (before SEM_SEND is posted).
void note_message_queued();
// Waits until the send thread is done with every queued message (sent or
// failed), or has stopped, or nothing was queued.
void wait_sends_done();
// True when the ACS closed the current connection (a receive returned 0
// bytes, or the end of the stream is waiting in the socket).
bool peer_closed();
// Replaces the session's connection by a new one to the same ACS (handler
// thread): waits until the send thread is done with what was queued, takes
// the receive thread off the old connection, drops what it still queued
// from it, closes it and opens the new one (with the TLS handshake for
// https). False when the new connection cannot be opened; the session must
// then end.
bool reconnect_transport();
// Stops both transport threads at the end of the session: the receive thread
// ends at once, the send thread after SEM_SEND and SEM_HANDLER_ABORT.
void stop_transport();

// The retry wait for retry number n (1-based) given a random draw r in the
// interval of that retry (the draw itself is get_random_time's).
int retry_wait_for(int n, int raw_interval);

// Where get_random_time draws from: by default a generator seeded from the
// system's random source. Tests install their own to see the range each
// retry draws from; nullptr restores the default. Set it before the session
// threads run.
using RandomSource = int (*)(int low, int high);
void set_random_source(RandomSource source);

}  // namespace cwmp::session

namespace cwmp::session {
// The next session goes to this URL instead of the configured one (a
// temporary redirect); the one after it to the configured URL again.
void use_acs_url_once(std::string url);
// What the agent trusts and presents over TLS (the ACS and file servers
// alike): the definition files' slots ca_cert_path, client_cert_path and
// client_key_path, absolute paths resolved under CPE_ROOT.
cwmp::tls::Credentials tls_credentials();
}  // namespace cwmp::session
