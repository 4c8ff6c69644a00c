// Counting semaphore that can be reset to a value (the session semaphores are
// recreated at the start of every session).
#pragma once

#include <chrono>

#include "base/mutex.h"

namespace cwmp {

class Semaphore {
public:
    explicit Semaphore(unsigned initial = 0) : count_(initial) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Signalled under the lock: once a wait has returned, the posting thread
    // no longer touches the semaphore (a detached thread's last post may
    // precede the semaphore's destruction at exit).
    void post() EXCLUDES(m_) {
        MutexLock lk(m_);
        ++count_;
        cv_.notify_one();
    }
    void wait() EXCLUDES(m_) {
        MutexLock lk(m_);
        while (count_ == 0) cv_.wait(m_);
        --count_;
    }
    bool try_wait() EXCLUDES(m_) {
        MutexLock lk(m_);
        if (count_ == 0) return false;
        --count_;
        return true;
    }
    // Waits at most d of real time; true when the semaphore was taken.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> d) EXCLUDES(m_) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
        MutexLock lk(m_);
        while (count_ == 0) {
            if (!cv_.wait_until(m_, deadline) && count_ == 0) return false;
        }
        --count_;
        return true;
    }
    void reset(unsigned value) EXCLUDES(m_) {
        MutexLock lk(m_);
        count_ = value;
        cv_.notify_all();
    }
    unsigned value() const EXCLUDES(m_) {
        MutexLock lk(m_);
        return count_;
    }

private:
    mutable Mutex m_;
    CondVar cv_;
    unsigned count_ GUARDED_BY(m_);
};

}  // namespace cwmp
