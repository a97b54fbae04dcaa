#include "log.h"

#include <cstdarg>
#include <ctime>
#include <mutex>

#include "clock.h"
#include "strutil.h"

FILE* Log::logFile = nullptr;
int Log::logLevel = 1;

namespace
{
// Guards logFile: held while a line is written and while the stream is switched or closed.
std::mutex g_logMutex;

void closeLocked()
{
    if (Log::logFile != nullptr && Log::logFile != stderr)
    {
        fclose(Log::logFile);
        Log::logFile = nullptr;
    }
}
}

const char* logTime(char* buf, size_t size)
{
    int64_t ms = qmclock()->NowMillis();
    time_t secs = time_t(ms / 1000);
    struct tm tmv;
    localtime_r(&secs, &tmv);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &tmv);
    qm_snprintf(buf, size, "%s.%.3d", stamp, int(ms % 1000));
    return buf;
}

void Log::open(const char* file, int level)
{
    bool failed = false;
    {
        std::lock_guard<std::mutex> guard(g_logMutex);
        logLevel = level;
        closeLocked();
        if (file != nullptr && file[0] != '\0')
        {
            FILE* f = fopen(file, "a");
            if (f != nullptr)
            {
                logFile = f;
                return;
            }
            failed = true;
        }
        logFile = stderr;
    }
    if (failed && level > 0)
        print("Error open log file: %s\n", file);
}

void Log::print(const char* fmt, ...)
{
    char stamp[48];
    logTime(stamp, sizeof(stamp));
    char format[4096];
    qm_snprintf(format, sizeof(format), "%s| %s", stamp, fmt);

    std::lock_guard<std::mutex> guard(g_logMutex);
    FILE* out = logFile != nullptr ? logFile : stderr;
    va_list ap;
    va_start(ap, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vfprintf(out, format, ap);
#pragma GCC diagnostic pop
    va_end(ap);
    fflush(out);
}

void Log::openstderr()
{
    std::lock_guard<std::mutex> guard(g_logMutex);
    if (logFile != nullptr && logFile != stderr)
    {
        fclose(logFile);
        logFile = stderr;
    }
}

void Log::closeLog()
{
    std::lock_guard<std::mutex> guard(g_logMutex);
    closeLocked();
}
