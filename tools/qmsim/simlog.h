// simlog.h: the simulator's event log, one line per event on stdout or an appended file.
// Every thread writes through SimLog::Line; a mutex keeps lines whole and each line is
// flushed at once, so a test can wait for a line while the simulator runs.
#ifndef QMSIM_SIMLOG_H
#define QMSIM_SIMLOG_H

#include <cstdio>
#include <string>

class SimLog
{
public:
    SimLog() = delete;

    // Appends to path (created if missing); false with errno set when it cannot be opened.
    static bool OpenFile(const std::string& path);
    static void Close();
    static void Line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
};

// Text from a peer made fit for one log line: control bytes as \xNN, cut at 80 characters.
std::string Printable(const std::string& text);

#endif
