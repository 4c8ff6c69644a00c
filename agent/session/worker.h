// A long-lived thread that runs the jobs given to it one after another, in
// the order given. A session's receive, send and handler work each go to
// their own worker, so that a session creates no thread once the first one
// has run.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace cwmp::session {

class Worker {
public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Queues job. The thread is created with the first job; when that fails
    // the std::system_error of the thread creation is thrown and nothing is
    // queued. A job that throws is ended there; the worker goes on.
    void run(std::function<void()> job);

private:
    void loop();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool started_ = false;
};

// The workers of the session: process-lifetime, never destroyed (their
// threads run until the process ends).
Worker& recv_worker();
Worker& send_worker();
Worker& handler_worker();

}  // namespace cwmp::session
