/*
 * Checks CMailCoder's base64 and quoted-printable coders and hmac_md5_1 against fixed answers.
 * Code runs each coder into a buffer prefilled with a guard byte and fails on any byte written
 * past the reported length, so every table case also checks the output bound. Further tests cover
 * null and empty input, the size helpers and random round trips.
 */
#include "Coders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace
{
enum Op
{
    B64Encode,
    B64Decode,
    QpEncode,
    QpDecode
};

const char* OpName(Op op)
{
    static const char* kNames[] = {"base64_encode", "base64_decode", "quoted_encode", "quoted_decode"};
    return kNames[op];
}

const char kGuard = '\x5a';

// Runs one coder into a guarded buffer; fails the test if anything lands past the reported
// length (plus the NUL that quoted_encode adds).
std::string Code(Op op, const std::string& in)
{
    std::vector<char> src(in.begin(), in.end());   // no spare byte: an over-read shows under ASan
    // Four times the input plus 64 bytes leaves room past any result these coders give, and every
    // byte not written keeps the guard value.
    std::vector<char> out(in.size() * 4 + 64, kGuard);
    unsigned int n = (unsigned int)in.size();
    int len = 0;
    switch (op)
    {
    case B64Encode: len = CMailCoder::base64_encode(src.data(), n, out.data()); break;
    case B64Decode: len = CMailCoder::base64_decode(src.data(), n, out.data()); break;
    case QpEncode: len = CMailCoder::quoted_encode(src.data(), n, out.data()); break;
    case QpDecode: len = CMailCoder::quoted_decode(src.data(), n, out.data()); break;
    }
    EXPECT_GE(len, 0);
    size_t used = size_t(len);
    // quoted_encode ends a non-empty result with a NUL that its length leaves out, so that byte is
    // checked and then skipped by the guard scan.
    if (op == QpEncode && n > 0)
    {
        EXPECT_EQ(out[used], '\0');
        ++used;
    }
    for (size_t i = used; i < out.size(); ++i)
        if (out[i] != kGuard)
        {
            ADD_FAILURE() << OpName(op) << " wrote past its result at " << i;
            break;
        }
    return std::string(out.data(), size_t(len));
}

std::string Bytes(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s += char(b);
    return s;
}

// Byte i is i * 7 + 1 cut to a char, so n = 3 gives 1, 8, 15.
std::string Seq(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += char(i * 7 + 1);
    return s;
}

// Expected line layouts below are built from the encoder's own output, so they check where CR LF
// goes, while the literal cases check the alphabet.
std::string Enc(const std::string& s)
{
    return Code(B64Encode, s);
}

struct Case
{
    Op op;
    std::string in;
    std::string out;
};
}

