// qmupdate.h: CUpdateCore, the client side of the update server's protocol: the TCP login that
// registers the account's domains, and the enciphered UDP keepalive exchange that follows it.
// Called by the main update loop on the main thread only. Owns the two sockets of the current
// connection attempt (m_tcpsocket, m_udpsocket); the next InitializeSockets replaces them.
#ifndef QM_QMUPDATE_H
#define QM_QMUPDATE_H

#include <cstdint>

#include "QMSocket.h"

// Keepalive packet, client to server. On the wire every word is little-endian and bytes 4 to 19
// (lOpCode .. lReserved) are enciphered with the login challenge.
struct DATA_KEEPALIVE
{
    int32_t lChatID;
    int32_t lOpCode;
    int32_t lID;
    int32_t lSum;   // 0 - lOpCode - lID, so the three add up to 0
    int32_t lReserved;
};

// Keepalive reply, server to client: a DATA_KEEPALIVE and the client's public address.
struct DATA_KEEPALIVE_EXT
{
    DATA_KEEPALIVE keepalive;
    uint32_t ip;    // the address bytes in network order, as in in_addr.s_addr
};

#define QM_KEEPALIVE_SIZE 20
#define QM_KEEPALIVE_EXT_SIZE 24
#define QM_OP_KEEPALIVE 10
#define QM_OP_SERVER_ERROR 1000

// Wire forms of the keepalive packets; the simulator speaks them through these as well.
// A key of keyLen bytes (the challenge) keys a fresh cipher for each call.
void KeepAliveEncode(const DATA_KEEPALIVE& packet, const unsigned char* key, int keyLen,
                     unsigned char out[QM_KEEPALIVE_SIZE]);
void KeepAliveDecode(const unsigned char in[QM_KEEPALIVE_SIZE], const unsigned char* key, int keyLen,
                     DATA_KEEPALIVE* packet);
void KeepAliveExtEncode(const DATA_KEEPALIVE_EXT& reply, const unsigned char* key, int keyLen,
                        unsigned char out[QM_KEEPALIVE_EXT_SIZE]);
void KeepAliveExtDecode(const unsigned char in[QM_KEEPALIVE_EXT_SIZE], const unsigned char* key, int keyLen,
                        DATA_KEEPALIVE_EXT* reply);

// The login's auth data: user ID, a space, challengetime, clientinfo and the HMAC-MD5 of the
// password keyed with the challenge. Writes at most outSize bytes; returns the length, or -1 when
// the data would not fit (nothing is cut).
int BuildAuthData(const char* szUserID, const char* szUserPWD, const unsigned char* challenge, int challengeLen,
                  unsigned char* out, int outSize);

class CUpdateCore
{
public:
    CUpdateCore() = delete;

    static CQMSocket* m_tcpsocket;
    static CQMSocket* m_udpsocket;

    // Fresh TCP and UDP sockets bound to szBindAddress; false when either cannot be made.
    static bool InitializeSockets();
    static bool DestroySockets();
    // One login on m_tcpsocket; returns a MessageCodes value.
    static int ExecuteUpdate();

    // Points the UDP socket at the address the login used.
    static bool BeginKeepAlive();
    static bool SendKeepAlive(int opCode);
    // Takes in at most one waiting reply; returns a MessageCodes value.
    static int RecvKeepaliveResponse();
};

#endif
