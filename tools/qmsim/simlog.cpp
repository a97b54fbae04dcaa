/*
 * Writes the event log through one mutex. OpenFile swaps in the appended file under the same lock
 * that Line holds while writing, so a switch never splits a line, and Close sends output back to
 * stdout. Printable turns peer text into something that fits one log line.
 */
#include "simlog.h"

#include <cstdarg>
#include <mutex>
#include <vector>

#include "strutil.h"

namespace {
std::mutex g_logMutex;
FILE* g_logFile = nullptr;   // null: standard output
}

bool SimLog::OpenFile(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "a");
    if (!f)
        return false;
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_logFile)
        fclose(g_logFile);
    g_logFile = f;
    return true;
}

void SimLog::Close()
{
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_logFile)
        fclose(g_logFile);
    g_logFile = nullptr;
}

// Formats in two passes: the first vsnprintf only measures, and the copy `again` feeds the second,
// because the first pass uses up ap. A format that yields nothing or fails still writes an empty
// line.
void SimLog::Line(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::vector<char> text(n > 0 ? size_t(n) + 1 : 1, '\0');
    if (n > 0)
        vsnprintf(text.data(), text.size(), fmt, again);
    va_end(again);

    std::lock_guard<std::mutex> lock(g_logMutex);
    FILE* out = g_logFile ? g_logFile : stdout;
    fputs(text.data(), out);
    fputc('\n', out);
    fflush(out);
}

std::string Printable(const std::string& text)
{
    const size_t limit = 80;
    std::string out;
    for (size_t i = 0; i < text.size() && i < limit; ++i)
    {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Backslash is escaped too, so a literal "\x41" from a peer cannot pass for an escape. The
        // limit counts input bytes, so the output can be longer than 80.
        if (c < 0x20 || c == 0x7f || c == '\\')
        {
            char esc[8];
            qm_format(esc, "\\x%02x", c);
            out += esc;
        }
        else
            out += char(c);
    }
    if (text.size() > limit)
        out += "...";
    return out;
}
