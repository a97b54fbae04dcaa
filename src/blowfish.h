// blowfish.h: the keepalive cipher: Blowfish in ECB mode with the protocol's own initial
// tables and little-endian block halves. Keyed afresh with the login challenge for every
// keepalive packet; one object per use, no shared state.
#ifndef QM_BLOWFISH_H
#define QM_BLOWFISH_H

#include <cstdint>

struct blf_ctx
{
    uint32_t S[4][256];
    uint32_t P[18];
};

// The protocol's initial tables (blowfish_tables.cpp).
extern const uint32_t QM_BLOWFISH_INIT_P[18];
extern const uint32_t QM_BLOWFISH_INIT_S[4][256];

class CBlowfish
{
public:
    CBlowfish();
    CBlowfish(const unsigned char* keybuf, unsigned int len);

    void SetKey(const unsigned char* keybuf, unsigned int len);
    // Copies len bytes and enciphers each whole 8-byte block in place; the rest stays plain.
    long EnCode(const char* src, char* dest, unsigned long len);
    long DeCode(const char* src, char* dest, unsigned long len);

private:
    void InitBlowfish();
    static uint32_t F1(blf_ctx* c, uint32_t x);
    static void Blowfish_encipher(blf_ctx* c, uint32_t* xl, uint32_t* xr);
    static void Blowfish_decipher(blf_ctx* c, uint32_t* xl, uint32_t* xr);
    static void blf_enc(blf_ctx* c, unsigned char* data, unsigned long blocks);
    static void blf_dec(blf_ctx* c, unsigned char* data, unsigned long blocks);

    unsigned char key[56];
    uint32_t keylen;
    blf_ctx c;
};

#endif
