#include "session/worker.h"

#include <thread>
#include <utility>

namespace cwmp::session {

void Worker::run(std::function<void()> job) {
    std::unique_lock lk(m_);
    if (!started_) {
        std::thread([this] { loop(); }).detach();  // throws: nothing queued
        started_ = true;
    }
    jobs_.push_back(std::move(job));
    lk.unlock();
    cv_.notify_one();
}

void Worker::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lk(m_);
            cv_.wait(lk, [this] { return !jobs_.empty(); });
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (...) {
            // Nothing may leave the thread; the job has ended.
        }
    }
}

// Allocated once and never freed: the threads outlive static destruction.
Worker& recv_worker() {
    static Worker* const w = new Worker;
    return *w;
}

Worker& send_worker() {
    static Worker* const w = new Worker;
    return *w;
}

Worker& handler_worker() {
    static Worker* const w = new Worker;
    return *w;
}

}  // namespace cwmp::session
