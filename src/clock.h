// clock.h: the client's one seam to wall-clock time and sleeping.
// The main loop, the update session, the HTTP client and the status server read the time and
// sleep only through qmclock(), so tests can run them on a FakeClock measured in milliseconds.
// Socket waits given in seconds by the protocol go through NetWaitMillis() for the same reason.
#ifndef QM_CLOCK_H
#define QM_CLOCK_H

#include <atomic>
#include <cstdint>

class Clock
{
public:
    virtual ~Clock() = default;
    virtual long Now() = 0;                  // whole seconds since the epoch, like time()
    virtual int64_t NowMillis() = 0;         // milliseconds since the epoch
    virtual void Sleep(int seconds) = 0;     // the loop's fixed waits
    virtual void SleepMillis(int millis) = 0;
    // How long a network wait of `seconds` protocol seconds really lasts, in milliseconds.
    virtual int64_t NetWaitMillis(int seconds) { return int64_t(seconds) * 1000; }
};

class RealClock : public Clock
{
public:
    long Now() override;
    int64_t NowMillis() override;
    void Sleep(int seconds) override;
    void SleepMillis(int millis) override;
};

// A clock for tests: time moves only when the code sleeps or the test advances it.
// Network waits last netWaitMillis per protocol second (1 by default), so time-outs of
// 30 or 300 protocol seconds take milliseconds.
class FakeClock : public Clock
{
public:
    explicit FakeClock(int64_t startMillis = 1700000000000LL) : m_now(startMillis) {}
    long Now() override { return long(m_now.load() / 1000); }
    int64_t NowMillis() override { return m_now.load(); }
    void Sleep(int seconds) override { Advance(int64_t(seconds) * 1000); }
    void SleepMillis(int millis) override { Advance(millis); }
    int64_t NetWaitMillis(int seconds) override { return int64_t(seconds) * m_netWaitMillis; }
    void Advance(int64_t millis) { m_now += millis; m_slept += millis; }
    int64_t SleptMillis() const { return m_slept.load(); }
    void SetNetWaitMillis(int perSecond) { m_netWaitMillis = perSecond; }

private:
    std::atomic<int64_t> m_now;
    std::atomic<int64_t> m_slept{0};
    std::atomic<int> m_netWaitMillis{1};
};

Clock* qmclock();
// Installs a clock (tests); nullptr puts the real clock back. Returns the previous one.
Clock* SetClock(Clock* clock);

// Installs a clock for the lifetime of a scope.
class ScopedClock
{
public:
    explicit ScopedClock(Clock* clock) : m_prev(SetClock(clock)) {}
    ~ScopedClock() { SetClock(m_prev); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* m_prev;
};

#endif
