// log.h: the client's one diagnostic channel, a process-wide sink of time-stamped lines.
// Called from the main thread, the status-server thread and the file worker; one mutex keeps
// every line whole and makes switching or closing the stream safe against writers.
// Callers compare Log::logLevel with their own threshold before calling print.
#ifndef QM_LOG_H
#define QM_LOG_H

#include <cstdio>

class Log
{
public:
    Log() = delete;

    static FILE* logFile;   // null until opened; then a log file or stderr
    static int logLevel;    // set by open; 0 or below silences the log

    static void open(const char* file, int level);
    static void print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void openstderr();
    static void closeLog();
};

// "%Y/%m/%d %H:%M:%S.mmm" of the current time, written into buf (at least 32 bytes).
const char* logTime(char* buf, size_t size);

#endif
