// strutil.h: the one way text goes into a fixed char array.
// Every module and thread copies, appends and formats through these helpers; they never
// write past the array they are given and always leave it NUL-terminated.
#ifndef QM_STRUTIL_H
#define QM_STRUTIL_H

#include <cstdarg>
#include <cstddef>

// Copies src into dst[size], cut to size - 1 bytes; returns strlen(src) so callers can see a cut.
size_t qm_strlcpy(char* dst, const char* src, size_t size);
// Appends src to the text in dst[size]; returns the length the whole text would have had.
size_t qm_strlcat(char* dst, const char* src, size_t size);
// printf into dst[size], cut to size - 1 bytes; returns the length the text would have had.
int qm_vsnprintf(char* dst, size_t size, const char* fmt, va_list ap);
int qm_snprintf(char* dst, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Copies at most n bytes of src (stopping at a NUL) into dst[size].
size_t qm_strlncpy(char* dst, const char* src, size_t n, size_t size);

// Array forms: the size comes from the array's type, so it cannot be given wrong.
template <size_t N>
inline size_t qm_copy(char (&dst)[N], const char* src) { return qm_strlcpy(dst, src, N); }
template <size_t N>
inline size_t qm_append(char (&dst)[N], const char* src) { return qm_strlcat(dst, src, N); }
template <size_t N>
inline int qm_format(char (&dst)[N], const char* fmt, ...) __attribute__((format(printf, 2, 3)));
template <size_t N>
inline int qm_format(char (&dst)[N], const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = qm_vsnprintf(dst, N, fmt, ap);
    va_end(ap);
    return n;
}

#endif
