/*
 * Tests the update client's TCP login and UDP keepalive exchange against scripted loopback peers.
 * The UpdateSession fixture points the global configuration at a LoginServer, which plays the
 * server's side of a login one step at a time and records every byte the client sends. Each login
 * test then checks ExecuteUpdate's result, the exact bytes sent, the values stored in qmglobal,
 * and the log lines written since the test began. The Keepalive fixture starts the UDP exchange
 * and captures the client's first packet to learn its address. It then sends encoded replies back
 * to drive RecvKeepaliveResponse. A FakeClock shortens the protocol's waits, so peers that go
 * silent time out quickly.
 */
#include "qmupdate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "Coders.h"
#include "QMGlobal.h"
#include "clock.h"
#include "log.h"
#include "strutil.h"
#include "support/testutil.h"

namespace
{
// The known-answer challenge and its key line.
const unsigned char kChallenge[16] = {0x8f, 0x3a, 0x1c, 0x5e, 0x00, 0x11, 0x22, 0x33,
                                      0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};
// The client must turn the text after "334 " into the 16 bytes of kChallenge, as the first login
// test checks with memcmp.
const char kKeyLine[] = "334 jzocXgARIjNEVWZ3iJmquw==\r\n";
// The explicit length keeps the trailing NUL: the client sends the 13 visible characters plus a
// terminator, so the request is 14 bytes. Likewise, the quit command below is 7 bytes.
const std::string kAuthRequest("auth qmsrv3\r\n\0", 14);
const std::string kQuit("quit\r\n\0", 7);
// The Base64 auth line that the default script expects for user "testuser", password "secret" and
// kChallenge.
const std::string kAuthLine = "dGVzdHVzZXIgIjNEfQgIAQM4HlzJ5y05+w6israp7HQc\r\n";

// Builds the over-long user IDs, passwords and server lines used by the boundary tests.
std::string Repeat(char c, size_t n)
{
    return std::string(n, c);
}

// The update server's side of one login, scripted line by line. `stopAt` names the server line
// the peer never sends: it hangs up there, or stays silent until the client gives up.
enum class Step
{
    None,
    Greeting,
    Key,
    Answer,
    DomainList,
    Confirmations,
    ChatId,
    Goodbye
};

// Each text field is sent verbatim at its step. A test changes one field to vary one step and
// leaves the rest of the script as it is.
struct LoginServer
{
    std::string greeting = "220 Quillmoor update server ready\r\n";
    std::string keyLine = kKeyLine;
    std::string answer = "250 auth ok\r\n";
    // Two domains, then the "." line that ends the list.
    std::string domainList = "a.example\r\nb.example\r\n.\r\n";
    std::string confirmations = "250 a.example registered\r\n250 b.example registered\r\n";
    std::string chatLine = "250 1234 5678\r\n";
    std::string goodbye = "221 bye\r\n";
    // None matches no step, so the whole script runs.
    Step stopAt = Step::None;
    // Only matters at stopAt. When set, the peer keeps reading instead of returning at once.
    bool silent = false;

    std::string received;   // every byte the client sent, in order

    // The order mirrors the client. The answer and domain list go out back to back with no read
    // between them, and so do the confirmations and the chat-ID line. Because of this, a client
    // that reads too few or too many lines falls out of step, as the confirmation-count test
    // shows.
    void Run(int fd)
    {
        if (!Say(fd, Step::Greeting, greeting))
            return;
        // Read by count, not up to CR LF, so the request's trailing NUL is consumed here.
        // Otherwise it would be left in front of the auth line.
        received += RecvExactly(fd, 14);
        if (!Say(fd, Step::Key, keyLine))
            return;
        // Only up to the first CR LF. When the Base64 text breaks its line, the second CR LF stays
        // queued and is picked up by the next read, so received still holds every byte.
        received += RecvUntil(fd, "\r\n");
        if (!Say(fd, Step::Answer, answer))
            return;
        if (!Say(fd, Step::DomainList, domainList))
            return;
        // One read collects every "regi a <domain>" line and the closing cnfm. With an empty list,
        // only cnfm arrives.
        received += RecvUntil(fd, "cnfm\r\n");
        if (!Say(fd, Step::Confirmations, confirmations))
            return;
        if (!Say(fd, Step::ChatId, chatLine))
            return;
        received += RecvExactly(fd, 7);
        if (!Say(fd, Step::Goodbye, goodbye))
            return;
        // Drains whatever the client sends after the goodbye until it closes, so any stray bytes
        // show up in received.
        received += RecvUntilClose(fd);
    }

