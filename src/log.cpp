#include "log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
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

// A format cut at the buffer's end may end inside a conversion ("%" or "%l"): drop that stub.
void dropCutConversion(char* format)
{
    char* pct = strrchr(format, '%');
    if (pct == nullptr)
        return;
    size_t run = 0;
    for (char* p = pct; p >= format && *p == '%'; --p)
        ++run;
    if (run % 2 == 0)
        return;   // "%%" is a literal percent sign
    for (const char* p = pct + 1; *p != '\0'; ++p)
        if (strchr("diouxXeEfFgGaAcCsSpnm%", *p) != nullptr)
            return;   // the last conversion is complete
    *pct = '\0';
}

// Appends to the log file, created owner-writable whatever the daemon's file-creation mask.
FILE* openAppend(const char* file)
{
    int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return nullptr;
    FILE* f = fdopen(fd, "a");
    if (f == nullptr)
        ::close(fd);
    return f;
}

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
            FILE* f = openAppend(file);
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
    // The stamp is taken under the lock, so the lines of the three threads stay in time order.
    std::lock_guard<std::mutex> guard(g_logMutex);
    char stamp[48];
    logTime(stamp, sizeof(stamp));
    char format[4096];
    if (qm_snprintf(format, sizeof(format), "%s| %s", stamp, fmt) >= int(sizeof(format)))
        dropCutConversion(format);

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
