// The one seam between the agent and the world outside the process:
// the clock, sleeping, and the root under which fixed system paths live.
// Tests install a fake clock or point CPE_ROOT at a temporary tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/root_path.h"

namespace cwmp::sys {

// A source of time. now() is UTC seconds since 1970; sleep() waits that long
// in this clock's time.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t now() = 0;
    virtual void sleep(std::chrono::microseconds d) = 0;
    // Real time that passes while this clock advances by d (timeouts of
    // blocking calls such as connect or poll).
    virtual std::chrono::milliseconds real(std::chrono::milliseconds d) = 0;
};

// The system clock, optionally sped up by the environment variable
// CPE_TIME_SCALE (a factor > 1 makes every agent wait that many times shorter
// while the clock advances that many times faster; integration tests use it).
Clock& system_clock();

// Install a clock for the whole process (nullptr restores the system clock).
// Meant for tests, before the threads that read the clock start.
void set_clock(Clock* clock);
Clock& clock();

inline std::int64_t now() { return clock().now(); }
void sleep_seconds(std::int64_t seconds);
// Every wait of the agent, short polls for a free buffer included.
void sleep_for(std::chrono::microseconds d);
std::chrono::milliseconds real_duration(std::chrono::milliseconds agent_time);

// A clock for unit tests: starts at a given instant and advances only when
// slept on or moved by hand.
class FakeClock final : public Clock {
public:
    explicit FakeClock(std::int64_t start) : now_(start) {}
    std::int64_t now() override EXCLUDES(m_);
    void sleep(std::chrono::microseconds d) override EXCLUDES(m_);
    std::chrono::milliseconds real(std::chrono::milliseconds) override {
        return std::chrono::milliseconds{0};
    }
    void advance(std::int64_t seconds) EXCLUDES(m_);

private:
    Mutex m_;  // the test and the agent's threads read the clock at once
    std::int64_t now_ GUARDED_BY(m_);
    std::int64_t carry_us_ GUARDED_BY(m_) = 0;
};

}  // namespace cwmp::sys