    // At the chosen step nothing is sent and false is returned, so Run stops there. A silent peer
    // first reads until the client closes, with 20000 passed as the wait.
    bool Say(int fd, Step step, const std::string& text)
    {
        if (step == stopAt)
        {
            // Silent: wait for the client to give up and hang up first.
            if (silent)
                received += RecvUntilClose(fd, 20000);
            return false;
        }
        SendAll(fd, text);
        return true;
    }
};

class UpdateSession : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Line waits of 30 protocol seconds last 3 s: long for a scripted peer, short for a test.
        clock.SetNetWaitMillis(100);
        // ExecuteUpdate reads all its settings from this global: host and bind address on
        // loopback, and the port of the scripted peer.
        qmglobal = new QMGlobal;
        qm_copy(qmglobal->szHost, "127.0.0.1");
        qm_copy(qmglobal->szBindAddress, "127.0.0.1");
        qm_copy(qmglobal->szUserID, "testuser");
        qm_copy(qmglobal->szUserPWD, "secret");
        // nPort is a short, so the peer's port is narrowed to fit.
        qmglobal->nPort = short(peer.Port());
        Log::open(dir.File("qmlinux.log").c_str(), 1);
    }

    void TearDown() override
    {
        // Joining first lets the peer thread finish with its socket before the client sockets and
        // the global are destroyed.
        peer.Join();
        CUpdateCore::DestroySockets();
        Log::closeLog();
        delete qmglobal;
        qmglobal = nullptr;
    }

    // Runs one login against the scripted server and returns its result.
    int Login(LoginServer& server)
    {
        // The peer is serving before the client creates its sockets and connects.
        peer.Serve([&server](int fd) { server.Run(fd); });
        EXPECT_TRUE(CUpdateCore::InitializeSockets());
        int result = CUpdateCore::ExecuteUpdate();
        // After the join, server.received is complete and may be read without racing the peer
        // thread.
        peer.Join();
        return result;
    }

    std::string LogText() { return ReadFileText(dir.File("qmlinux.log")); }

    // The auth text the client sent (up to its first registration), decoded back to its bytes.
    std::string AuthData(const std::string& received)
    {
        // Skips the 14-byte auth request and takes the text up to the first registration line;
        // this is the Base64 auth line, including its CR LFs. The output buffer has a few spare
        // bytes, and only the n decoded bytes are returned.
        size_t start = kAuthRequest.size();
        std::string text = received.substr(start, received.find("regi a ") - start);
        std::vector<char> out(text.size() + 4);
        int n = CMailCoder::base64_decode(&text[0], unsigned(text.size()), out.data());
        return std::string(out.data(), size_t(n));
    }

    FakeClock clock;
    // Declared after clock, so the clock it points at is constructed first and destroyed last.
    ScopedClock scoped{&clock};
    TempDir dir;
    LoopbackPeer peer;
};

