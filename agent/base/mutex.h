// The agent's lock types: std::mutex and std::condition_variable with the
// annotations of base/thread_safety.h, so that Clang checks who holds what.
// Every lock of the agent is a cwmp::Mutex, taken through a cwmp::MutexLock
// (a std::lock_guard is not seen by the analysis).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_safety.h"

namespace cwmp {

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

private:
    friend class CondVar;
    std::mutex m_;
};

// Holds a Mutex from its construction to the end of its scope.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

// A condition variable waited on with its Mutex held; the wait gives the
// mutex up and holds it again when it returns, as std::condition_variable
// does. Callers test their condition in a loop around the wait, in the scope
// that holds the lock, so that the analysis sees every read of the guarded
// state.
class CondVar {
public:
    void wait(Mutex& m) REQUIRES(m) {
        std::unique_lock<std::mutex> lk(m.m_, std::adopt_lock);
        cv_.wait(lk);
        lk.release();  // still held: the caller's MutexLock gives it back
    }
    // False when the deadline passed.
    bool wait_until(Mutex& m, std::chrono::steady_clock::time_point deadline) REQUIRES(m) {
        std::unique_lock<std::mutex> lk(m.m_, std::adopt_lock);
        const bool woken = cv_.wait_until(lk, deadline) == std::cv_status::no_timeout;
        lk.release();
        return woken;
    }
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

}  // namespace cwmp
