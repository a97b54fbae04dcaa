/*
 * Implements Blowfish on the protocol's initial tables. SetKey copies up to 56 key bytes, and
 * InitBlowfish expands them into the P-array and S-boxes held in c. EnCode and DeCode then
 * transform whole 8-byte blocks in place. Block halves are read and written little-endian, while
 * key words are assembled big-endian. Both constructors set a key, so an object is always ready to
 * use.
 */
#include "blowfish.h"

#include <cstring>

// An empty key would leave the schedule nothing to cycle through: it is keyed as one zero byte.
static const unsigned char kEmptyKey[1] = {0};

CBlowfish::CBlowfish()
{
    SetKey(kEmptyKey, 0);
}

CBlowfish::CBlowfish(const unsigned char* keybuf, unsigned int len)
{
    SetKey(keybuf, len);
}

void CBlowfish::SetKey(const unsigned char* keybuf, unsigned int len)
{
    if (keybuf == nullptr || len == 0)
    {
        keybuf = kEmptyKey;
        len = 1;
    }
    // Keys longer than 56 bytes are cut to 56, and the bytes beyond are ignored.
    keylen = len > sizeof(key) ? uint32_t(sizeof(key)) : uint32_t(len);
    memset(key, 0, sizeof(key));
    memcpy(key, keybuf, keylen);
    InitBlowfish();
}

// The round function: the four bytes of x, high byte first, index the four S-boxes in turn.
uint32_t CBlowfish::F1(blf_ctx* c, uint32_t x)
{
    uint32_t a = (x >> 24) & 0xFF, b = (x >> 16) & 0xFF, cc = (x >> 8) & 0xFF, d = x & 0xFF;
    return ((c->S[0][a] + c->S[1][b]) ^ c->S[2][cc]) + c->S[3][d];
}

void CBlowfish::Blowfish_encipher(blf_ctx* c, uint32_t* xl, uint32_t* xr)
{
    uint32_t l = *xl, r = *xr;
    for (int i = 0; i < 16; ++i)
    {
        l ^= c->P[i];
        r ^= F1(c, l);
        uint32_t t = l;
        l = r;
        r = t;
    }
    uint32_t t = l;
    l = r;
    r = t;
    r ^= c->P[16];
    l ^= c->P[17];
    *xl = l;
    *xr = r;
}

void CBlowfish::Blowfish_decipher(blf_ctx* c, uint32_t* xl, uint32_t* xr)
{
    uint32_t l = *xl, r = *xr;
    // Runs the same rounds with P in reverse order, P[17] down to P[2] and then P[1] and P[0],
    // which undoes Blowfish_encipher under the same key.
    for (int i = 17; i > 1; --i)
    {
        l ^= c->P[i];
        r ^= F1(c, l);
        uint32_t t = l;
        l = r;
        r = t;
    }
    uint32_t t = l;
    l = r;
    r = t;
    r ^= c->P[1];
    l ^= c->P[0];
    *xl = l;
    *xr = r;
}

void CBlowfish::InitBlowfish()
{
    memcpy(c.S, QM_BLOWFISH_INIT_S, sizeof(c.S));
    memcpy(c.P, QM_BLOWFISH_INIT_P, sizeof(c.P));

    // Key words are big-endian and the key repeats across the 18 words, unlike the block halves.
    uint32_t j = 0;
    for (int i = 0; i < 18; ++i)
    {
        uint32_t word = 0;
        for (int k = 0; k < 4; ++k)
        {
            // For example, key bytes 01 02 03 give the words 0x01020301, 0x02030102 and
            // 0x03010203, and then the cycle repeats.
            word = (word << 8) | key[j];
            if (++j >= keylen)
                j = 0;
        }
        c.P[i] ^= word;
    }

    // A zero block is enciphered over and over. The results replace P two entries at a time (9
    // times) and then the S-boxes (512 times), so each step already uses the tables updated so
    // far.
    uint32_t xl = 0, xr = 0;
    for (int i = 0; i < 18; i += 2)
    {
        Blowfish_encipher(&c, &xl, &xr);
        c.P[i] = xl;
        c.P[i + 1] = xr;
    }
    for (int s = 0; s < 4; ++s)
    {
        for (int i = 0; i < 256; i += 2)
        {
            Blowfish_encipher(&c, &xl, &xr);
            c.S[s][i] = xl;
            c.S[s][i + 1] = xr;
        }
    }
}

static uint32_t LoadLE(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static void StoreLE(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)(v);
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

void CBlowfish::blf_enc(blf_ctx* c, unsigned char* data, unsigned long blocks)
{
    for (unsigned long i = 0; i < blocks; ++i, data += 8)
    {
        uint32_t xl = LoadLE(data), xr = LoadLE(data + 4);
        Blowfish_encipher(c, &xl, &xr);
        StoreLE(data, xl);
        StoreLE(data + 4, xr);
    }
}

void CBlowfish::blf_dec(blf_ctx* c, unsigned char* data, unsigned long blocks)
{
    for (unsigned long i = 0; i < blocks; ++i, data += 8)
    {
        uint32_t xl = LoadLE(data), xr = LoadLE(data + 4);
        Blowfish_decipher(c, &xl, &xr);
        StoreLE(data, xl);
        StoreLE(data + 4, xr);
    }
}

long CBlowfish::EnCode(const char* src, char* dest, unsigned long len)
{
    if (len == 0 || src == nullptr || dest == nullptr)
        return 0;
    if (src != dest)
        memmove(dest, src, len);
    // Only len / 8 blocks are enciphered: with len 20, bytes 0-15 are enciphered and bytes 16-19
    // are copied unchanged. The return value is always 0.
    blf_enc(&c, reinterpret_cast<unsigned char*>(dest), len / 8);
    return 0;
}

long CBlowfish::DeCode(const char* src, char* dest, unsigned long len)
{
    if (len == 0 || src == nullptr || dest == nullptr)
        return 0;
    if (src != dest)
        memmove(dest, src, len);
    blf_dec(&c, reinterpret_cast<unsigned char*>(dest), len / 8);
    return 0;
}