// Checks the whole byte stream of a normal login and every value it leaves behind.
TEST_F(UpdateSession, LoginSendsExactBytesAndTakesTheChatId)
{
    LoginServer server;
    EXPECT_EQ(Login(server), okDomainsRegistered);

    EXPECT_EQ(server.received, kAuthRequest + kAuthLine + "regi a a.example\r\nregi a b.example\r\n" + "cnfm\r\n" + kQuit);
    EXPECT_EQ(qmglobal->nChatID, 1234);
    EXPECT_EQ(qmglobal->nStartID, 5678);
    EXPECT_EQ(qmglobal->nChallengeLen, 16);
    EXPECT_EQ(memcmp(qmglobal->szChallenge, kChallenge, 16), 0);
    EXPECT_STREQ(qmglobal->szActiveDomains[0], "a.example");
    EXPECT_STREQ(qmglobal->szActiveDomains[1], "b.example");
    // The "." end mark is stored in the table after the two domains.
    EXPECT_STREQ(qmglobal->szActiveDomains[2], ".");
    // The stored last result differs from the returned okDomainsRegistered.
    EXPECT_EQ(qmglobal->cLastResult, okDomainListed);
    EXPECT_STREQ(qmglobal->szTcpConnectAddress, "127.0.0.1");
    EXPECT_EQ(qmglobal->nAddressIndex, 0);
    // A successful login deletes the TCP socket but keeps the UDP socket for the keepalive
    // exchange.
    EXPECT_EQ(CUpdateCore::m_tcpsocket, nullptr);
    EXPECT_NE(CUpdateCore::m_udpsocket, nullptr);

    std::string log = LogText();
    for (const char* line : {"ExecuteUpdate Connecting 127.0.0.1.\n", "SEND AUTH REQUEST COMMAND...",
                             "SERVER SIDE KEY \"334 jzocXgARIjNEVWZ3iJmquw==\" RECEIVED.\n",
                             "ExecuteUpdate domain \"a.example\"\n", "ExecuteUpdate domain \".\"\n",
                             "ExecuteUpdate 250 b.example registered\n", "| 250 1234 5678\n",
                             "ExecuteUpdate nChatID:1234, nStartID:5678\n", "SEND QUIT COMMAND...", "| 221 bye\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
    // The password must never reach the log.
    EXPECT_EQ(log.find("secret"), std::string::npos);
}

// A list of only "." sends no registrations but still sends cnfm. No confirmations are expected,
// so the next line read is the chat ID.
TEST_F(UpdateSession, EmptyDomainListRegistersNothingAndReadsTheChatIdNext)
{
    LoginServer server;
    server.domainList = ".\r\n";
    server.confirmations = "";
    EXPECT_EQ(Login(server), okDomainsRegistered);
    EXPECT_EQ(server.received, kAuthRequest + kAuthLine + "cnfm\r\n" + kQuit);
    EXPECT_STREQ(qmglobal->szActiveDomains[0], ".");
    EXPECT_EQ(qmglobal->nChatID, 1234);
}

TEST_F(UpdateSession, FailureAtEachStepGivesItsResultAndAddressIndex)
{
    struct Case
    {
        const char* name;
        Step stopAt;
        bool silent;
        const char* answer;
        int result;
        // Only greeting failures advance the index by 1. Failures after the greeting leave it
        // unchanged.
        int indexStep;          // what the failure adds to nAddressIndex
        const char* logLine;
    };
    const Case cases[] = {
        {"greeting closed", Step::Greeting, false, nullptr, errorConnectFailed, 1,
         "ExecuteUpdate Recv server hello string failed.\n"},
        {"greeting silent", Step::Greeting, true, nullptr, errorConnectFailed, 1,
         "ExecuteUpdate Recv server hello string failed.\n"},
        {"key line closed", Step::Key, false, nullptr, errorConnectFailed, 0,
         "ExecuteUpdate Recv server key string failed.\n"},
        {"key line silent", Step::Key, true, nullptr, errorConnectFailed, 0,
         "ExecuteUpdate Recv server key string failed.\n"},
        {"answer closed", Step::Answer, false, nullptr, errorConnectFailed, 0,
         "ExecuteUpdate Recv server auth response failed.\n"},
        {"answer refused", Step::DomainList, false, "535 auth failed\r\n", errorAuthFailed, 0,
         "ExecuteUpdate auth failed.\n"},
        {"answer 25", Step::DomainList, false, "25\r\n", errorAuthFailed, 0, "ExecuteUpdate auth failed.\n"},
        {"domain list closed", Step::DomainList, false, nullptr, errorDomainListFailed, 0,
         "ExecuteUpdate Recv server domain list failed.\n"},
        {"confirmations closed", Step::Confirmations, false, nullptr, errorDomainRegisterFailed, 0,
         "ExecuteUpdate Recv server confirm response failed.\n"},
        {"chat ID closed", Step::ChatId, false, nullptr, errorDomainRegisterFailed, 0,
         "ExecuteUpdate Recv server confirmed chatID response failed.\n"},
        {"goodbye closed", Step::Goodbye, false, nullptr, okDomainsRegistered, 0,
         "ExecuteUpdate Recv server goodbye response failed.\n"},
    };
    // 20 ms per protocol second makes the silent cases give up quickly.
    clock.SetNetWaitMillis(20);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Starting at 4 rather than 0 shows that a failure adds to the index instead of resetting
        // it.
        qmglobal->nAddressIndex = 4;
        LoginServer server;
        server.stopAt = c.stopAt;
        server.silent = c.silent;
        if (c.answer != nullptr)
            server.answer = c.answer;
        // Log searches start at this offset, so a line from an earlier case cannot satisfy a later
        // one.
        long before = LogText().size();
        EXPECT_EQ(Login(server), c.result);
        EXPECT_EQ(qmglobal->nAddressIndex, 4 + c.indexStep);
        EXPECT_NE(LogText().find(c.logLine, size_t(before)), std::string::npos);
        // The TCP socket is closed on every failure (its object stays); a success deletes it.
        if (c.result == okDomainsRegistered)
            EXPECT_EQ(CUpdateCore::m_tcpsocket, nullptr);
        else
        {
            ASSERT_NE(CUpdateCore::m_tcpsocket, nullptr);
            // DataReadable returns -1 here because the socket is closed even though its object
            // remains.
            EXPECT_EQ(CUpdateCore::m_tcpsocket->DataReadable(0), -1);
        }
    }
}

// The server sends one confirmation for two registrations. The client therefore takes the chat-ID
// line as the second confirmation and logs it, then waits in vain for a chat ID and fails the
// registration.
TEST_F(UpdateSession, ConfirmationsAreCountedPerRegisteredDomain)
{
    // One confirmation short: the chat-ID line is taken as the second confirmation.
    clock.SetNetWaitMillis(20);
    LoginServer server;
    server.confirmations = "250 a.example registered\r\n";
    server.stopAt = Step::Goodbye;
    EXPECT_EQ(Login(server), errorDomainRegisterFailed);
    EXPECT_NE(LogText().find("ExecuteUpdate 250 1234 5678\n"), std::string::npos);
}

// An unused port makes connect fail before any line is read; the index moves from 0 to 1.
TEST_F(UpdateSession, ConnectFailureMovesToTheNextAddress)
{
    qmglobal->nPort = short(UnusedPort());
    qmglobal->nAddressIndex = 0;
    ASSERT_TRUE(CUpdateCore::InitializeSockets());
    EXPECT_EQ(CUpdateCore::ExecuteUpdate(), errorConnectFailed);
    EXPECT_EQ(qmglobal->nAddressIndex, 1);
    EXPECT_NE(LogText().find("ExecuteUpdate errorConnectFailed.\n"), std::string::npos);

    CUpdateCore::DestroySockets();
    long before = LogText().size();
    // With no socket, ExecuteUpdate returns at once: nothing is logged and the index stays at 1.
    EXPECT_EQ(CUpdateCore::ExecuteUpdate(), errorConnectFailed);   // no socket: no attempt, no line
    EXPECT_EQ(LogText().size(), size_t(before));
    EXPECT_EQ(qmglobal->nAddressIndex, 1);
}

// "250" with nothing after it is accepted. The "answer 25" case above shows that two characters
// are refused.
TEST_F(UpdateSession, AnswerNeedsOnly250AtTheStart)
{
    LoginServer server;
    server.answer = "250\r\n";
    EXPECT_EQ(Login(server), okDomainsRegistered);
}

// The IDs are preset to 55 and 77, so each case shows which value is overwritten and which is
// kept.
TEST_F(UpdateSession, ChatIdLineNumbers)
{
    struct Case
    {
        const char* line;
        int chatId;
        int startId;
    };
    const Case cases[] = {
        {"250 1234 5678\r\n", 1234, 5678},
        {"250 1234\r\n", 1234, 77},                 // no second number: the start ID stays
        {"250 -12 +34 56\r\n", -12, 34},
        {"250 abc def\r\n", 0, 0},
        {"250 99999999999 -99999999999\r\n", INT_MAX, INT_MIN},
        {"250\r\n", 0, 77},
        {"25\r\n", 0, 77},
        {"250  9\r\n", 0, 9},                       // the first space is right at the fifth character
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.line);
        qmglobal->nChatID = 55;
        qmglobal->nStartID = 77;
        LoginServer server;
        server.chatLine = c.line;
        EXPECT_EQ(Login(server), okDomainsRegistered);
        EXPECT_EQ(qmglobal->nChatID, c.chatId);
        EXPECT_EQ(qmglobal->nStartID, c.startId);
    }
}

