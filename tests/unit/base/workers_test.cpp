// Reused job threads: a job never waits behind another one, a thread whose
// job ended takes the next job, and what a job held goes when it ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/workers.h"

namespace {

using namespace std::chrono_literals;

// Waits until the workers have parked at least n threads (jobs end on their
// own threads, so "parked" comes a moment after the job's last step).
bool wait_idle(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
        if (cwmp::idle_workers() >= n) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(Workers, AJobThatNeverEndsHoldsUpNoOtherJob) {
    // Three jobs at once, the first two blocked until the third has run:
    // as with a session's receive, send and handler loops, each needs a
    // thread of its own, parked workers or not.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> third_ran;
    std::vector<std::promise<void>> ended(2);
    for (auto& e : ended)
        cwmp::run_detached([released, &e] {
            released.wait();
            e.set_value();
        });
    cwmp::run_detached([&third_ran] { third_ran.set_value(); });
    ASSERT_EQ(third_ran.get_future().wait_for(10s), std::future_status::ready);
    release.set_value();
    for (auto& e : ended) ASSERT_EQ(e.get_future().wait_for(10s), std::future_status::ready);
}

TEST(Workers, AnEndedJobsThreadTakesTheNextJob) {
    cwmp::run_detached([] {});
    ASSERT_TRUE(wait_idle(1));
    std::this_thread::sleep_for(50ms);  // every worker of earlier tests parked too
    const std::size_t parked = cwmp::idle_workers();
    // Jobs one after the other run on the parked threads: no new thread.
    std::set<std::thread::id> seen;
    for (int i = 0; i < 20; ++i) {
        std::promise<std::thread::id> id;
        cwmp::run_detached([&id] { id.set_value(std::this_thread::get_id()); });
        seen.insert(id.get_future().get());
        ASSERT_TRUE(wait_idle(parked));
    }
    EXPECT_LE(seen.size(), parked);
}

TEST(Workers, WhatAJobHoldsGoesWhenItEnds) {
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    std::promise<void> ran;
    cwmp::run_detached([held = std::move(held), &ran] { ran.set_value(); });
    ran.get_future().wait();
    // The worker is parked now, with the job (and the pointer) gone.
    for (int i = 0; i < 2000 && !watch.expired(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(watch.expired());
}

}  // namespace
