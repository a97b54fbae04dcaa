/*
 * Runs the simulated update server. ServeLogin walks one TCP login: greeting, a random challenge,
 * an HMAC-checked auth line, the domain list, registrations, and then a chat id. The id is
 * recorded with the account and challenge in a session map that login threads and the UDP path
 * share under m_mutex. HandleDatagram finds that session by the plain chat id at the front of a
 * keepalive, deciphers the rest with Blowfish keyed by the stored challenge, and answers with an
 * enciphered reply. Switches are read once per login and once per datagram, so a change takes
 * effect at the next one.
 */
#include "updateserver.h"

#include <arpa/inet.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Coders.h"
#include "blowfish.h"
#include "netutil.h"
#include "qmconst.h"
#include "simlog.h"

namespace {

// Applied to each line separately, so a slow but steady client is never cut off mid-login.
const int kLineTimeoutMs = 30000;
const size_t kMaxLine = 1024;
const size_t kMaxAuthText = 2048;
const size_t kMaxRegistrations = 1024;
const size_t kMaxSessions = 4096;
// Operation codes written in keepalive replies: kOpAnswer normally, kOpError under the op1000
// switch.
const int kOpError = 1000;
const int kOpAnswer = 11;

// Little-endian read: bytes 01 02 00 00 give 0x0201, that is 513.
uint32_t GetLE32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLE32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Loops because getrandom may return fewer bytes than asked. An interrupted call is retried, while
// a zero or failed result gives false.
bool RandomBytes(unsigned char* out, size_t n)
{
    size_t got = 0;
    while (got < n)
    {
        ssize_t r = getrandom(out + got, n - got, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += size_t(r);
    }
    return true;
}

// ORs together every byte difference instead of stopping at the first one, so the time taken does
// not depend on where the digests differ.
bool SameDigest(const unsigned char* a, const unsigned char* b, size_t n)
{
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    return diff == 0;
}

// One login: the connection, who is on it (the peer until the account is known) and the switches
// read when it began.
struct Login
{
    // Not owned here: ServeLogin's caller closes it.
    int fd;
    PeerStream in;
    std::string who;
    Switches sw;

    Login(int f, const std::string& peer, const Switches& s) : fd(f), in(f), who(peer), sw(s) {}

    bool Send(const std::string& text) { return SendAll(fd, text); }

    // True when the switches say to hang up after this step (and logs it).
    bool DropAfter(DropStep step)
    {
        if (sw.dropAfter != step)
            return false;
        SimLog::Line("login %s dropped after %s (drop-after)", who.c_str(), DropStepName(step));
        return true;
    }

    // Reads a client line; logs why there is none.
    bool Read(std::string* line, const char* waitingFor)
    {
        // skipNul is on because the client ends some commands with CR LF NUL, and the NUL would
        // otherwise start the next line.
        PeerStream::Result r = in.ReadLine(line, kMaxLine, kLineTimeoutMs, true);
        if (r == PeerStream::Ok)
            return true;
        const char* why = r == PeerStream::Timeout ? "timed out" : r == PeerStream::TooLong ? "line too long" : "closed";
        SimLog::Line("login %s %s waiting for %s", who.c_str(), why, waitingFor);
        return false;
    }
};

}  // namespace

UpdateServer::UpdateServer(const AccountBook& accounts, SwitchBoard& switches)
    : m_accounts(accounts), m_switches(switches)
{
}

int UpdateServer::AddSession(const std::string& account, const unsigned char* challenge)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A new login of an account replaces its earlier session, as the service does.
    for (auto it = m_sessions.begin(); it != m_sessions.end();)
        it = it->second.account == account ? m_sessions.erase(it) : std::next(it);
    // When the map is still full, one more session is erased to make room.
    if (m_sessions.size() >= kMaxSessions)
        m_sessions.erase(m_sessions.begin());
    // Ids count upward, and the counter goes back to 1 whenever it reaches zero or below, so no id
    // handed out is zero or negative.
    int chat = m_nextChatId++;
    if (m_nextChatId <= 0)
        m_nextChatId = 1;
    Session& s = m_sessions[chat];
    s.account = account;
    memcpy(s.challenge, challenge, kChallengeLen);
    return chat;
}

bool UpdateServer::FindSession(int chatId, Session* out)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sessions.find(chatId);
    if (it == m_sessions.end())
        return false;
    *out = it->second;
    return true;
}

