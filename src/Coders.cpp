/*
 * Implements CMailCoder's static Base64 and quoted-printable coders and an HMAC-MD5 built on
 * MD5_CTX. The encoders map bytes through the constant tables and break lines at m_LineWidth (76)
 * characters: CR LF for Base64, a soft "=" CR LF for quoted-printable. The decoders skip what the
 * tables reject or undo "=" escapes. The coders write without a length check, so callers size each
 * buffer with the *Size functions first. Each coder returns the count of bytes written, and 0 for
 * a null pointer or a zero size.
 */
#include "Coders.h"

#include <cstdint>
#include <cstring>

#include "md5.h"

const char CMailCoder::BASE64_ENCODE_TABLE[64] = {
    'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P',
    'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z', 'a', 'b', 'c', 'd', 'e', 'f',
    'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v',
    'w', 'x', 'y', 'z', '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

// 6-bit value of each alphabet byte; 255 for everything the decoder skips ("=", CR, LF, 128..255).
const unsigned int CMailCoder::BASE64_DECODE_TABLE[256] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  62, 255, 255, 255,  63,
     52,  53,  54,  55,  56,  57,  58,  59,  60,  61, 255, 255, 255, 255, 255, 255,
    255,   0,   1,   2,   3,   4,   5,   6,   7,   8,   9,  10,  11,  12,  13,  14,
     15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25, 255, 255, 255, 255, 255,
    255,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,
     41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255
};

// The byte itself where it may stand unencoded in quoted-printable, else 255.
const unsigned char CMailCoder::QUOTED_ENCODE_TABLE[256] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255,  10, 255, 255,  13, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,
     48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60, 255,  62,  63,
     64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,  76,  77,  78,  79,
     80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,  95,
     96,  97,  98,  99, 100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255
};

// Gives the in-class constant its storage, as C++ needs whenever the member is odr-used.
const unsigned int CMailCoder::m_LineWidth;

int CMailCoder::base64_encode(char* pSrc, unsigned int nSize, char* pDest)
{
    if (pSrc == nullptr || pDest == nullptr || nSize == 0)
        return 0;
    const unsigned char* src = reinterpret_cast<const unsigned char*>(pSrc);
    char* out = pDest;
    // Largest multiple of 3 not above nSize, for example 99 for 100 bytes, which leaves one byte
    // for the tail.
    unsigned int whole = nSize / 3 * 3;
    unsigned int line = 0;
    for (unsigned int i = 0; i < whole; i += 3)
    {
        // Three bytes make one 24-bit group, read out as four 6-bit table indexes from the high
        // end.
        uint32_t group = uint32_t(src[i]) << 16 | uint32_t(src[i + 1]) << 8 | src[i + 2];
        *out++ = BASE64_ENCODE_TABLE[(group >> 18) & 0x3F];
        *out++ = BASE64_ENCODE_TABLE[(group >> 12) & 0x3F];
        *out++ = BASE64_ENCODE_TABLE[(group >> 6) & 0x3F];
        *out++ = BASE64_ENCODE_TABLE[group & 0x3F];
        line += 4;
        // A full line is closed even when it ends the input: 57 bytes give 76 characters and CR LF.
        if (line >= m_LineWidth)
        {
            *out++ = '\r';
            *out++ = '\n';
            line = 0;
        }
    }
    // The tail is zero-filled on the right. One byte gives two characters and "==", two bytes give
    // three characters and "=". No CR LF follows the tail.
    unsigned int rest = nSize - whole;
    if (rest != 0)
    {
        uint32_t group = uint32_t(src[whole]) << 16;
        if (rest == 2)
            group |= uint32_t(src[whole + 1]) << 8;
        *out++ = BASE64_ENCODE_TABLE[(group >> 18) & 0x3F];
        *out++ = BASE64_ENCODE_TABLE[(group >> 12) & 0x3F];
        *out++ = rest == 2 ? BASE64_ENCODE_TABLE[(group >> 6) & 0x3F] : '=';
        *out++ = '=';
    }
    // No NUL is written, so the count is the exact text length.
    return int(out - pDest);
}

int CMailCoder::base64_decode(char* pSrc, unsigned int nSize, char* pDest)
{
    if (pSrc == nullptr || pDest == nullptr || nSize == 0)
        return 0;
    const unsigned char* src = reinterpret_cast<const unsigned char*>(pSrc);
    char* out = pDest;
    uint32_t bits = 0;
    unsigned int held = 0;
    for (unsigned int i = 0; i < nSize; ++i)
    {
        unsigned int v = BASE64_DECODE_TABLE[src[i]];
        // A skipped byte does not end a group: the values on either side of it join the same 24
        // bits.
        if (v == 255)
            continue;
        bits = bits << 6 | v;
        // Four 6-bit values make 24 bits, which give three bytes.
        if (++held == 4)
        {
            *out++ = char((bits >> 16) & 0xFF);
            *out++ = char((bits >> 8) & 0xFF);
            *out++ = char(bits & 0xFF);
            bits = 0;
            held = 0;
        }
    }
    // Padding is optional: two leftover values carry one byte, three carry two.
    if (held == 2)
    {
        *out++ = char((bits >> 4) & 0xFF);
    }
    else if (held == 3)
    {
        *out++ = char((bits >> 10) & 0xFF);
        *out++ = char((bits >> 2) & 0xFF);
    }
    // One leftover value holds too few bits for a byte and is dropped. No NUL is written.
    return int(out - pDest);
}

