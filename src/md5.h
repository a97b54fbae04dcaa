// md5.h: MD5 (RFC 1321) as a reusable context, and its lower-case hexadecimal form.
// Used by the login's HMAC-MD5 answer and the web service's authentication header.
#ifndef QM_MD5_H
#define QM_MD5_H

#include <cstdint>

class MD5_CTX
{
public:
    MD5_CTX();
    virtual ~MD5_CTX();

    void MD5Init();
    void MD5Update(unsigned char* input, unsigned int inputLen);
    // Writes the 16-byte digest, wipes the context and starts it afresh for the next message.
    void MD5Final(unsigned char digest[16]);

private:
    void MD5Transform(uint32_t state[4], const unsigned char block[64]);
    static void Encode(unsigned char* output, const uint32_t* input, unsigned int len);
    static void Decode(uint32_t* output, const unsigned char* input, unsigned int len);
    static void MD5_memcpy(unsigned char* output, const unsigned char* input, unsigned int len);
    static void MD5_memset(unsigned char* output, int value, unsigned int len);

    uint32_t state[4];
    uint32_t count[2];
    unsigned char buffer[64];
    unsigned char PADDING[64];
};

// Hashes nSize bytes and writes 32 lower-case hex characters and a NUL (33 bytes); returns 32.
int MD5(unsigned char* szData, int nSize, unsigned char* szMD5);

#endif
