// Counting semaphore that can be reset to a value (the session semaphores are
// recreated at the start of every session).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cwmp {

class Semaphore {
public:
    explicit Semaphore(unsigned initial = 0) : count_(initial) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Signalled under the lock: once a wait has returned, the posting thread
    // no longer touches the semaphore (a detached thread's last post may
    // precede the semaphore's destruction at exit).
    void post() {
        std::lock_guard lk(m_);
        ++count_;
        cv_.notify_one();
    }
    void wait() {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return count_ > 0; });
        --count_;
    }
    bool try_wait() {
        std::lock_guard lk(m_);
        if (count_ == 0) return false;
        --count_;
        return true;
    }
    // Waits at most d of real time; true when the semaphore was taken.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> d) {
        std::unique_lock lk(m_);
        if (!cv_.wait_for(lk, d, [&] { return count_ > 0; })) return false;
        --count_;
        return true;
    }
    void reset(unsigned value) {
        std::lock_guard lk(m_);
        count_ = value;
        cv_.notify_all();
    }
    unsigned value() const {
        std::lock_guard lk(m_);
        return count_;
    }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    unsigned count_;
};

}  // namespace cwmp