// Layout of the decoded auth data: user ID, one space, 4 challengetime bytes, the fixed bytes 08
// 08 01 03, then a 16-byte digest. That makes n + 25 bytes, for example 33 for "testuser".
TEST_F(UpdateSession, AuthDataFollowsUserIdAndChallenge)
{
    struct Case
    {
        const char* name;
        std::string userId;
        std::string keyLine;
        std::vector<unsigned char> challenge;
    };
    const Case cases[] = {
        {"32-character user ID", Repeat('u', 32), kKeyLine, {kChallenge, kChallenge + 16}},
        {"user ID of 158 characters fits", Repeat('v', 158), kKeyLine, {kChallenge, kChallenge + 16}},
        {"3-byte challenge", "testuser", "334 AQID\r\n", {1, 2, 3}},
        {"7-byte challenge", "testuser", "334 AQIDBAUGBw==\r\n", {1, 2, 3, 4, 5, 6, 7}},
        {"empty challenge", "testuser", "334 \r\n", {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qm_copy(qmglobal->szUserID, c.userId.c_str());
        LoginServer server;
        server.keyLine = c.keyLine;
        EXPECT_EQ(Login(server), okDomainsRegistered);
        EXPECT_EQ(qmglobal->nChallengeLen, int(c.challenge.size()));

        std::string auth = AuthData(server.received);
        size_t n = c.userId.size();
        ASSERT_EQ(auth.size(), n + 25);
        EXPECT_EQ(auth.substr(0, n + 1), c.userId + " ");
        // challengetime: bytes 6 to 9 of the challenge (zero where it has none) with the mask.
        unsigned char ct[4];
        for (int i = 0; i < 4; ++i)
            ct[i] = size_t(6 + i) < c.challenge.size() ? c.challenge[6 + i] : 0;
        ct[3] |= 0x2D;
        EXPECT_EQ(auth.substr(n + 1, 4), std::string(reinterpret_cast<char*>(ct), 4));
        EXPECT_EQ(auth.substr(n + 5, 4), std::string("\x08\x08\x01\x03", 4));
        unsigned char digest[16];
        unsigned char pwd[] = "secret";
        // The extra zero byte keeps the buffer non-empty for the empty challenge. The length
        // passed to hmac_md5_1 excludes it.
        std::vector<unsigned char> key = c.challenge;
        key.push_back(0);
        // The digest comes from hmac_md5_1 over the 6-byte password and the challenge bytes.
        hmac_md5_1(pwd, 6, key.data(), int(c.challenge.size()), digest);
        EXPECT_EQ(auth.substr(n + 9), std::string(reinterpret_cast<char*>(digest), 16));
    }

    // 32 characters make 57 bytes: the Base64 text breaks its line right before the final CR LF.
    qm_copy(qmglobal->szUserID, Repeat('u', 32).c_str());
    LoginServer server;
    EXPECT_EQ(Login(server), okDomainsRegistered);
    // 80 = 76 characters + 2 for the break + 2 for the end of the line. The first registration
    // follows right after.
    std::string sent = server.received.substr(kAuthRequest.size(), 80);
    EXPECT_EQ(sent.substr(76), "\r\n\r\n");
    EXPECT_EQ(server.received.substr(kAuthRequest.size() + 80, 6), "regi a");
}

// Each case is rejected before anything is sent after the request. stopAt Answer only stops the
// peer script; the client has already given up.
TEST_F(UpdateSession, ValuesTooLongForTheAuthDataFailTheLogin)
{
    struct Case
    {
        const char* name;
        std::string userId;
        std::string password;
        const char* logLine;
    };
    const Case cases[] = {
        {"user ID of 159 characters", Repeat('w', 159), "secret", "ExecuteUpdate user ID of 159 characters is too long"},
        {"user ID of 255 characters", Repeat('w', 255), "secret", "ExecuteUpdate user ID of 255 characters is too long"},
        {"password of 128 characters", "testuser", Repeat('p', 128), "ExecuteUpdate password is too long"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qm_copy(qmglobal->szUserID, c.userId.c_str());
        qm_copy(qmglobal->szUserPWD, c.password.c_str());
        LoginServer server;
        server.stopAt = Step::Answer;
        EXPECT_EQ(Login(server), errorAuthFailed);
        EXPECT_EQ(server.received, kAuthRequest);   // nothing cut was sent
        EXPECT_NE(LogText().find(c.logLine), std::string::npos);
    }
    // 127 characters still fit the password copy.
    qm_copy(qmglobal->szUserID, "testuser");
    qm_copy(qmglobal->szUserPWD, Repeat('p', 127).c_str());
    LoginServer server;
    EXPECT_EQ(Login(server), okDomainsRegistered);
}

// Each case copies a default LoginServer and changes one or more lines through the lambda, then
// checks the result and a log line written during that login.
TEST_F(UpdateSession, HostileServerLines)
{
    struct Case
    {
        const char* name;
        LoginServer server;
        int result;
        const char* logLine;
    };
    std::vector<Case> cases;
    // A generic lambda, so each case can pass its own closure type.
    auto add = [&cases](const char* name, int result, const char* logLine, auto change) {
        Case c{name, LoginServer(), result, logLine};
        change(c.server);
        cases.push_back(c);
    };
    add("greeting longer than the line buffer is read away", okDomainsRegistered, "SERVER SIDE KEY",
        [](LoginServer& s) { s.greeting = "220 " + Repeat('g', 5000) + "\r\n"; });
    add("binary greeting with NUL bytes", okDomainsRegistered, "SERVER SIDE KEY",
        [](LoginServer& s) { s.greeting = std::string("2\0\xff\x01\r\xfe\n", 7); });
    // Lines ending in a bare LF are accepted at every step.
    add("bare line feeds", okDomainsRegistered, "ExecuteUpdate nChatID:1234",
        [](LoginServer& s) {
            s.greeting = "220 hi\n";
            s.keyLine = "334 jzocXgARIjNEVWZ3iJmquw==\n";
            s.answer = "250 ok\n";
            s.domainList = "a.example\nb.example\n.\n";
            s.confirmations = "ok\nok\n";
            s.chatLine = "250 1234 5678\n";
        });
    add("key line under 4 characters", errorConnectFailed, "ExecuteUpdate server key string too short",
        [](LoginServer& s) { s.keyLine = "33\r\n"; });
    add("key line longer than the line buffer", errorConnectFailed, "ExecuteUpdate server key string too long",
        [](LoginServer& s) { s.keyLine = "334 " + Repeat('A', 400) + "\r\n"; });
    add("over-long answer passes on its first 3 characters", okDomainsRegistered, "ExecuteUpdate nChatID:1234",
        [](LoginServer& s) { s.answer = "250" + Repeat('x', 3000) + "\r\n"; });
    add("domain line longer than its table entry", errorDomainListFailed,
        "ExecuteUpdate domain line longer than 254 characters",
        [](LoginServer& s) { s.domainList = Repeat('d', 300) + ".example\r\n.\r\n"; });
    // 246 characters is one more than the longest domain that may be registered; 245 succeeds in
    // the next test.
    add("domain too long to register", errorDomainRegisterFailed, "too long to register (at most 245 characters)",
        [](LoginServer& s) { s.domainList = Repeat('d', 246) + "\r\n.\r\n"; });
    add("over-long confirmation", okDomainsRegistered, "ExecuteUpdate nChatID:1234",
        [](LoginServer& s) { s.confirmations = Repeat('c', 1000) + "\r\n250 ok\r\n"; });
    // The chat-ID line has a 127-character limit, so this line fails the registration step instead
    // of being parsed.
    add("chat-ID line longer than the line buffer", errorDomainRegisterFailed,
        "ExecuteUpdate chatID line longer than 127 characters",
        [](LoginServer& s) { s.chatLine = "250 " + Repeat('7', 200) + " 1\r\n"; });
    // The line must appear literally in the log, which shows that it is not used as a format
    // string.
    add("format characters in a line are logged as text", okDomainsRegistered, "ExecuteUpdate 250 %s%n%x\n",
        [](LoginServer& s) { s.confirmations = "250 %s%n%x\r\n250 ok\r\n"; });

    // By reference, because Login records into the case's own server.
    for (Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        long before = LogText().size();
        EXPECT_EQ(Login(c.server), c.result);
        EXPECT_NE(LogText().find(c.logLine, size_t(before)), std::string::npos);
    }
}

// 245 characters, the registration limit, is sent in full and stored whole in the first table
// entry.
TEST_F(UpdateSession, DomainOfTheLongestRegisteredLength)
{
    std::string domain = Repeat('d', 245);
    LoginServer server;
    server.domainList = domain + "\r\n.\r\n";
    server.confirmations = "250 ok\r\n";
    EXPECT_EQ(Login(server), okDomainsRegistered);
    EXPECT_NE(server.received.find("regi a " + domain + "\r\ncnfm\r\n"), std::string::npos);
    EXPECT_EQ(std::string(qmglobal->szActiveDomains[0]), domain);
}

// A list that fills the table and has no "." line still registers every entry, then reads the chat
// ID as usual.
TEST_F(UpdateSession, FullTableWithoutEndMarkRegistersEveryEntry)
{
    LoginServer server;
    server.domainList.clear();
    server.confirmations.clear();
    for (int i = 0; i < QM_MAX_DOMAINS; ++i)
    {
        server.domainList += "d" + std::to_string(i) + ".example\r\n";
        server.confirmations += "250 ok\r\n";
    }
    EXPECT_EQ(Login(server), okDomainsRegistered);
    size_t regs = 0;
    // Counts each "regi a " from just past the previous match.
    for (size_t p = server.received.find("regi a "); p != std::string::npos; p = server.received.find("regi a ", p + 1))
        ++regs;
    EXPECT_EQ(regs, size_t(QM_MAX_DOMAINS));
    // The last of the QM_MAX_DOMAINS entries is registered directly before cnfm.
    EXPECT_NE(server.received.find("regi a d254.example\r\ncnfm\r\n"), std::string::npos);
    EXPECT_STREQ(qmglobal->szActiveDomains[QM_MAX_DOMAINS - 1], "d254.example");
    EXPECT_EQ(qmglobal->nChatID, 1234);
}

TEST_F(UpdateSession, SocketsAreReplacedAndInvalidBindAddressLeavesNone)
{
    ASSERT_TRUE(CUpdateCore::InitializeSockets());
    EXPECT_NE(CUpdateCore::m_tcpsocket, nullptr);
    EXPECT_NE(CUpdateCore::m_udpsocket, nullptr);
    // A second call while sockets exist succeeds, replacing them.
    ASSERT_TRUE(CUpdateCore::InitializeSockets());

    qm_copy(qmglobal->szBindAddress, "not-an-address");
    // An unparsable bind address fails the call and leaves neither socket behind.
    EXPECT_FALSE(CUpdateCore::InitializeSockets());
    EXPECT_EQ(CUpdateCore::m_tcpsocket, nullptr);
    EXPECT_EQ(CUpdateCore::m_udpsocket, nullptr);

    qm_copy(qmglobal->szBindAddress, "127.0.0.1");
    ASSERT_TRUE(CUpdateCore::InitializeSockets());
    CUpdateCore::DestroySockets();
    EXPECT_EQ(CUpdateCore::m_tcpsocket, nullptr);
    EXPECT_EQ(CUpdateCore::m_udpsocket, nullptr);
}

// ---- keepalive exchange ----

class Keepalive : public ::testing::Test
{
protected:
    // Sets up qmglobal as a successful login would: challenge, chat ID 5, start ID 100 and the
    // success flag, so keepalives are allowed.
    void SetUp() override
    {
        clock.SetNetWaitMillis(1000);
        qmglobal = new QMGlobal;
        qm_copy(qmglobal->szBindAddress, "127.0.0.1");
        qm_copy(qmglobal->szTcpConnectAddress, "127.0.0.1");
        qmglobal->nPort = short(server.Port());
        memcpy(qmglobal->szChallenge, kChallenge, sizeof(kChallenge));
        qmglobal->nChallengeLen = sizeof(kChallenge);
        qmglobal->nChatID = 5;
        qmglobal->nStartID = 100;
        qmglobal->bTcpUpdateSuccessed = true;
        Log::open(dir.File("qmlinux.log").c_str(), 1);
        ASSERT_TRUE(CUpdateCore::InitializeSockets());
        ASSERT_TRUE(CUpdateCore::BeginKeepAlive());
        // -1 after BeginKeepAlive means the first reply is accepted whatever its ID.
        qmglobal->nLastResponseID = -1;
        // The client's address, learnt from its first packet.
        ASSERT_TRUE(CUpdateCore::SendKeepAlive(QM_OP_KEEPALIVE));
        socklen_t len = sizeof(client);
        // The peer receives the 20-byte packet, and recvfrom fills client so that replies can be
        // addressed back.
        ASSERT_EQ(recvfrom(server.Fd(), first, sizeof(first), 0, reinterpret_cast<sockaddr*>(&client), &len), 20);
    }

    void TearDown() override
    {
        CUpdateCore::DestroySockets();
        Log::closeLog();
        delete qmglobal;
        qmglobal = nullptr;
    }

    // Sends a reply as the server would and waits until the client can read it.
    void Reply(int32_t id, int32_t opCode, const char* ip = "203.0.113.7", size_t size = QM_KEEPALIVE_EXT_SIZE)
    {
        DATA_KEEPALIVE_EXT reply{};
        reply.keepalive.lChatID = 5;
        reply.keepalive.lOpCode = opCode;
        reply.keepalive.lID = id;
        reply.keepalive.lSum = int32_t(0u - uint32_t(opCode) - uint32_t(id));
        reply.ip = inet_addr(ip);
        unsigned char wire[QM_KEEPALIVE_EXT_SIZE];
        KeepAliveExtEncode(reply, kChallenge, sizeof(kChallenge), wire);
        ASSERT_EQ(sendto(server.Fd(), wire, size, 0, reinterpret_cast<sockaddr*>(&client), sizeof(client)),
                  ssize_t(size));
        // Waits, with 5 passed as the limit, until the reply is readable, so the next
        // RecvKeepaliveResponse finds it.
        ASSERT_GT(CUpdateCore::m_udpsocket->DataReadable(5), 0);
    }

    std::string LogText() { return ReadFileText(dir.File("qmlinux.log")); }

    std::string Ip()
    {
        in_addr a;
        a.s_addr = uint32_t(qmglobal->ip);
        return inet_ntoa(a);
    }

    FakeClock clock;
    ScopedClock scoped{&clock};
    TempDir dir;
    LoopbackPeer server{true};
    sockaddr_in client{};
    unsigned char first[64];
};

// The bytes must match a fixed vector. Decoded, they show op 10 for QM_OP_KEEPALIVE, ID 100 taken
// from nStartID, and lSum = -(10 + 100).
TEST_F(Keepalive, PacketOfTheKnownAnswerVector)
{
    EXPECT_EQ(ToHex(first, 20), "05000000342b85ac0de4953fe1523089037a6c3b");
    DATA_KEEPALIVE packet;
    KeepAliveDecode(first, kChallenge, sizeof(kChallenge), &packet);
    EXPECT_EQ(packet.lChatID, 5);
    EXPECT_EQ(packet.lOpCode, 10);
    EXPECT_EQ(packet.lID, 100);
    EXPECT_EQ(packet.lSum, -110);
    EXPECT_EQ(packet.lReserved, 0);
    EXPECT_NE(LogText().find("SendKeepAlive() 10\n"), std::string::npos);
}

// Both guards are checked: without a successful login, and then without sockets. In each case
// nothing is sent and a receive asks for a reconnect.
TEST_F(Keepalive, SendsNothingWithoutALoginOrASocket)
{
    qmglobal->bTcpUpdateSuccessed = false;
    EXPECT_FALSE(CUpdateCore::SendKeepAlive(QM_OP_KEEPALIVE));
    EXPECT_EQ(CUpdateCore::RecvKeepaliveResponse(), errorOccupyReconnect);
    qmglobal->bTcpUpdateSuccessed = true;
    CUpdateCore::DestroySockets();
    EXPECT_FALSE(CUpdateCore::SendKeepAlive(QM_OP_KEEPALIVE));
    EXPECT_EQ(CUpdateCore::RecvKeepaliveResponse(), errorOccupyReconnect);
    EXPECT_FALSE(CUpdateCore::BeginKeepAlive());
    // Nothing arrives at the peer within the 50 it waits.
    EXPECT_EQ(RecvAvailable(server.Fd(), 50), "");
}

// A reply is accepted if its ID is at most 3 ahead of the last accepted one, equal to it, or
// behind it. Acceptance is judged with 32-bit wrap, so INT_MIN is one ahead of INT_MAX. Whether
// accepted or not, nStartID becomes ID + 1.
TEST_F(Keepalive, SequenceOfReplies)
{
    struct Case
    {
        const char* name;
        int lastAccepted;   // nLastResponseID before the reply
        int32_t id;
        int32_t opCode;
        int result;
        int startId;        // nStartID after it
        int lastAfter;      // nLastResponseID after it
    };
    const Case cases[] = {
        {"first after a login, whatever its ID", -1, 500, 11, okKeepAliveRecved, 501, 500},
        {"3 ahead", 4, 7, 11, okKeepAliveRecved, 8, 7},
        {"4 ahead is rejected, the sequence moves on", 4, 8, 11, errorOccupyReconnect, 9, 4},
        {"same ID", 4, 4, 11, okKeepAliveRecved, 5, 4},
        {"lower ID", 10, 2, 11, okKeepAliveRecved, 3, 2},
        {"server error reply", 4, 5, 1000, okServerER, 6, 5},
        {"across the 32-bit wrap", INT_MAX, INT_MIN, 11, okKeepAliveRecved, INT_MIN + 1, INT_MIN},
        {"far behind across the wrap", INT_MIN, INT_MAX, 11, okKeepAliveRecved, INT_MIN, INT_MAX},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        qmglobal->nLastResponseID = c.lastAccepted;
        qmglobal->tmLastResponse = 1000;
        qmglobal->ip = 0;
        // Advancing the clock makes an accepted reply's time differ from the preset 1000.
        clock.Advance(5000);
        Reply(c.id, c.opCode);
        EXPECT_EQ(CUpdateCore::RecvKeepaliveResponse(), c.result);
        EXPECT_EQ(qmglobal->nStartID, c.startId);
        EXPECT_EQ(qmglobal->nLastResponseID, c.lastAfter);
        bool accepted = c.result != errorOccupyReconnect;
        EXPECT_EQ(qmglobal->tmLastResponse, accepted ? clock.Now() : 1000);
        EXPECT_EQ(Ip(), accepted ? "203.0.113.7" : "0.0.0.0");
        // Each reply is consumed once; with nothing waiting, the call reports no data.
        EXPECT_EQ(CUpdateCore::RecvKeepaliveResponse(), okNoData);
    }
    EXPECT_NE(LogText().find("RecvKeepaliveResponse() Data comes, OPCODE:1000\n"), std::string::npos);
}

// A 23-byte datagram is shorter than a full reply. It is read away as no data and changes nothing.
TEST_F(Keepalive, ShortDatagramIsNoData)
{
    qmglobal->nStartID = 100;
    Reply(7, 11, "203.0.113.7", 23);
    EXPECT_EQ(CUpdateCore::RecvKeepaliveResponse(), okNoData);
    EXPECT_EQ(qmglobal->nStartID, 100);
    EXPECT_EQ(qmglobal->nLastResponseID, -1);
    EXPECT_EQ(qmglobal->ip, 0);
}

// Each call takes one reply, in arrival order, and stores that reply's address. nStartID ends at 8
// + 1.
TEST_F(Keepalive, TwoWaitingRepliesTakeTwoCalls)
{
    Reply(7, 11, "198.51.100.1");
    Reply(8, 11, "198.51.100.2");
    EXPECT_EQ(CUpdateCore::RecvKeepaliveResponse(), okKeepAliveRecved);
    EXPECT_EQ(Ip(), "198.51.100.1");
    EXPECT_EQ(CUpdateCore::RecvKeepaliveResponse(), okKeepAliveRecved);
    EXPECT_EQ(Ip(), "198.51.100.2");
    EXPECT_EQ(qmglobal->nStartID, 9);
    EXPECT_EQ(CUpdateCore::RecvKeepaliveResponse(), okNoData);
}

// After accepting reply 41, the next packet carries ID 42, and its checksum still sums to zero.
TEST_F(Keepalive, EachPacketCarriesTheCurrentSequence)
{
    Reply(41, 11);
    EXPECT_EQ(CUpdateCore::RecvKeepaliveResponse(), okKeepAliveRecved);
    ASSERT_TRUE(CUpdateCore::SendKeepAlive(QM_OP_KEEPALIVE));
    unsigned char wire[64];
    ASSERT_EQ(recv(server.Fd(), wire, sizeof(wire), 0), 20);
    DATA_KEEPALIVE packet;
    KeepAliveDecode(wire, kChallenge, sizeof(kChallenge), &packet);
    EXPECT_EQ(packet.lID, 42);
    EXPECT_EQ(packet.lOpCode + packet.lID + packet.lSum, 0);
}
}
