/*
 * Implements the real clock with time() and CLOCK_REALTIME, and keeps the installed clock in an
 * atomic pointer that is never null.
 */
#include "clock.h"

#include <cerrno>
#include <ctime>

long RealClock::Now()
{
    return long(time(nullptr));
}

int64_t RealClock::NowMillis()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void RealClock::Sleep(int seconds)
{
    SleepMillis(seconds * 1000);
}

void RealClock::SleepMillis(int millis)
{
    if (millis <= 0)
        return;
    timespec req{millis / 1000, long(millis % 1000) * 1000000L};
    while (nanosleep(&req, &req) == -1 && errno == EINTR)
    {
    }
}

namespace
{
RealClock g_realClock;
std::atomic<Clock*> g_clock{&g_realClock};
}

Clock* qmclock()
{
    return g_clock.load();
}

Clock* SetClock(Clock* clock)
{
    Clock* prev = g_clock.exchange(clock ? clock : &g_realClock);
    // The real clock is reported as nullptr, which a ScopedClock passes back to SetClock to
    // reinstall it.
    return prev == &g_realClock ? nullptr : prev;
}
