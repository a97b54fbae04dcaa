// utils.h: string helpers of the status server: splitting on a set of separators, ASCII
// lower-casing and the dotted text of an IPv4 address. Called on the server thread and the
// file worker; they own nothing.
#ifndef QM_HTTPD_UTILS_H
#define QM_HTTPD_UTILS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef std::vector<std::string> StringList;

// Appends the tokens of input separated by any one character of splitchar to output and
// returns how many it appended. Separators in a row give empty tokens; a trailing separator
// adds none.
int SplitStringByChars(std::string input, std::string splitchar, StringList& output);

// Turns 'A'..'Z' of str into small letters in place; returns str.
const char* strLowerCase(char* str);

// Dotted text of ip (network byte order) in inet_ntoa's buffer, which the next call overwrites.
const char* httpd_inet_ntoa(uint32_t ip);

// Copies text from a browser into out[size] for a log line or the terminal: control bytes,
// DEL and the backslash become \xHH, so a request path cannot forge lines or terminal codes.
// The text is cut to fit; returns out.
const char* escapeControlBytes(const char* in, char* out, size_t size);

#endif