TEST(MailCoder, CodingCases)
{
    // 57 bytes are 19 groups of three and encode to exactly 76 characters, one full line. Seq(58)
    // then gives that line, CR LF, and the last byte encoded alone as four padded characters.
    // Seq(114) gives two full lines, each closed by CR LF.
    const std::string line76 = Enc(Seq(57)).substr(0, 76);
    const std::string auth = Bytes({0x74, 0x65, 0x73, 0x74, 0x75, 0x73, 0x65, 0x72, 0x20, 0x22, 0x33,
                                    0x44, 0x7d, 0x08, 0x08, 0x01, 0x03, 0x38, 0x1e, 0x5c, 0xc9, 0xe7,
                                    0x2d, 0x39, 0xfb, 0x0e, 0xa2, 0xb2, 0xb6, 0xa9, 0xec, 0x74, 0x1c});
    const std::string challenge = Bytes({0x8f, 0x3a, 0x1c, 0x5e, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                                         0x77, 0x88, 0x99, 0xaa, 0xbb});
    // Decoding skips CR, LF, blanks and bytes outside the alphabet, and padding is optional. "="
    // ends nothing: in "Zg==Zm8=" the letters Z g Z m have the values 25, 32, 25, 38. Their bits
    // 011001 100000 011001 100110 regroup into 0x66, 0x06, 0x66, that is f, 0x06, f. The lone 8
    // that follows, like a lone "Z", gives no byte.
    const Case cases[] = {
        {B64Encode, "", ""},
        {B64Encode, "f", "Zg=="},
        {B64Encode, "fo", "Zm8="},
        {B64Encode, "foo", "Zm9v"},
        {B64Encode, "foobar", "Zm9vYmFy"},
        {B64Encode, Bytes({0xfb, 0xff, 0xbf}), "+/+/"},
        // A full line is closed by CR LF even at the end; a last partial group follows without one.
        {B64Encode, Seq(57), line76 + "\r\n"},
        {B64Encode, Seq(58), line76 + "\r\n" + Enc(Seq(58).substr(57))},
        {B64Encode, Seq(114), line76 + "\r\n" + Enc(Seq(114).substr(57)).substr(0, 76) + "\r\n"},
        {B64Encode, auth, "dGVzdHVzZXIgIjNEfQgIAQM4HlzJ5y05+w6israp7HQc"},

        {B64Decode, "Zm9vYmFy", "foobar"},
        {B64Decode, "jzocXgARIjNEVWZ3iJmquw==", challenge},
        {B64Decode, "jzocXgARIjNEVWZ3iJmquw", challenge},
        {B64Decode, "Zm9v\r\nYm Fy\n", "foobar"},
        {B64Decode, "Z\x80m\xff" "9\xc3v", "foo"},
        {B64Decode, "Zm8", "fo"},
        {B64Decode, "Zg", "f"},
        {B64Decode, "Z", ""},
        {B64Decode, "Zg==Zm8=", Bytes({'f', 0x06, 'f'})},   // "=" is skipped, not an end
        {B64Decode, "====\r\n", ""},

        {QpEncode, "a b", "a=20b"},
        {QpEncode, "1=2", "1=3D2"},
        {QpEncode, "x\r\ny", "x\r\ny"},
        {QpEncode, Bytes({0x00, 0x09, 0x7f, 0x80, 0xff}), "=00=09\x7f=80=FF"},
        {QpEncode, std::string(75, 'a'), std::string(75, 'a')},
        {QpEncode, std::string(76, 'a'), std::string(76, 'a') + "=\r\n"},
        {QpEncode, std::string(77, 'a'), std::string(76, 'a') + "=\r\na"},
        {QpEncode, std::string(75, 'a') + " b", std::string(75, 'a') + "=20=\r\nb"},

        {QpDecode, "a=20b=3D=FF", Bytes({'a', ' ', 'b', '=', 0xff})},
        {QpDecode, "soft=\r\nbreak", "softbreak"},
        {QpDecode, "x\r\ny", "x\r\ny"},
        {QpDecode, "end=4", "end=4"},
        {QpDecode, "end=", "end="},
        {QpDecode, "end=\r", "end"},
    };
    // In the quoted-printable cases blanks and "=" are always escaped in upper-case hex, while CR
    // LF and 0x7F pass through. A soft break "=\r\n" follows once a line reaches 76 characters,
    // after a whole escape, so 75 a's and "=20" make 78 before the break. Decoding keeps an "="
    // without two following characters as text, except that "=" before a lone CR drops both.
    for (const Case& c : cases)
        EXPECT_EQ(Code(c.op, c.in), c.out) << OpName(c.op) << " of \"" << c.in << '"';
}

// Each call has a null pointer or a zero length and returns 0, and the guard check shows none of
// them writes to out.
TEST(MailCoder, NullAndEmptyInputWriteNothing)
{
    char src[] = "Zm9v";
    char out[8];
    memset(out, kGuard, sizeof(out));
    EXPECT_EQ(CMailCoder::base64_encode(nullptr, 4, out), 0);
    EXPECT_EQ(CMailCoder::base64_decode(src, 4, nullptr), 0);
    EXPECT_EQ(CMailCoder::base64_decode(nullptr, 4, out), 0);
    EXPECT_EQ(CMailCoder::quoted_encode(src, 0, out), 0);
    EXPECT_EQ(CMailCoder::quoted_decode(src, 0, out), 0);
    for (char c : out)
        EXPECT_EQ(c, kGuard);
}

