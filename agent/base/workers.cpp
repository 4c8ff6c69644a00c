#include "base/workers.h"

#include <chrono>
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

void work(std::function<void()> job) {
    Pool& p = pool();
    for (;;) {
        job();
        job = nullptr;  // what it holds (a connection) goes now, not when the next job comes
        MutexLock lk(p.m);
        if (p.idle >= kMaxIdle) return;
        ++p.idle;
        const auto until = std::chrono::steady_clock::now() + kIdleLife;
        while (p.jobs.empty() && p.cv.wait_until(p.m, until)) {
        }
        --p.idle;
        if (p.jobs.empty()) return;  // nothing came in time
        job = std::move(p.jobs.front());
        p.jobs.pop_front();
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
