/*
 * These tests pin down the helpers of httpd/utils.h that request handling and logging rely on.
 * SplitStringByChars must append to the list it is given, keep the empty tokens between separators
 * and skip only the one after a trailing separator. strLowerCase must change only ASCII letters.
 * httpd_inet_ntoa must print a network-order address as dotted text. escapeControlBytes must make
 * control bytes, DEL and backslash visible while cutting its output to fit the buffer.
 */
#include "httpd/utils.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

TEST(SplitStringByChars, TokensFollowTheSeparatorRules)
{
    struct Case
    {
        const char* input;
        const char* seps;
        StringList tokens;
    };
    // Each row gives the input, the separator set and the tokens expected to be appended. "?" with
    // "?&" yields one empty token, because a leading separator counts but a trailing one does not.
    const Case cases[] = {
        {"GET /index.html HTTP/1.1", " ", {"GET", "/index.html", "HTTP/1.1"}},
        {"a  b", " ", {"a", "", "b"}},              // two in a row give an empty token
        {" a", " ", {"", "a"}},                     // leading separator: empty first token
        {"a ", " ", {"a"}},                         // trailing separator adds nothing
        {"abc", " ", {"abc"}},
        {"", " ", {}},
        {"/p?x=1&&y", "?&", {"/p", "x=1", "", "y"}},  // any character of the set separates
        {"?", "?&", {""}},
    };
    for (const Case& c : cases)
    {
        // The list starts with "kept" so the test shows that tokens are appended and earlier
        // entries survive. The returned count covers only the new tokens.
        StringList out{"kept"};
        int n = SplitStringByChars(c.input, c.seps, out);
        StringList expected{"kept"};
        expected.insert(expected.end(), c.tokens.begin(), c.tokens.end());
        EXPECT_EQ(n, int(c.tokens.size())) << c.input;
        EXPECT_EQ(out, expected) << c.input;   // appended after what was there
    }
}

TEST(HttpdUtils, LowerCaseAndDottedAddress)
{
    // Only A-Z become lower case. The byte above 0x7f must come through unchanged.
    char text[] = "GeT /A-Z?\xC4";
    EXPECT_STREQ(strLowerCase(text), "get /a-z?\xC4");
    // inet_addr returns network byte order, which is the form httpd_inet_ntoa expects.
    EXPECT_STREQ(httpd_inet_ntoa(inet_addr("192.0.2.33")), "192.0.2.33");
    EXPECT_STREQ(httpd_inet_ntoa(0xFFFFFFFFu), "255.255.255.255");
}

TEST(HttpdUtils, EscapeControlBytesForLogs)
{
    char out[64];
    EXPECT_STREQ(escapeControlBytes("/index.html", out, sizeof(out)), "/index.html");
    // CR, LF, ESC, DEL and backslash each become \x plus two lowercase hex digits. The escaped CR
    // LF can no longer end a log line, so the text after it stays on the same line.
    EXPECT_STREQ(escapeControlBytes("/a\r\n2024/01/01 fake\x1b[2J\x7f\\", out, sizeof(out)),
                 "/a\\x0d\\x0a2024/01/01 fake\\x1b[2J\\x7f\\x5c");
    EXPECT_STREQ(escapeControlBytes("/\xd6\xd0", out, sizeof(out)), "/\xd6\xd0");   // GBK text stays
    char small[6];
    // With a 6-byte buffer, five characters fit before the terminating NUL. "abcdefgh" is
    // therefore cut to "abcde".
    EXPECT_STREQ(escapeControlBytes("abcdefgh", small, sizeof(small)), "abcde");
}