TEST(MailCoder, SizeHelpers)
{
    // 57 gives 78: one full line of 76 plus CR LF. 58 adds a four-character group, giving 82, and
    // 5 input characters round up to two groups, or 6 bytes.
    EXPECT_EQ(CMailCoder::Base64EncodeSize(1), 4);
    EXPECT_EQ(CMailCoder::Base64EncodeSize(57), 78);
    EXPECT_EQ(CMailCoder::Base64EncodeSize(58), 82);
    EXPECT_EQ(CMailCoder::Base64DecodeSize(4), 3);
    EXPECT_EQ(CMailCoder::Base64DecodeSize(5), 6);
    // The quoted sizes include the terminating NUL, which the round-trip test adds to the encoded
    // length before comparing.
    EXPECT_EQ(CMailCoder::QuotedEncodeSize(1), 4);
    EXPECT_EQ(CMailCoder::QuotedEncodeSize(25), 79);
}

// Random bytes of every length up to a few lines and some longer: decoding gives them back,
// and the encoders stay within their size helpers.
TEST(MailCoder, DecodeOfEncodeRoundTrips)
{
    // A fixed seed keeps the random data the same on every run.
    std::mt19937 rng(20240601);
    std::vector<size_t> lengths;
    for (size_t n = 1; n <= 200; ++n)
        lengths.push_back(n);
    // 228 bytes are four full 57-byte lines, so 227 to 229 end just before, on and just after a
    // line boundary.
    for (size_t n : {227u, 228u, 229u, 1000u, 4096u, 5000u})
        lengths.push_back(n);
    for (size_t n : lengths)
    {
        std::string data(n, '\0');
        for (char& ch : data)
            ch = char(rng());

        std::string b64 = Code(B64Encode, data);
        EXPECT_LE(b64.size(), size_t(CMailCoder::Base64EncodeSize(int(n)))) << n;
        std::string back = Code(B64Decode, b64);
        EXPECT_LE(back.size(), size_t(CMailCoder::Base64DecodeSize(int(b64.size())))) << n;
        EXPECT_EQ(back, data) << "base64, length " << n;

        std::string qp = Code(QpEncode, data);
        EXPECT_LE(qp.size() + 1, size_t(CMailCoder::QuotedEncodeSize(int(n)))) << n;
        EXPECT_EQ(Code(QpDecode, qp), data) << "quoted-printable, length " << n;
    }
}

// RFC 2202's HMAC-MD5 cases, the 64/65-byte key edge, an empty text and the service's login answer.
TEST(HmacMd5, KnownAnswers)
{
    struct HmacCase
    {
        std::string key, text, digest;
    };
    // The loop puts bytes 0 to 63 into key64 and byte 64 into key65, and the next line puts key64
    // in front, so key65 is one byte longer than the 64-byte block.
    std::string key64, key65;
    for (int i = 0; i < 65; ++i)
        (i < 64 ? key64 : key65) += char(i);
    key65 = key64 + key65;
    const HmacCase cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}),
         std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
        {key64, "text", "3b0e199888efe44493156ddf83c6131d"},
        {key65, "text", "575c7929b789bfe57d1ded1790659657"},
        {"key", "", "63530468a04e386459855da0063b6596"},
        {Bytes({0x8f, 0x3a, 0x1c, 0x5e, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb}),
         "secret", "382b88c6c48a70e99bcc0703a1a51393"},
    };
    for (const HmacCase& c : cases)
    {
        // The copies give the writable buffers that the unsigned char pointers need; &text[0] of
        // an empty string still points at its NUL, so the empty-text case passes length 0.
        std::string key = c.key, text = c.text;
        unsigned char digest[16];
        hmac_md5_1(reinterpret_cast<unsigned char*>(&text[0]), int(text.size()),
                   reinterpret_cast<unsigned char*>(&key[0]), int(key.size()), digest);
        std::string hex;
        // Each digest byte becomes two lower-case hex digits, high half first.
        for (unsigned char b : digest)
        {
            hex += "0123456789abcdef"[b >> 4];
            hex += "0123456789abcdef"[b & 15];
        }
        EXPECT_EQ(hex, c.digest) << "key length " << c.key.size() << ", text \"" << c.text << '"';
    }
}