int CMailCoder::quoted_encode(char* pSrc, unsigned int nSize, char* pDest)
{
    if (pSrc == nullptr || pDest == nullptr || nSize == 0)
        return 0;
    const unsigned char* src = reinterpret_cast<const unsigned char*>(pSrc);
    char* out = pDest;
    unsigned int line = 0;
    for (unsigned int i = 0; i < nSize; ++i)
    {
        // The break comes before the next byte once a line has reached 76, so a line can grow to
        // 78 (75 plus a 3-character escape).
        if (line >= m_LineWidth)
        {
            *out++ = '=';
            *out++ = '\r';
            *out++ = '\n';
            line = 0;
        }
        unsigned char b = src[i];
        // Byte 200 fails the table and becomes "=C8": 200 >> 4 is 12, giving "C", and 200 & 15 is
        // 8.
        if (QUOTED_ENCODE_TABLE[b] != 255)
        {
            *out++ = char(b);
            line += 1;
        }
        else
        {
            *out++ = '=';
            *out++ = char(DecToHex(b >> 4));
            *out++ = char(DecToHex(b & 0x0F));
            line += 3;
        }
    }
    // Closes a last line that is already full.
    if (line >= m_LineWidth)
    {
        *out++ = '=';
        *out++ = '\r';
        *out++ = '\n';
    }
    *out = '\0';
    return int(out - pDest);
}

int CMailCoder::quoted_decode(char* pSrc, unsigned int nSize, char* pDest)
{
    if (pSrc == nullptr || pDest == nullptr || nSize == 0)
        return 0;
    const unsigned char* src = reinterpret_cast<const unsigned char*>(pSrc);
    char* out = pDest;
    unsigned int i = 0;
    while (i < nSize)
    {
        // "=" followed by CR marks a soft break. Any other "=" with two bytes after it is an
        // escape.
        if (src[i] == '=' && i + 1 < nSize && src[i + 1] == '\r')
        {
            // Soft line break: "=", CR and the LF after it.
            i += 3;
        }
        else if (src[i] == '=' && i + 2 < nSize)
        {
            *out++ = char(HexToDec(src[i + 1]) << 4 | HexToDec(src[i + 2]));
            i += 3;
        }
        else
        {
            // Includes an "=" too close to the end to carry two digits.
            *out++ = char(src[i]);
            i += 1;
        }
    }
    // Each step reads at least as many bytes as it writes, so the output is never longer than
    // nSize.
    return int(out - pDest);
}

int CMailCoder::Base64EncodeSize(int iSize)
{
    if (iSize <= 0)
        return 0;
    // Adds 2 bytes per full 76-character line. For 57 bytes, n is 76, giving 78. For 100 bytes, n
    // is 136, one line break, giving 138.
    int n = (iSize + 2) / 3 * 4;
    return n + n / int(m_LineWidth) * 2;
}

int CMailCoder::Base64DecodeSize(int iSize)
{
    if (iSize <= 0)
        return 0;
    // Each 4 characters give at most 3 bytes, rounding up. For 5 characters this gives 6; skipped
    // bytes only lower the real count.
    return (iSize + 3) / 4 * 3;
}

int CMailCoder::QuotedEncodeSize(int iSize)
{
    if (iSize < 0)
        iSize = 0;
    // Allows 3 characters per byte plus the NUL, then 3 per soft break. For 30 bytes, n is 91 and
    // one break gives 94.
    int n = iSize * 3 + 1;
    return n + n / int(m_LineWidth) * 3;
}

unsigned char CMailCoder::DecToHex(unsigned char B)
{
    // Takes a nibble 0..15 and gives an uppercase hex digit.
    return (unsigned char)(B < 10 ? '0' + B : 'A' + B - 10);
}

unsigned char CMailCoder::HexToDec(unsigned char C)
{
    // Subtracting 55 maps "A".."F" (65..70) to 10..15, the inverse of DecToHex's digits.
    return (unsigned char)(C <= '9' ? C - '0' : C - 55);
}

// A null key or a negative length counts as empty, and so does a null text or a negative length.
void hmac_md5_1(unsigned char* text, int text_len, unsigned char* key, int key_len, unsigned char* digest)
{
    MD5_CTX ctx;
    unsigned char keyDigest[16];
    if (key == nullptr || key_len < 0)
        key_len = 0;
    if (text == nullptr || text_len < 0)
        text_len = 0;
    // A key longer than the 64-byte block is replaced by its 16-byte MD5.
    if (key_len > 64)
    {
        ctx.MD5Update(key, (unsigned int)key_len);
        ctx.MD5Final(keyDigest);
        key = keyDigest;
        key_len = 16;
    }

    // Both pads are the key zero-filled to 64 bytes, then XORed with 0x36 and 0x5c.
    unsigned char ipad[64], opad[64];
    memset(ipad, 0, sizeof(ipad));
    if (key_len > 0)
        memcpy(ipad, key, size_t(key_len));
    memcpy(opad, ipad, sizeof(opad));
    for (int i = 0; i < 64; ++i)
    {
        ipad[i] ^= 0x36;
        opad[i] ^= 0x5c;
    }

    // The inner hash is MD5(ipad, text); the digest is MD5(opad, inner hash).
    unsigned char inner[16];
    ctx.MD5Update(ipad, sizeof(ipad));
    ctx.MD5Update(text, (unsigned int)text_len);
    ctx.MD5Final(inner);
    ctx.MD5Update(opad, sizeof(opad));
    ctx.MD5Update(inner, sizeof(inner));
    ctx.MD5Final(digest);
}
