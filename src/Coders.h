// Coders.h: Base64 and quoted-printable (CMailCoder) and HMAC-MD5 (RFC 2104).
// The update session decodes the server's challenge and encodes its answer with these.
// No state but constant tables; callable from any thread.
#ifndef QM_CODERS_H
#define QM_CODERS_H

class CMailCoder
{
public:
    static const char BASE64_ENCODE_TABLE[64];
    static const unsigned int BASE64_DECODE_TABLE[256];
    static const unsigned char QUOTED_ENCODE_TABLE[256];
    static const unsigned int m_LineWidth = 76;

    static int base64_encode(char* pSrc, unsigned int nSize, char* pDest);
    static int base64_decode(char* pSrc, unsigned int nSize, char* pDest);
    static int quoted_encode(char* pSrc, unsigned int nSize, char* pDest);
    static int quoted_decode(char* pSrc, unsigned int nSize, char* pDest);
    static int Base64EncodeSize(int iSize);
    static int Base64DecodeSize(int iSize);
    static int QuotedEncodeSize(int iSize);
    static unsigned char DecToHex(unsigned char B);
    static unsigned char HexToDec(unsigned char C);
};

// HMAC-MD5 of text keyed with key; writes 16 bytes to digest.
void hmac_md5_1(unsigned char* text, int text_len, unsigned char* key, int key_len, unsigned char* digest);

#endif
