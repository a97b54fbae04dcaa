/*
 * String helpers of the status server. SplitStringByChars walks the input with find_first_of,
 * httpd_inet_ntoa hands the address to inet_ntoa, and escapeControlBytes builds its result in a
 * std::string before copying it into the caller's buffer.
 */
#include "httpd/utils.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "strutil.h"

int SplitStringByChars(std::string input, std::string splitchar, StringList& output)
{
    int count = 0;
    size_t start = 0;
    for (;;)
    {
        size_t end = input.find_first_of(splitchar, start);
        if (end == std::string::npos)
            break;
        output.push_back(input.substr(start, end - start));
        ++count;
        // Scanning resumes one past the separator, so "a,,b" split on "," yields "a", "", "b" and
        // returns 3.
        start = end + 1;
    }
    // Only a non-empty remainder becomes a token, so "a," yields just "a" and an empty input
    // yields nothing.
    if (start < input.size())
    {
        output.push_back(input.substr(start));
        ++count;
    }
    return count;
}

const char* strLowerCase(char* str)
{
    for (char* p = str; *p != '\0'; ++p)
        if (*p >= 'A' && *p <= 'Z')
            *p = char(*p - 'A' + 'a');
    return str;
}

const char* httpd_inet_ntoa(uint32_t ip)
{
    in_addr addr;
    addr.s_addr = ip;
    return inet_ntoa(addr);
}

const char* escapeControlBytes(const char* in, char* out, size_t size)
{
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(in); *p != '\0'; ++p)
    {
        unsigned char c = *p;
        if (c < 0x20 || c == 0x7f || c == '\\')
        {
            // Each escaped byte grows to four characters, for example 0x0a to \x0a and '\\' to
            // \x5c.
            text += "\\x";
            text += kHex[c >> 4];
            text += kHex[c & 15];
        }
        else
            text += char(c);
    }
    qm_strlcpy(out, text.c_str(), size);
    return out;
}
