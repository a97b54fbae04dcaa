/*
 * Checks the bounded string helpers, each of which writes within the destination array including
 * its terminator, and the values they return when the source is cut.
 */
#include "strutil.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(StrUtil, CopyCutsAndTerminates)
{
    char buf[8];
    memset(buf, 'x', sizeof(buf));
    // The returned 10 is the source length, although only seven bytes and the terminator are kept;
    // a null source gives an empty string and 0.
    EXPECT_EQ(qm_copy(buf, "abcdefghij"), 10u);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(qm_copy(buf, "ab"), 2u);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(qm_copy(buf, nullptr), 0u);
    EXPECT_STREQ(buf, "");
}

TEST(StrUtil, AppendAndFormatStayInside)
{
    char buf[6] = "abc";
    qm_append(buf, "defgh");
    EXPECT_STREQ(buf, "abcde");
    char unterminated[4];
    memset(unterminated, 'z', sizeof(unterminated));
    qm_append(unterminated, "q");
    EXPECT_EQ(strnlen(unterminated, sizeof(unterminated)), 3u);

    char out[5];
    // Like snprintf, qm_format returns the full length, 8, although only "1234" fits.
    EXPECT_EQ(qm_format(out, "%d-%s", 1234, "xyz"), 8);
    EXPECT_STREQ(out, "1234");
    char small[4];
    EXPECT_EQ(qm_strlncpy(small, "abcdef", 2, sizeof(small)), 2u);
    EXPECT_STREQ(small, "ab");
}
