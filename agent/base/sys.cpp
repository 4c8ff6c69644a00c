/*
 * Supplies the process-wide clock. It provides a system clock that CPE_TIME_SCALE may speed up, an
 * installable clock pointer, and a fake clock for tests. Each now, sleep and real call of the
 * agent goes through clock(). That function uses the installed clock, or else the system clock
 * built on first use.
 */
#include "base/sys.h"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace cwmp::sys {
namespace {

// Only factors from 1 to 1e6 are kept; empty, unparsable or out-of-range text gives 1.0. For
// example, "10" gives 10.
double scale_from_env() {
    const char* s = std::getenv("CPE_TIME_SCALE");
    if (s == nullptr || *s == '\0') return 1.0;
    char* end = nullptr;
    const double v = std::strtod(s, &end);
    return (end != s && v >= 1.0 && v <= 1e6) ? v : 1.0;
}

class ScaledSystemClock final : public Clock {
public:
    ScaledSystemClock()
        : scale_(scale_from_env()),
          start_real_(std::chrono::system_clock::now()),
          start_steady_(std::chrono::steady_clock::now()) {}

    // Scaled time is the wall time at start plus the steady-clock time elapsed times the factor.
    // At factor 10, 3 real seconds advance the clock by 30. Later changes of the wall clock do not
    // move it.
    std::int64_t now() override {
        if (scale_ == 1.0) {
            return std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                .count();
        }
        const auto elapsed = std::chrono::steady_clock::now() - start_steady_;
        const auto warped = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed * scale_);
        return std::chrono::duration_cast<std::chrono::seconds>(
                   (start_real_ + warped).time_since_epoch())
            .count();
    }

    // Agent time is divided by the factor: a 10-second sleep at factor 10 takes 1 real second.
    void sleep(std::chrono::microseconds d) override {
        if (scale_ == 1.0) {
            std::this_thread::sleep_for(d);
            return;
        }
        std::this_thread::sleep_for(
            std::chrono::microseconds{static_cast<std::int64_t>(static_cast<double>(d.count()) / scale_)});
    }

    std::chrono::milliseconds real(std::chrono::milliseconds d) override {
        if (scale_ == 1.0) return d;
        return std::chrono::milliseconds{static_cast<std::int64_t>(static_cast<double>(d.count()) / scale_)};
    }

private:
    double scale_;
    std::chrono::system_clock::time_point start_real_;
    std::chrono::steady_clock::time_point start_steady_;
};

// Null means no clock is installed and the system clock is used.
std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& system_clock() {
    // Built on first use, so CPE_TIME_SCALE is read once, at that moment.
    static ScaledSystemClock c;
    return c;
}

void set_clock(Clock* c) { g_clock.store(c); }

Clock& clock() {
    Clock* c = g_clock.load();
    return c != nullptr ? *c : system_clock();
}

// Zero or negative waits return at once without reaching the clock.
void sleep_seconds(std::int64_t seconds) {
    if (seconds > 0) clock().sleep(std::chrono::seconds{seconds});
}

void sleep_for(std::chrono::microseconds d) {
    if (d.count() > 0) clock().sleep(d);
}

std::chrono::milliseconds real_duration(std::chrono::milliseconds agent_time) {
    return clock().real(agent_time);
}

std::int64_t FakeClock::now() {
    MutexLock lk(m_);
    return now_;
}

// Microseconds below a second accumulate in carry_us_, so four 250 ms sleeps advance now_ by
// exactly one second.
void FakeClock::sleep(std::chrono::microseconds d) {
    {
        MutexLock lk(m_);
        carry_us_ += d.count();
        now_ += carry_us_ / 1000000;
        carry_us_ %= 1000000;
    }
    // Let other threads run, as a real sleep would.
    std::this_thread::yield();
}

void FakeClock::advance(std::int64_t seconds) {
    MutexLock lk(m_);
    now_ += seconds;
}


}  // namespace cwmp::sys
