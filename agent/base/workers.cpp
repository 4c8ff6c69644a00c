#include "base/workers.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>
#include <utility>

#include "base/mutex.h"

namespace cwmp {
namespace {

// An idle worker ends after this long without a job, so an agent at rest
// (sessions hours apart) keeps no more threads than before.
constexpr auto kIdleLife = std::chrono::seconds{60};
// More idle workers than this end at once (a burst of jobs is over).
constexpr std::size_t kMaxIdle = 8;
// How long an idle worker keeps its stack's pages before giving them back.
constexpr auto kKeepStack = std::chrono::seconds{1};

struct Pool {
    Mutex m;
    CondVar cv;
    // Jobs handed to idle workers and not yet taken: never more than idle.
    std::deque<std::function<void()>> jobs GUARDED_BY(m);
    std::size_t idle GUARDED_BY(m) = 0;
};

// Never destroyed: idle workers may still wait on it while the process ends.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

// Gives back the pages of this thread's stack below the caller's frame, as
// the C library does for a thread that ends: a deep job (the handler's XML
// work) would otherwise keep its high-water mark of stack while idle.
void release_unused_stack() {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    std::size_t size = 0;
    const bool known = ::pthread_attr_getstack(&attr, &addr, &size) == 0;
    (void)::pthread_attr_destroy(&attr);
    if (!known) return;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto low = reinterpret_cast<std::uintptr_t>(addr);
    const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    // A frame outside the stack (a sanitizer's own stack): leave it all.
    if (frame <= low || frame >= low + size) return;
    const std::uintptr_t from = (low + page - 1) & ~(page - 1);
    const std::uintptr_t to = ((frame - page) & ~(page - 1));  // a page below the frame stays
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

enum class Waited { Job, Nothing, Enough };

// Waits as an idle worker for up to `d`; Enough when enough workers wait
// already.
Waited wait_for_job(Pool& p, std::chrono::steady_clock::duration d, std::function<void()>& job) {
    MutexLock lk(p.m);
    if (p.idle >= kMaxIdle) return Waited::Enough;
    ++p.idle;
    const auto until = std::chrono::steady_clock::now() + d;
    while (p.jobs.empty() && p.cv.wait_until(p.m, until)) {
    }
    --p.idle;
    if (p.jobs.empty()) return Waited::Nothing;
    job = std::move(p.jobs.front());
    p.jobs.pop_front();
    return Waited::Job;
}

void work(std::function<void()> job) {
    Pool& p = pool();
    for (;;) {
        job();
        job = nullptr;  // what it holds (a connection) goes now, not when the next job comes
        // Sessions in quick succession find the stack as it was; a worker
        // that stays idle gives it back and waits on.
        Waited w = wait_for_job(p, kKeepStack, job);
        if (w == Waited::Nothing) {
            release_unused_stack();
            w = wait_for_job(p, kIdleLife, job);
        }
        if (w != Waited::Job) return;
    }
}

}  // namespace

void run_detached(std::function<void()> job) {
    Pool& p = pool();
    {
        MutexLock lk(p.m);
        // Each queued job has an idle worker of its own that takes it
        // before it may end.
        if (p.jobs.size() < p.idle) {
            p.jobs.push_back(std::move(job));
            p.cv.notify_one();
            return;
        }
    }
    std::thread(work, std::move(job)).detach();
}

std::size_t idle_workers() {
    Pool& p = pool();
    MutexLock lk(p.m);
    return p.idle - p.jobs.size();
}

}  // namespace cwmp