void UpdateServer::ServeLogin(int fd, const sockaddr_in& peer)
{
    // Switches are taken once here, so a control-file change mid-login does not alter this login.
    Login login(fd, AddrText(peer), m_switches.Current());
    SimLog::Line("login %s connected", login.who.c_str());

    if (!login.Send("220 Quillmoor update server ready\r\n") || login.DropAfter(DropStep::Greeting))
        return;

    std::string line;
    if (!login.Read(&line, "the auth command"))
        return;
    // Matched exactly, after the CR and leading NUL bytes have been removed.
    if (line != "auth qmsrv3")
    {
        SimLog::Line("login %s expected \"auth qmsrv3\", got \"%s\": closed", login.who.c_str(),
                     Printable(line).c_str());
        return;
    }

    unsigned char challenge[kChallengeLen];
    if (!RandomBytes(challenge, sizeof(challenge)))
    {
        SimLog::Line("login %s no random bytes for the challenge: %s", login.who.c_str(), strerror(errno));
        return;
    }
    char key64[64] = "";
    // The raw challenge is sent Base64-encoded after "334 "; the client must answer with an HMAC
    // over these same bytes.
    int keyLen = CMailCoder::base64_encode(reinterpret_cast<char*>(challenge), sizeof(challenge), key64);
    if (!login.Send("334 " + std::string(key64, size_t(keyLen)) + "\r\n"))
        return;
    SimLog::Line("login %s challenge sent", login.who.c_str());
    if (login.DropAfter(DropStep::Key))
        return;

    // The client's Base64 encoder breaks its text with CR LF after every 76 characters, so a
    // line of exactly 76 continues on the next one (which is empty when the text ended there).
    std::string authText;
    do
    {
        if (!login.Read(&line, "the auth data"))
            return;
        authText += line;
    } while (line.size() == 76 && authText.size() < kMaxAuthText);

    // Four spare bytes beyond the decoder's size estimate give room for the decoder's output.
    std::vector<char> auth(CMailCoder::Base64DecodeSize(int(authText.size())) + 4);
    int authLen = CMailCoder::base64_decode(&authText[0], unsigned(authText.size()), auth.data());
    const unsigned char* a = reinterpret_cast<const unsigned char*>(auth.data());

    // user ID, one space, challengetime (4), clientinfo (4), HMAC-MD5 digest (16)
    const int kTail = 25;
    std::string user, why;
    const Account* account = nullptr;
    // The tail is 1 space plus 24 bytes. With authLen 30, the user is bytes 0-4, the space is at 5
    // and the tail is at 6-29. Fewer than 26 bytes would leave no user name.
    if (authLen < kTail + 1 || a[authLen - kTail] != ' ')
        why = "malformed auth data (" + std::to_string(authLen) + " bytes)";
    else
    {
        user.assign(auth.data(), size_t(authLen - kTail));
        login.who = Printable(user);
        const unsigned char* tail = a + authLen - kTail + 1;
        // The expected challengetime is bytes 6-9 of the challenge read little-endian, with
        // QM_CHALLENGETIME_MASK ORed in.
        uint32_t wantTime = GetLE32(challenge + 6) | QM_CHALLENGETIME_MASK;
        unsigned char digest[16];
        account = m_accounts.Find(user);
        // The expected digest is computed from the account's stored password as key over the whole
        // challenge.
        if (account)
            hmac_md5_1(reinterpret_cast<unsigned char*>(const_cast<char*>(account->password.data())),
                       int(account->password.size()), challenge, kChallengeLen, digest);
        // Checks run in this order, so refuse-logins only turns away logins that would otherwise
        // succeed, and the log names the first failing check.
        if (!account)
            why = "unknown account";
        else if (GetLE32(tail) != wantTime)
            why = "wrong challengetime";
        else if (GetLE32(tail + 4) != QM_CLIENTINFO)
            why = "wrong clientinfo";
        else if (!SameDigest(tail + 8, digest, sizeof(digest)))
            why = "wrong password digest";
        else if (login.sw.refuseLogins)
            why = "refused (refuse-logins)";
    }
    if (!why.empty())
    {
        SimLog::Line("login %s auth failed: %s", login.who.c_str(), why.c_str());
        // The send result is ignored because the connection ends here either way.
        login.Send("535 auth failed\r\n");
        return;
    }
    if (!login.Send("250 auth ok\r\n"))
        return;
    SimLog::Line("login %s auth ok", login.who.c_str());
    if (login.DropAfter(DropStep::Auth))
        return;

    // One domain per line, ended by a line holding only ".".
    std::string list;
    for (const std::string& d : account->domains)
        list += d + "\r\n";
    if (!login.Send(list + ".\r\n"))
        return;
    SimLog::Line("login %s domains sent count=%zu", login.who.c_str(), account->domains.size());
    if (login.DropAfter(DropStep::Domains))
        return;

    std::vector<std::string> registrations;
    for (;;)
    {
        if (!login.Read(&line, "registrations"))
            return;
        if (line == "cnfm")
            break;
        // Each line until "cnfm" must start with "regi a ". A 1025th registration closes the login
        // without any answer.
        if (line.compare(0, 7, "regi a ") != 0 || registrations.size() >= kMaxRegistrations)
        {
            SimLog::Line("login %s expected \"regi a NAME\" or \"cnfm\", got \"%s\": closed", login.who.c_str(),
                         Printable(line).c_str());
            return;
        }
        registrations.push_back(line.substr(7));
    }
    std::string confirmations;
    // Answers are gathered and sent in one write after "cnfm". Names the account owns get 250, and
    // others get 550 with the name escaped.
    for (const std::string& name : registrations)
    {
        bool ours = false;
        for (const std::string& d : account->domains)
            ours = ours || d == name;
        if (ours)
        {
            confirmations += "250 " + name + " registered\r\n";
            SimLog::Line("login %s registered %s", login.who.c_str(), name.c_str());
        }
        else
        {
            confirmations += "550 " + Printable(name) + " not registered\r\n";
            SimLog::Line("login %s refused registration of \"%s\": not this account's domain", login.who.c_str(),
                         Printable(name).c_str());
        }
    }
    if (!login.Send(confirmations) || login.DropAfter(DropStep::Confirm))
        return;

    // The session exists before the chat id is sent, so a keepalive arriving right after the reply
    // can already find it.
    int chat = AddSession(user, challenge);
    // The reply has the form "250 CHAT START", e.g. "250 7 " followed by kStartId.
    if (!login.Send("250 " + std::to_string(chat) + " " + std::to_string(kStartId) + "\r\n"))
        return;
    SimLog::Line("login %s ok chat=%d start=%d", login.who.c_str(), chat, kStartId);
    if (login.DropAfter(DropStep::ChatId))
        return;

    if (!login.Read(&line, "quit"))
        return;
    if (line != "quit")
    {
        SimLog::Line("login %s expected \"quit\", got \"%s\": closed", login.who.c_str(), Printable(line).c_str());
        return;
    }
    login.Send("221 bye\r\n");
    SimLog::Line("login %s quit", login.who.c_str());
}

