/*
 * Runs the update client's two phases over the sockets held in CUpdateCore's static members.
 * ExecuteUpdate performs the TCP login dialogue: hello, auth command, challenge, HMAC auth data,
 * domain list, registrations, confirmations, chat ID and quit. Along the way it stores in QMGlobal
 * the challenge, the chat and start IDs, and the address it reached. SendKeepAlive and
 * RecvKeepaliveResponse then use that challenge as cipher key and that sequence over UDP.
 * InitializeSockets must come before ExecuteUpdate, and BeginKeepAlive before the keepalive calls,
 * which also need bTcpUpdateSuccessed set. Several shared fields are written under
 * QMGlobal::StateMutex().
 */
#include "qmupdate.h"

#include <sys/socket.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "Coders.h"
#include "QMGlobal.h"
#include "blowfish.h"
#include "clock.h"
#include "log.h"
#include "strutil.h"

// Static, so one pair of sockets serves the whole program; null means not created or already
// deleted, and the entry points test for it.
CQMSocket* CUpdateCore::m_tcpsocket = nullptr;
CQMSocket* CUpdateCore::m_udpsocket = nullptr;

namespace
{
// Working buffers of one login.
const int kLineSize = 128;
// A password must be shorter than this; both ExecuteUpdate and BuildAuthData test it with >=.
const int kPasswordSize = 128;
// Holds the auth data (user ID plus 25 bytes) and also sizes BuildAuthData's zero-padded key copy
// of the challenge.
const int kAuthSize = 256;
const int kAuthTextSize = 256;
// Size of one "regi a <domain>\r\n" buffer; a domain of kMaxRegisteredDomain = 245 characters
// fills it exactly, 7 + 245 + 2 + 1 = 255.
const int kRegisterSize = 255;
// "regi a " and CR LF around the domain, and the NUL.
const int kMaxRegisteredDomain = kRegisterSize - 7 - 2 - 1;
// How much of an over-long server line is read away before the connection counts as broken.
const int kMaxDrain = 8192;

const char kAuthCommand[] = "auth qmsrv3\r\n";   // sent with its NUL: 14 bytes
const char kQuitCommand[] = "quit\r\n";          // sent with its NUL: 7 bytes
const char kConfirmCommand[] = "cnfm\r\n";       // 6 bytes, no NUL

// Least significant byte first whatever the host order: 0x01020304 becomes 04 03 02 01.
void PutLE32(unsigned char* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Inverse of PutLE32.
uint32_t GetLE32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Send(CQMSocket* socket, const void* data, int len)
{
    // MSG_NOSIGNAL makes a send to a closed peer fail instead of raising SIGPIPE; the count sent
    // is not looked at.
    socket->Send(const_cast<void*>(data), len, MSG_NOSIGNAL);
}

void SetLastResult(int result)
{
    // cLastResult is stored while holding the mutex that guards the shared QMGlobal fields.
    QMStateLock lock(QMGlobal::StateMutex());
    qmglobal->cLastResult = result;
}

// Reads one server line into buf[size] (always terminated). A line longer than the buffer is
// read to its end, so the dialogue stays in step, and reported through *tooLong with its first
// size - 1 bytes in buf. Returns the first read's result: 0 or less when no line came.
int ReadServerLine(CQMSocket* socket, char* buf, int size, bool* tooLong)
{
    *tooLong = false;
    // n is the count of bytes ReadOneLine stored; the buffer is terminated again in its last byte
    // whatever it wrote.
    int n = socket->ReadOneLine(buf, size);
    buf[size - 1] = '\0';
    if (n <= 0)
        return n;
    // A finished line leaves its line feed, or the NUL that replaced it, as the last byte read.
    char last = buf[n - 1];
    // Any other last byte means the buffer filled before the line ended.
    if (last == '\n' || last == '\0')
        return n;
    *tooLong = true;
    // The rest of the line is read in kLineSize chunks and thrown away until its line feed
    // arrives, bounded by kMaxDrain.
    int drained = 0;
    char rest[kLineSize];
    while (drained < kMaxDrain)
    {
        int m = socket->ReadOneLine(rest, sizeof(rest));
        // A failed read during the drain is passed back as is, so the caller treats the line as
        // not received.
        if (m <= 0)
            return m;
        if (rest[m - 1] == '\n' || rest[m - 1] == '\0')
            return n;
        drained += m;
    }
    // More than kMaxDrain bytes without an end: -1 reports no line.
    return -1;
}

// The decimal value at the start of text, read like atoi but clamped to the int range.
int DecimalValue(const char* text)
{
    // strtol stops at the first non-digit and gives 0 for text without digits; long can be wider
    // than int, so "99999999999" becomes INT_MAX where long is 64 bits.
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return int(v);
}

void CloseTcp()
{
    // Closes only; the object stays allocated until InitializeSockets or DestroySockets deletes
    // it.
    CUpdateCore::m_tcpsocket->Close();
}
}

void KeepAliveEncode(const DATA_KEEPALIVE& packet, const unsigned char* key, int keyLen,
                     unsigned char out[QM_KEEPALIVE_SIZE])
{
    // All five words go out little-endian; lChatID in bytes 0..3 stays in clear, and the 16 bytes
    // after it are enciphered in place.
    PutLE32(out, uint32_t(packet.lChatID));
    PutLE32(out + 4, uint32_t(packet.lOpCode));
    PutLE32(out + 8, uint32_t(packet.lID));
    PutLE32(out + 12, uint32_t(packet.lSum));
    PutLE32(out + 16, uint32_t(packet.lReserved));
    // A negative keyLen keys the cipher with zero bytes instead of turning into a huge unsigned
    // length.
    CBlowfish cipher(key, keyLen < 0 ? 0u : unsigned(keyLen));
    char* body = reinterpret_cast<char*>(out + 4);
    // Source and destination are the same 16 bytes, two 8-byte Blowfish blocks.
    cipher.EnCode(body, body, 16);
}

void KeepAliveDecode(const unsigned char in[QM_KEEPALIVE_SIZE], const unsigned char* key, int keyLen,
                     DATA_KEEPALIVE* packet)
{
    unsigned char body[16];
    CBlowfish cipher(key, keyLen < 0 ? 0u : unsigned(keyLen));
    // Deciphers into a local copy, so in is left as it was; lChatID is read from the clear first
    // word.
    cipher.DeCode(reinterpret_cast<const char*>(in + 4), reinterpret_cast<char*>(body), sizeof(body));
    packet->lChatID = int32_t(GetLE32(in));
    packet->lOpCode = int32_t(GetLE32(body));
    packet->lID = int32_t(GetLE32(body + 4));
    packet->lSum = int32_t(GetLE32(body + 8));
    packet->lReserved = int32_t(GetLE32(body + 12));
}

void KeepAliveExtEncode(const DATA_KEEPALIVE_EXT& reply, const unsigned char* key, int keyLen,
                        unsigned char out[QM_KEEPALIVE_EXT_SIZE])
{
    KeepAliveEncode(reply.keepalive, key, keyLen, out);
    // The four address bytes are copied raw after the 20-byte packet, with no byte swap, so
    // network order is kept.
    memcpy(out + QM_KEEPALIVE_SIZE, &reply.ip, 4);
}

void KeepAliveExtDecode(const unsigned char in[QM_KEEPALIVE_EXT_SIZE], const unsigned char* key, int keyLen,
                        DATA_KEEPALIVE_EXT* reply)
{
    KeepAliveDecode(in, key, keyLen, &reply->keepalive);
    memcpy(&reply->ip, in + QM_KEEPALIVE_SIZE, 4);
}

int BuildAuthData(const char* szUserID, const char* szUserPWD, const unsigned char* challenge, int challengeLen,
                  unsigned char* out, int outSize)
{
    // Example for ID "bob": "bob", a space, 4 bytes challengetime, 4 bytes clientinfo and the
    // 16-byte HMAC, 3 + 1 + 4 + 4 + 16 = 28 = idLen + 25.
    int idLen = int(strlen(szUserID));
    int pwdLen = int(strlen(szUserPWD));
    // All size checks come before the first write, so out is untouched when -1 is returned.
    if (idLen + 25 > outSize || pwdLen >= kPasswordSize || challengeLen < 0)
        return -1;
    unsigned char password[kPasswordSize];
    memcpy(password, szUserPWD, size_t(pwdLen));
    // The challenge is copied into a zeroed 256-byte key, so reading bytes 6..9 below stays inside
    // it even for a short challenge.
    unsigned char key[kAuthSize] = {};
    if (challengeLen > int(sizeof(key)))
        return -1;
    memcpy(key, challenge, size_t(challengeLen));

    // Bytes 6 to 9 of the challenge; a shorter challenge counts as zeros there.
    uint32_t challengetime = GetLE32(key + 6) | QM_CHALLENGETIME_MASK;
    memcpy(out, szUserID, size_t(idLen));
    out[idLen] = ' ';
    PutLE32(out + idLen + 1, challengetime);
    PutLE32(out + idLen + 5, QM_CLIENTINFO);
    // Only the first challengeLen bytes of key are used; the digest fills the last 16 bytes of the
    // auth data.
    hmac_md5_1(password, pwdLen, key, challengeLen, out + idLen + 9);
    // The local password copy is wiped before returning.
    memset(password, 0, sizeof(password));
    return idLen + 25;
}

bool CUpdateCore::DestroySockets()
{
    // Either pointer may already be null; each live socket is closed, deleted and reset, and the
    // result is always true.
    if (m_tcpsocket != nullptr)
    {
        m_tcpsocket->Close();
        delete m_tcpsocket;
        m_tcpsocket = nullptr;
    }
    if (m_udpsocket != nullptr)
    {
        m_udpsocket->Close();
        delete m_udpsocket;
        m_udpsocket = nullptr;
    }
    return true;
}

bool CUpdateCore::InitializeSockets()
{
    // Starts from no sockets; when the UDP socket cannot be made, the new TCP socket stays in
    // place and false is returned.
    DestroySockets();
    m_tcpsocket = new CQMSocket;
    if (!m_tcpsocket->Create(0, SOCK_STREAM, qmglobal->szBindAddress))
    {
        delete m_tcpsocket;
        m_tcpsocket = nullptr;
        return false;
    }
    m_udpsocket = new CQMSocket;
    if (!m_udpsocket->Create(0, SOCK_DGRAM, qmglobal->szBindAddress))
    {
        delete m_udpsocket;
        m_udpsocket = nullptr;
        return false;
    }
    return true;
}

int CUpdateCore::ExecuteUpdate()
{
    if (m_tcpsocket == nullptr)
        return errorConnectFailed;
    QMGlobal* g = qmglobal;
    bool log = Log::logLevel > 0;
    bool tooLong = false;
    char line[kLineSize];

    if (log)
        Log::print("ExecuteUpdate Connecting %s.\n", g->szHost);
    // nIndex goes in as the saved address index and comes back as Connect leaves it; szAddress
    // receives the text of the address tried.
    int nIndex = g->nAddressIndex;
    char szAddress[32] = "";
    bool connected = m_tcpsocket->Connect(g->szHost, (unsigned short)g->nPort, &nIndex, szAddress);
    // Stored even after a failed connect whenever an address was tried; BeginKeepAlive later aims
    // the UDP socket at it.
    if (szAddress[0] != '\0')
    {
        QMStateLock lock(QMGlobal::StateMutex());
        qm_copy(g->szTcpConnectAddress, szAddress);
    }
    // A failed connect or a silent server moves the next attempt on to the name's next address.
    int nNextIndex = nIndex == INT_MAX ? 0 : nIndex + 1;
    // Example: nIndex 2 is saved now and 3 is kept as nNextIndex; INT_MAX gives 0 instead of
    // overflowing.
    g->nAddressIndex = nIndex;
    if (!connected)
    {
        if (log)
            Log::print("ExecuteUpdate errorConnectFailed.\n");
        g->nAddressIndex = nNextIndex;
        return errorConnectFailed;
    }

    // The hello text is not inspected; only its arrival matters, and silence moves on to the next
    // address.
    if (ReadServerLine(m_tcpsocket, line, sizeof(line), &tooLong) <= 0)
    {
        if (log)
            Log::print("ExecuteUpdate Recv server hello string failed.\n");
        CloseTcp();
        g->nAddressIndex = nNextIndex;
        return errorConnectFailed;
    }

    if (log)
        Log::print("SEND AUTH REQUEST COMMAND...");
    Send(m_tcpsocket, kAuthCommand, sizeof(kAuthCommand));
    if (log)
        Log::print("OK.\n");

    // From here on, failures leave nAddressIndex at the address that answered.
    if (ReadServerLine(m_tcpsocket, line, sizeof(line), &tooLong) <= 0)
    {
        if (log)
            Log::print("ExecuteUpdate Recv server key string failed.\n");
        CloseTcp();
        return errorConnectFailed;
    }
    if (log)
        Log::print("SERVER SIDE KEY \"%s\" RECEIVED.\n", line);
    int keyLen = int(strlen(line));
    // Four code characters come before the Base64 challenge, so a key line under 4 characters has
    // nothing to decode.
    if (tooLong || keyLen < 4)
    {
        if (log)
            Log::print("ExecuteUpdate server key string %s, no challenge in it.\n", tooLong ? "too long" : "too short");
        CloseTcp();
        return errorConnectFailed;
    }

    // The key line holds 4 characters of code, then the challenge in Base64: at most 93 bytes.
    char challenge[kLineSize] = {};
    int challengeLen = CMailCoder::base64_decode(line + 4, unsigned(keyLen - 4), challenge);
    // The challenge is kept in QMGlobal because it keys every keepalive of the session; zeroing
    // first leaves no byte of an earlier challenge past the new length.
    memset(g->szChallenge, 0, sizeof(g->szChallenge));
    memcpy(g->szChallenge, challenge, size_t(challengeLen));
    g->nChallengeLen = challengeLen;

    // The auth data and its Base64 text with CR LF and NUL must fit their buffers whole.
    int idLen = int(strlen(g->szUserID));
    // Example: a 40-character ID makes 65 bytes of auth data; its Base64 length plus CR, LF and
    // NUL must stay within 256.
    if (idLen + 25 > kAuthSize || CMailCoder::Base64EncodeSize(idLen + 25) + 3 > kAuthTextSize)
    {
        if (log)
            Log::print("ExecuteUpdate user ID of %d characters is too long for the auth data.\n", idLen);
        CloseTcp();
        return errorAuthFailed;
    }
    // Tested here too so the failure is logged; BuildAuthData would only return -1.
    if (strlen(g->szUserPWD) >= size_t(kPasswordSize))
    {
        if (log)
            Log::print("ExecuteUpdate password is too long for the auth data (at most %d characters).\n",
                       kPasswordSize - 1);
        CloseTcp();
        return errorAuthFailed;
    }
    unsigned char auth[kAuthSize];
    int authLen = BuildAuthData(g->szUserID, g->szUserPWD, reinterpret_cast<unsigned char*>(challenge),
                                challengeLen, auth, sizeof(auth));
    if (authLen < 0)
    {
        CloseTcp();
        return errorAuthFailed;
    }
    char authText[kAuthTextSize] = {};
    int textLen = CMailCoder::base64_encode(reinterpret_cast<char*>(auth), unsigned(authLen), authText);
    // The raw auth data is wiped once its Base64 text exists.
    memset(auth, 0, sizeof(auth));
    // Room for CR LF is assured by the size check above; the text goes out without its NUL.
    authText[textLen++] = '\r';
    authText[textLen++] = '\n';

    if (log)
        Log::print("SEND AUTH DATA...");
    Send(m_tcpsocket, authText, textLen);
    if (log)
        Log::print("OK\n");

    if (ReadServerLine(m_tcpsocket, line, sizeof(line), &tooLong) <= 0)
    {
        if (log)
            Log::print("ExecuteUpdate Recv server auth response failed.\n");
        CloseTcp();
        return errorConnectFailed;
    }
    // Only a reply beginning with "250" accepts the login; anything else ends it as an auth
    // failure.
    if (strncmp(line, "250", 3) != 0)
    {
        if (log)
            Log::print("ExecuteUpdate auth failed.\n");
        CloseTcp();
        return errorAuthFailed;
    }

    // The domain list ends with a line that begins with "."; it is kept as the end mark.
    char domains[QM_MAX_DOMAINS][QM_DOMAIN_LEN];
    int nLines = 0;
    bool endMark = false;
    int result = okDomainsRegistered;
    // At most QM_MAX_DOMAINS lines are taken, end mark included; when the cap comes first there is
    // no end mark and every line read is registered.
    while (nLines < QM_MAX_DOMAINS && !endMark)
    {
        char* entry = domains[nLines];
        entry[0] = '\0';
        // A line that does not come would leave the server waiting for registrations that
        // never match its list: the login stops here.
        if (ReadServerLine(m_tcpsocket, entry, QM_DOMAIN_LEN, &tooLong) <= 0)
        {
            if (log)
                Log::print("ExecuteUpdate Recv server domain list failed.\n");
            result = errorDomainListFailed;
            break;
        }
        if (log)
            Log::print("ExecuteUpdate domain \"%s\"\n", entry);
        if (tooLong)
        {
            if (log)
                Log::print("ExecuteUpdate domain line longer than %d characters.\n", QM_DOMAIN_LEN - 1);
            result = errorDomainListFailed;
            break;
        }
        {
            QMStateLock lock(QMGlobal::StateMutex());
            // Every line read, the end mark too, is copied to szActiveDomains at the same index.
            qm_copy(g->szActiveDomains[nLines], entry);
        }
        ++nLines;
        if (entry[0] == '.')
            endMark = true;
        else if (strlen(entry) > size_t(kMaxRegisteredDomain))
        {
            if (log)
                Log::print("ExecuteUpdate domain \"%s\" too long to register (at most %d characters).\n", entry,
                           kMaxRegisteredDomain);
            result = errorDomainRegisterFailed;
            break;
        }
    }
    if (result != okDomainsRegistered)
    {
        CloseTcp();
        return result;
    }
    // Reached only after the whole list was read; the status is published before registration
    // starts.
    SetLastResult(okDomainListed);

    // The end mark is the last line when present and is not registered: lines "a.com", "b.com",
    // "." give nLines 3 and 2 registrations.
    int nDomains = endMark ? nLines - 1 : nLines;
    for (int i = 0; i < nDomains; ++i)
    {
        char command[kRegisterSize];
        // The length check in the list loop keeps each domain within kMaxRegisteredDomain, so the
        // command fits its buffer whole.
        qm_format(command, "regi a %s\r\n", domains[i]);
        Send(m_tcpsocket, command, int(strlen(command)));
    }

    if (log)
        Log::print("SEND CNFM DATA...");
    // Sent without its NUL, unlike the auth and quit commands.
    Send(m_tcpsocket, kConfirmCommand, sizeof(kConfirmCommand) - 1);
    if (log)
        Log::print("OK\n");

    // One reply line is read per registered domain and only logged; its content does not change
    // the result.
    for (int i = 0; i < nDomains; ++i)
    {
        if (ReadServerLine(m_tcpsocket, line, sizeof(line), &tooLong) <= 0)
        {
            if (log)
                Log::print("ExecuteUpdate Recv server confirm response failed.\n");
            CloseTcp();
            return errorDomainRegisterFailed;
        }
        if (log)
            Log::print("ExecuteUpdate %s\n", line);
    }

    if (ReadServerLine(m_tcpsocket, line, sizeof(line), &tooLong) <= 0)
    {
        if (log)
            Log::print("ExecuteUpdate Recv server confirmed chatID response failed.\n");
        CloseTcp();
        return errorDomainRegisterFailed;
    }
    if (log)
        Log::print("%s\n", line);
    if (tooLong)
    {
        if (log)
            Log::print("ExecuteUpdate chatID line longer than %d characters.\n", kLineSize - 1);
        CloseTcp();
        return errorDomainRegisterFailed;
    }

    // "250 <chat ID> <start ID>": the numbers start at the fifth character.
    size_t lineLen = strlen(line);
    // Example: "250 17 42" leaves numbers at "17 42", giving nChatID 17 and nStartID 42; "250 17"
    // sets only nChatID and leaves nStartID as it was. A line under 4 characters points at its end
    // and gives 0.
    char* numbers = line + (lineLen < 4 ? lineLen : 4);
    char* space = strchr(numbers, ' ');
    {
        QMStateLock lock(QMGlobal::StateMutex());
        if (space != nullptr)
        {
            *space = '\0';
            g->nChatID = DecimalValue(numbers);
            g->nStartID = DecimalValue(space + 1);
        }
        else
            g->nChatID = DecimalValue(numbers);
    }

    if (log)
    {
        Log::print("ExecuteUpdate nChatID:%d, nStartID:%d\n", g->nChatID, g->nStartID);
        Log::print("SEND QUIT COMMAND...");
    }
    // A missing goodbye reply is only logged; the login still counts as done.
    Send(m_tcpsocket, kQuitCommand, sizeof(kQuitCommand));
    if (log)
        Log::print("OK.\n");

    if (ReadServerLine(m_tcpsocket, line, sizeof(line), &tooLong) <= 0)
    {
        if (log)
            Log::print("ExecuteUpdate Recv server goodbye response failed.\n");
    }
    else if (log)
        Log::print("%s\n", line);

    // Unlike the failure paths, success deletes the TCP socket, so another ExecuteUpdate without
    // InitializeSockets returns errorConnectFailed.
    m_tcpsocket->Close();
    delete m_tcpsocket;
    m_tcpsocket = nullptr;
    return okDomainsRegistered;
}

bool CUpdateCore::BeginKeepAlive()
{
    if (m_udpsocket == nullptr)
        return false;
    QMGlobal* g = qmglobal;
    // Uses the address text the login stored and the same port; nAddressIndex is passed by address
    // to Connect.
    return m_udpsocket->Connect(g->szTcpConnectAddress, (unsigned short)g->nPort, &g->nAddressIndex, nullptr);
}

bool CUpdateCore::SendKeepAlive(int opCode)
{
    QMGlobal* g = qmglobal;
    // Nothing is sent before a successful login or without a UDP socket; true means only that the
    // send was issued.
    if (!g->bTcpUpdateSuccessed || m_udpsocket == nullptr)
        return false;
    if (Log::logLevel > 0)
        Log::print("SendKeepAlive() %d\n", opCode);
    DATA_KEEPALIVE packet;
    packet.lChatID = g->nChatID;
    packet.lOpCode = opCode;
    packet.lID = g->nStartID;
    // Unsigned arithmetic makes wraparound defined. Example: opCode 10 and nStartID 5 give lSum
    // -15, and 10 + 5 - 15 = 0.
    packet.lSum = int32_t(0u - uint32_t(opCode) - uint32_t(g->nStartID));
    packet.lReserved = 0;
    unsigned char wire[QM_KEEPALIVE_SIZE];
    KeepAliveEncode(packet, reinterpret_cast<unsigned char*>(g->szChallenge), g->nChallengeLen, wire);
    Send(m_udpsocket, wire, sizeof(wire));
    return true;
}

int CUpdateCore::RecvKeepaliveResponse()
{
    QMGlobal* g = qmglobal;
    if (!g->bTcpUpdateSuccessed || m_udpsocket == nullptr)
        return errorOccupyReconnect;
    // A zero wait, so the call never blocks; no waiting datagram gives okNoData.
    if (m_udpsocket->DataReadable(0) <= 0)
        return okNoData;
    unsigned char wire[QM_KEEPALIVE_EXT_SIZE];
    // A datagram too short to hold a whole reply carries no address and no sequence: dropped.
    if (m_udpsocket->Receive(wire, sizeof(wire), 0) < int(sizeof(wire)))
        return okNoData;
    DATA_KEEPALIVE_EXT reply;
    KeepAliveExtDecode(wire, reinterpret_cast<unsigned char*>(g->szChallenge), g->nChallengeLen, &reply);
    int32_t id = reply.keepalive.lID;
    int32_t opCode = reply.keepalive.lOpCode;
    if (Log::logLevel > 0)
        Log::print("RecvKeepaliveResponse() Data comes, OPCODE:%d\n", opCode);

    QMStateLock lock(QMGlobal::StateMutex());
    // Every reply moves the sequence on, also one that is rejected below.
    g->nStartID = int32_t(uint32_t(id) + 1u);
    // -1 means no reply has been accepted yet. A reply more than 3 ahead of the last accepted ID,
    // by wrapping difference, asks for a reconnect: last 7 and id 11 give 4, rejected; id 10
    // passes, and so does an older id, whose difference is negative.
    if (g->nLastResponseID != -1 && int32_t(uint32_t(id) - uint32_t(g->nLastResponseID)) > 3)
        return errorOccupyReconnect;
    g->nLastResponseID = id;
    // Time and address are recorded only for accepted replies.
    g->tmLastResponse = qmclock()->Now();
    g->ip = long(reply.ip);
    return opCode == QM_OP_SERVER_ERROR ? okServerER : okKeepAliveRecved;
}
