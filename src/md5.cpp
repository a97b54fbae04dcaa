/*
 * MD5 digest computation. MD5Update counts the input's length in bits, keeps any partial 64-byte
 * block in buffer, and passes each full block to MD5Transform, which mixes it into the four state
 * words. MD5Final appends 0x80, zeros and the 64-bit length through MD5Update, then writes state
 * out little-endian. Encode and Decode convert between bytes and little-endian words. MD5() wraps
 * one context and formats the digest as lower-case hex.
 */
#include "md5.h"

// Per-round shift amounts and the sine-derived constants T[1..64] of RFC 1321.
static const unsigned int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

static const uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Every shift in kShift lies between 4 and 23, so 32 - n stays in range and neither shift is
// undefined.
static inline uint32_t RotateLeft(uint32_t x, unsigned int n)
{
    return (x << n) | (x >> (32 - n));
}

MD5_CTX::MD5_CTX()
{
    MD5Init();
}

MD5_CTX::~MD5_CTX()
{
}

void MD5_CTX::MD5Init()
{
    count[0] = count[1] = 0;
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    MD5_memset(buffer, 0, sizeof(buffer));
    // PADDING becomes 0x80 followed by 63 zeros; MD5Final takes its pad bytes from it.
    MD5_memset(PADDING, 0, sizeof(PADDING));
    PADDING[0] = 0x80;
}

void MD5_CTX::MD5Update(unsigned char* input, unsigned int inputLen)
{
    if (inputLen == 0 || input == nullptr)
        return;
    // count is the 64-bit message length in bits, low word first; index is the number of bytes
    // already held in buffer. For example, after 70 bytes count[0] is 560 and index is 6.
    unsigned int index = (count[0] >> 3) & 0x3F;
    uint32_t bits = uint32_t(inputLen) << 3;
    count[0] += bits;
    // When the low word wraps around, the carry goes into the high word.
    if (count[0] < bits)
        count[1]++;
    // These are the top three bits of inputLen, which the shift by 3 pushed out of the low word.
    count[1] += uint32_t(inputLen) >> 29;

    unsigned int partLen = 64 - index;
    unsigned int i = 0;
    // Example: with index 6 and 100 new bytes, 58 bytes complete the buffered block, which is
    // transformed. The loop runs no more blocks because 58 + 63 is not below 100, and the last 42
    // bytes go to buffer[0]. That leaves (6 + 100) mod 64 = 42 bytes buffered.
    if (inputLen >= partLen)
    {
        MD5_memcpy(&buffer[index], input, partLen);
        MD5Transform(state, buffer);
        for (i = partLen; i + 63 < inputLen; i += 64)
            MD5Transform(state, &input[i]);
        index = 0;
    }
    MD5_memcpy(&buffer[index], &input[i], inputLen - i);
}

void MD5_CTX::MD5Final(unsigned char digest[16])
{
    unsigned char bits[8];
    // The length is captured before padding, because the MD5Update calls below advance count.
    Encode(bits, count, 8);

    // Pad to 56 bytes mod 64, then the bit count fills the block.
    unsigned int index = (count[0] >> 3) & 0x3F;
    // Padding ends at 56 mod 64, which leaves 8 bytes for the length. Index 50 pads 6 bytes; index
    // 60 pads 60 bytes, reaching 120, which is 56 mod 64 in the next block.
    unsigned int padLen = index < 56 ? 56 - index : 120 - index;
    unsigned char pad[64];
    MD5_memcpy(pad, PADDING, sizeof(pad));
    MD5Update(pad, padLen);
    MD5Update(bits, 8);

    Encode(digest, state, 16);

    MD5_memset(reinterpret_cast<unsigned char*>(state), 0, sizeof(state));
    MD5_memset(reinterpret_cast<unsigned char*>(count), 0, sizeof(count));
    MD5_memset(buffer, 0, sizeof(buffer));
    MD5_memset(PADDING, 0, sizeof(PADDING));
    MD5Init();
}

void MD5_CTX::MD5Transform(uint32_t st[4], const unsigned char block[64])
{
    uint32_t x[16];
    Decode(x, block, 64);
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3];

    for (unsigned int i = 0; i < 64; ++i)
    {
        uint32_t f;
        unsigned int g;
        // Each of the four rounds of 16 steps uses its own mixing function f and its own order g
        // of message words. For example, step 17 takes word (85 + 1) % 16 = 6, and step 33 takes
        // word (99 + 5) % 16 = 8.
        unsigned int round = i / 16;
        switch (round)
        {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        // The registers rotate: the old d becomes a, b moves to c, and c moves to d. Only b
        // receives the newly mixed value.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + RotateLeft(a + f + kT[i] + x[g], kShift[round][i % 4]);
        a = t;
    }

    st[0] += a;
    st[1] += b;
    st[2] += c;
    st[3] += d;
    MD5_memset(reinterpret_cast<unsigned char*>(x), 0, sizeof(x));
}

// len counts bytes and must be a multiple of 4; each word is written least significant byte first.
void MD5_CTX::Encode(unsigned char* output, const uint32_t* input, unsigned int len)
{
    for (unsigned int i = 0, j = 0; j < len; ++i, j += 4)
    {
        output[j] = (unsigned char)(input[i] & 0xff);
        output[j + 1] = (unsigned char)((input[i] >> 8) & 0xff);
        output[j + 2] = (unsigned char)((input[i] >> 16) & 0xff);
        output[j + 3] = (unsigned char)((input[i] >> 24) & 0xff);
    }
}

void MD5_CTX::Decode(uint32_t* output, const unsigned char* input, unsigned int len)
{
    for (unsigned int i = 0, j = 0; j < len; ++i, j += 4)
        output[i] = uint32_t(input[j]) | (uint32_t(input[j + 1]) << 8) | (uint32_t(input[j + 2]) << 16) |
                    (uint32_t(input[j + 3]) << 24);
}

void MD5_CTX::MD5_memcpy(unsigned char* output, const unsigned char* input, unsigned int len)
{
    for (unsigned int i = 0; i < len; ++i)
        output[i] = input[i];
}

void MD5_CTX::MD5_memset(unsigned char* output, int value, unsigned int len)
{
    for (unsigned int i = 0; i < len; ++i)
        output[i] = (unsigned char)value;
}

int MD5(unsigned char* szData, int nSize, unsigned char* szMD5)
{
    static const char kHex[] = "0123456789abcdef";
    MD5_CTX ctx;
    unsigned char digest[16];
    // For a zero or negative nSize no data is hashed, so the result is the digest of the empty
    // message.
    if (nSize > 0)
        ctx.MD5Update(szData, (unsigned int)nSize);
    ctx.MD5Final(digest);
    for (int i = 0; i < 16; ++i)
    {
        // The high nibble comes first; szMD5 needs 33 bytes, including the NUL written below.
        szMD5[2 * i] = (unsigned char)kHex[digest[i] >> 4];
        szMD5[2 * i + 1] = (unsigned char)kHex[digest[i] & 0x0f];
    }
    szMD5[32] = '\0';
    return 32;
}