void UpdateServer::HandleDatagram(int udpFd, const unsigned char* data, size_t len, const sockaddr_in& from,
                                  const in_addr& local)
{
    // Read before any checks so every datagram picks up the control file's current state.
    Switches sw = m_switches.Current();
    std::string peer = AddrText(from);
    if (len != 20)
    {
        SimLog::Line("keepalive from %s dropped: %zu bytes, not 20", peer.c_str(), len);
        return;
    }
    // The first four bytes are not enciphered: they name the session whose challenge serves as the
    // key.
    int chat = int(GetLE32(data));
    Session session;
    if (!FindSession(chat, &session))
    {
        SimLog::Line("keepalive from %s dropped: unknown chat %d", peer.c_str(), chat);
        return;
    }

    unsigned char packet[20];
    memcpy(packet, data, sizeof(packet));
    // The same cipher object deciphers the request and enciphers the reply, so both use this
    // session's challenge as key.
    CBlowfish cipher(session.challenge, kChallengeLen);
    cipher.DeCode(reinterpret_cast<char*>(packet + 4), reinterpret_cast<char*>(packet + 4), 16);
    uint32_t op = GetLE32(packet + 4), id = GetLE32(packet + 8), sum = GetLE32(packet + 12);
    // The three words must sum to 0 modulo 2^32. For example, op 11 and id 5 need sum 0xFFFFFFF0,
    // since 16 plus 0xFFFFFFF0 wraps to 0.
    if (op + id + sum != 0)
    {
        SimLog::Line("keepalive chat=%d from %s dropped: bad sum (op=%d id=%d sum=%d)", chat, peer.c_str(), int(op),
                     int(id), int(sum));
        return;
    }

    uint32_t replyOp = sw.op1000 ? kOpError : kOpAnswer;
    // seq-jump adds 10 to the id, so a request id of 7 is answered as 17, and the log adds "
    // id=17".
    uint32_t replyId = id + (sw.seqJump ? 10u : 0u);
    std::string jump = replyId != id ? " id=" + std::to_string(int(replyId)) : "";
    // Silence is applied only after the checks, so the log still shows which valid keepalive went
    // unanswered.
    if (sw.udpSilent)
    {
        SimLog::Line("keepalive chat=%d id=%d op=%d -> silent", chat, int(id), int(op));
        return;
    }

    unsigned char reply[24];
    PutLE32(reply, uint32_t(chat));
    PutLE32(reply + 4, replyOp);
    PutLE32(reply + 8, replyId);
    // Keeps the same zero-sum rule: op 11 and id 17 give 0u - 28, that is 0xFFFFFFE4.
    PutLE32(reply + 12, 0u - replyOp - replyId);
    PutLE32(reply + 16, 0);
    cipher.EnCode(reinterpret_cast<char*>(reply + 4), reinterpret_cast<char*>(reply + 4), 16);
    // The sender's address is appended after the enciphered part, in clear, as bytes 20-23.
    memcpy(reply + 20, &from.sin_addr.s_addr, 4);   // already in network byte order
    // Sent from the address the request arrived at, so the client accepts the answer.
    if (!SendDatagram(udpFd, reply, sizeof(reply), from, local))
    {
        SimLog::Line("keepalive chat=%d id=%d op=%d -> send failed: %s", chat, int(id), int(op), strerror(errno));
        return;
    }
    SimLog::Line("keepalive chat=%d id=%d op=%d -> %d%s", chat, int(id), int(op), int(replyOp), jump.c_str());
}
