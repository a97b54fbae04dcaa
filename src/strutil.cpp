/*
 * Bounded copy, append and format helpers. Each takes the full array size, writes at most size - 1
 * characters plus a NUL, and, apart from a printf error, returns the length the uncut text would
 * have had, so a result of size or more means a cut.
 */
#include "strutil.h"

#include <cstdio>
#include <cstring>

size_t qm_strlcpy(char* dst, const char* src, size_t size)
{
    if (src == nullptr)
        src = "";
    size_t len = strlen(src);
    if (size == 0 || dst == nullptr)
        return len;
    // With size 4 and "hello", n is 3, dst becomes "hel" and 5 is returned.
    size_t n = len < size - 1 ? len : size - 1;
    memmove(dst, src, n);
    dst[n] = '\0';
    return len;
}

size_t qm_strlcat(char* dst, const char* src, size_t size)
{
    if (src == nullptr)
        src = "";
    if (size == 0 || dst == nullptr)
        return strlen(src);
    // strnlen stops at size, so an unterminated dst is never read past its end.
    size_t used = strnlen(dst, size);
    if (used == size)   // not terminated: treat as full, and terminate it
    {
        dst[size - 1] = '\0';
        return size - 1 + strlen(src);
    }
    return used + qm_strlcpy(dst + used, src, size - used);
}

int qm_vsnprintf(char* dst, size_t size, const char* fmt, va_list ap)
{
    if (size == 0 || dst == nullptr)
    {
        va_list cp;
        va_copy(cp, ap);
        int n = vsnprintf(nullptr, 0, fmt, cp);
        va_end(cp);
        return n;
    }
    int n = vsnprintf(dst, size, fmt, ap);
    if (n < 0)
        dst[0] = '\0';
    return n;
}

int qm_snprintf(char* dst, size_t size, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = qm_vsnprintf(dst, size, fmt, ap);
    va_end(ap);
    return n;
}

size_t qm_strlncpy(char* dst, const char* src, size_t n, size_t size)
{
    if (src == nullptr)
        src = "";
    // src is read for at most n bytes, so it need not be NUL-terminated within them.
    size_t len = strnlen(src, n);
    if (size == 0 || dst == nullptr)
        return len;
    size_t m = len < size - 1 ? len : size - 1;
    memmove(dst, src, m);
    dst[m] = '\0';
    return len;
}
