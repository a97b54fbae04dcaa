/*
 * Checks the MD5 routines two ways. The one-shot MD5 call, which writes a NUL-terminated hex
 * string, is compared with fixed message/digest pairs and with inputs around block boundaries. The
 * MD5_CTX object is fed data in pieces and reused after MD5Final, to show that splitting the input
 * never changes the digest and that finalising resets the context.
 */
#include "md5.h"

#include <gtest/gtest.h>

#include "support/testutil.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{
std::string HexOf(const std::string& msg)
{
    // Filled with 'x' first so that a missing terminator or a short write shows up: MD5 must
    // return 32 and put the NUL at index 32.
    unsigned char out[33];
    memset(out, 'x', sizeof(out));
    EXPECT_EQ(MD5(reinterpret_cast<unsigned char*>(const_cast<char*>(msg.data())), int(msg.size()), out), 32);
    EXPECT_EQ(out[32], '\0');
    return reinterpret_cast<char*>(out);
}

struct Rfc1321Case
{
    const char* message;
    const char* digest;
};

const Rfc1321Case kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};
}

TEST(Md5, Rfc1321Suite)
{
    for (const Rfc1321Case& c : kRfc1321)
        EXPECT_EQ(HexOf(c.message), c.digest) << '"' << c.message << '"';
}

// Around the padding boundaries (the length no longer fits after 55 bytes and spills into an
// extra block) and a long input.
TEST(Md5, BlockBoundariesAndLongInput)
{
    // 55 bytes plus the one padding byte and the 8-byte length make exactly 64, a single block; 56
    // bytes push the length into a second block.
    EXPECT_EQ(HexOf(std::string(55, 'a')), "ef1772b6dff9a122358552954ad0df65");
    EXPECT_EQ(HexOf(std::string(56, 'a')), "3b0c8ac703f828b04c6c197006d17218");
    EXPECT_EQ(HexOf(std::string(63, 'a')), "b06521f39153d618550606be297466d5");
    EXPECT_EQ(HexOf(std::string(64, 'a')), "014842d480b571495a4a0363793f7367");
    EXPECT_EQ(HexOf(std::string(65, 'a')), "c743a45e0d2e6a95cb859adae0248435");
    EXPECT_EQ(HexOf(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, PiecesOfAnySizeGiveTheSameDigest)
{
    std::vector<unsigned char> msg(1000);
    // Byte values wrap modulo 256, e.g. i = 2 gives 269, stored as 13, so the message is not one
    // repeated byte.
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = (unsigned char)(i * 131 + 7);
    unsigned char whole[16];
    MD5_CTX ctx;
    ctx.MD5Update(msg.data(), (unsigned int)msg.size());
    ctx.MD5Final(whole);

    // Piece sizes straddle the 64-byte block. With 63, fifteen pieces cover 945 bytes and std::min
    // cuts the last piece to 55.
    for (unsigned int piece : {1u, 3u, 63u, 64u, 65u, 127u})
    {
        MD5_CTX parts;
        for (size_t off = 0; off < msg.size(); off += piece)
        {
            unsigned int n = (unsigned int)std::min<size_t>(piece, msg.size() - off);
            parts.MD5Update(&msg[off], n);
        }
        unsigned char digest[16];
        parts.MD5Final(digest);
        EXPECT_EQ(ToHex(digest, 16), ToHex(whole, 16)) << "piece " << piece;
    }
}

TEST(Md5, ContextStartsAfreshAfterFinal)
{
    MD5_CTX ctx;
    unsigned char digest[16];
    ctx.MD5Update(reinterpret_cast<unsigned char*>(const_cast<char*>("some earlier message")), 20);
    ctx.MD5Final(digest);
    ctx.MD5Update(reinterpret_cast<unsigned char*>(const_cast<char*>("abc")), 3);
    ctx.MD5Final(digest);
    EXPECT_EQ(ToHex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
    // A final call with no update since the last one yields the empty-message digest, the same as
    // the first table entry.
    ctx.MD5Final(digest);
    EXPECT_EQ(ToHex(digest, 16), "d41d8cd98f00b204e9800998ecf8427e");
}
