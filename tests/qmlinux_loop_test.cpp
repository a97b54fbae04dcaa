/*
 * Drives CUpdateLoop pass by pass on a fake clock and checks when it calls each step and what
 * status it leaves in the global QMGlobal. The fixture builds the steps as lambdas that record the
 * step name, the time since t0 and the status, then delegate to std::function members. Each test
 * reassigns those members before constructing the loop, then reads the record back through Times
 * and Order and checks the log file. The last test keeps the real login and keepalive calls and
 * runs them against scripted loopback peers.
 */
#include "qmlinux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "QMGlobal.h"
#include "clock.h"
#include "log.h"
#include "qmupdate.h"
#include "strutil.h"
#include "support/testutil.h"

namespace
{
// What the loop called, when (seconds after the start) and what the status showed then.
struct Call
{
    std::string step;
    // Seconds after t0, read from the fake clock.
    long at;
    int lastResult;
    bool updateOk;   // bTcpUpdateSuccessed
};

class UpdateLoop : public ::testing::Test
{
protected:
    // The loop works on the global qmglobal and writes to the log, so both are set up before each
    // test, and t0 marks the start.
    void SetUp() override
    {
        qmglobal = new QMGlobal;
        Log::open(dir.File("qmlinux.log").c_str(), 1);
        t0 = clock.Now();
    }

    void TearDown() override
    {
        // Sockets are destroyed first, then the log is closed and the global deleted, so no test
        // leaves an open socket or a stale global behind.
        CUpdateCore::DestroySockets();
        Log::closeLog();
        delete qmglobal;
        qmglobal = nullptr;
    }

    // The loop's steps, recorded, with behaviour the test sets.
    QMLoopSteps Steps()
    {
        // Each lambda records before it delegates, so a record shows the status as it stood when
        // the loop called that step. The receive step is not recorded.
        QMLoopSteps steps;
        steps.getmiscinfo = [this]() {
            Record("misc");
            return misc();
        };
        steps.InitializeSockets = [this]() {
            Record("init");
            return init();
        };
        steps.ExecuteUpdate = [this]() {
            Record("login");
            return login();
        };
        steps.BeginKeepAlive = [this]() {
            Record("begin");
            return true;
        };
        // Every keepalive is expected with operation 10; sending marks an answer as pending for
        // AnswerEachKeepalive.
        steps.SendKeepAlive = [this](int op) {
            EXPECT_EQ(op, 10);
            Record("send");
            answerPending = true;
            return true;
        };
        steps.RecvKeepaliveResponse = [this]() { return recv(); };
        return steps;
    }

    void Record(const char* step)
    {
        calls.push_back({step, clock.Now() - t0, qmglobal->cLastResult, qmglobal->bTcpUpdateSuccessed});
    }

    std::vector<long> Times(const std::string& step)
    {
        std::vector<long> at;
        for (const Call& c : calls)
            if (c.step == step)
                at.push_back(c.at);
        return at;
    }

    std::vector<std::string> Order()
    {
        std::vector<std::string> order;
        for (const Call& c : calls)
            order.push_back(c.step);
        return order;
    }

    // A server that answers each keepalive, as the real exchange would record it.
    int AnswerEachKeepalive()
    {
        // Answers at most once per send. Without a pending keepalive it reports no data; otherwise
        // it stamps the response time and client IP as the real exchange would.
        if (!answerPending)
            return okNoData;
        answerPending = false;
        qmglobal->tmLastResponse = clock.Now();
        qmglobal->ip = long(inet_addr("203.0.113.9"));
        return okKeepAliveRecved;
    }

    std::string LogText() { return ReadFileText(dir.File("qmlinux.log")); }

    FakeClock clock;
    // Declared after clock, so it is built after it and destroyed before it; the fake clock stays
    // installed for the whole test.
    ScopedClock scoped{&clock};
    TempDir dir;
    long t0 = 0;
    std::vector<Call> calls;
    bool answerPending = false;
    // Defaults: every step succeeds and the server sends nothing after the login.
    std::function<bool()> misc = [] { return true; };
    std::function<bool()> init = [] { return true; };
    std::function<int()> login = [] { return okDomainsRegistered; };
    std::function<int()> recv = [] { return okNoData; };
};

TEST_F(UpdateLoop, ConnectStageAsksTheWebServiceUpToThreeTimes)
{
    struct Case
    {
        std::vector<bool> answers;
        int calls;
    };
    // misc fails until an answer says true. With three falses the loop stops asking after the
    // third and connects anyway.
    const Case cases[] = {{{false, false, false}, 3}, {{false, true}, 2}, {{true}, 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.calls);
        calls.clear();
        size_t next = 0;
        // next is captured by reference, so each call of misc takes the following answer.
        misc = [&]() { return c.answers[next++]; };
        qm_copy(qmglobal->szActiveDomains[0], "stale.example");
        CUpdateLoop loop(Steps());
        loop.RunPass();

        std::vector<std::string> expected(size_t(c.calls), "misc");
        expected.insert(expected.end(), {"init", "login", "begin"});
        EXPECT_EQ(Order(), expected);
        // The first misc call sees okRetrievingMisc, and the init call at index c.calls sees
        // okConnecting.
        EXPECT_EQ(calls.front().lastResult, okRetrievingMisc);
        EXPECT_EQ(calls[size_t(c.calls)].lastResult, okConnecting);
        // The stale domain is replaced with "." during the pass.
        EXPECT_STREQ(qmglobal->szActiveDomains[0], ".");
        EXPECT_FALSE(loop.bNeed_connect);
        CUpdateCore::DestroySockets();
    }
}

TEST_F(UpdateLoop, SocketFailureRetriesAfterFiveSeconds)
{
    int tries = 0;
    // The first init fails and the second succeeds.
    init = [&]() { return ++tries > 1; };
    CUpdateLoop loop(Steps());
    loop.RunPass();
    EXPECT_EQ(qmglobal->cLastResult, errorConnectFailed);
    EXPECT_TRUE(loop.bNeed_connect);
    loop.RunPass();
    // The five-second wait runs on the fake clock, so the retry and the login after it are both
    // recorded at 5.
    EXPECT_EQ(Times("init"), (std::vector<long>{0, 5}));
    EXPECT_EQ(Times("login"), (std::vector<long>{5}));
    EXPECT_NE(LogText().find("InitializeSockets failed, waiting for 5 seconds to retry...\n"), std::string::npos);
}

TEST_F(UpdateLoop, FailedLoginWaitsThirtySecondsWithItsResultShown)
{
    for (int failure : {errorConnectFailed, errorAuthFailed, errorDomainListFailed, errorDomainRegisterFailed})
    {
        SCOPED_TRACE(failure);
        calls.clear();
        t0 = clock.Now();
        int logins = 0;
        // Only the first login fails; that pass ends after a 30-second wait with the failure code
        // shown.
        login = [&]() { return ++logins == 1 ? failure : okDomainsRegistered; };
        qmglobal->bTcpUpdateSuccessed = true;
        CUpdateLoop loop(Steps());
        loop.RunPass();
        EXPECT_EQ(qmglobal->cLastResult, failure);
        EXPECT_FALSE(qmglobal->bTcpUpdateSuccessed);
        EXPECT_EQ(clock.Now() - t0, 30);
        EXPECT_TRUE(loop.bNeed_connect);

        loop.RunPass();
        EXPECT_EQ(Times("login"), (std::vector<long>{0, 30}));
        EXPECT_EQ(Times("misc"), (std::vector<long>{0, 30}));
        // Records 0 to 2 are misc, init and the failed login of the first pass, so record 3 opens
        // the second pass.
        EXPECT_EQ(calls[3].step, "misc");
        EXPECT_EQ(calls[3].lastResult, okRetrievingMisc);
        EXPECT_EQ(calls[4].lastResult, okConnecting);
        EXPECT_EQ(qmglobal->cLastResult, okDomainsRegistered);
        EXPECT_TRUE(qmglobal->bTcpUpdateSuccessed);
        // A successful login stamps lasttcptime and tmLastResponse with the current time and sets
        // nLastResponseID to -1.
        EXPECT_EQ(qmglobal->lasttcptime, t0 + 30);
        EXPECT_EQ(qmglobal->tmLastResponse, t0 + 30);
        EXPECT_EQ(qmglobal->nLastResponseID, -1);
        EXPECT_FALSE(loop.bNeed_connect);
    }
    EXPECT_NE(LogText().find("ExecuteUpdate failed, waiting for 30 seconds to retry...\n"), std::string::npos);
    EXPECT_NE(LogText().find("ExecuteUpdate OK, BeginKeepAlive!\n"), std::string::npos);
}

TEST_F(UpdateLoop, KeepaliveIntervalsAndSilenceLimits)
{
    struct Case
    {
        int userType;
        bool answered;
        std::vector<long> sends;   // seconds after the login
        long relogin;              // 0: none within the run
    };
    // User type 1 sends every 31 seconds and reconnects after 160 seconds of silence; the other
    // types send every 61 and reconnect after 320. Silent type 1 sends at 31 through 155; the next
    // send would be at 186, but at 161 the silence exceeds 160 and it logs in again.
    const Case cases[] = {
        {1, true, {31, 62, 93, 124, 155, 186, 217, 248, 279, 310}, 0},
        {0, true, {61, 122, 183, 244, 305}, 0},
        {1, false, {31, 62, 93, 124, 155}, 161},
        {0, false, {61, 122, 183, 244, 305}, 321},
        {5, false, {61, 122, 183, 244, 305}, 321},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << "user type " << c.userType << (c.answered ? " answered" : " silent"));
        calls.clear();
        answerPending = false;
        t0 = clock.Now();
        qmglobal->nUserType = c.userType;
        if (c.answered)
            recv = [this]() { return AnswerEachKeepalive(); };
        else
            recv = [] { return okNoData; };
        CUpdateLoop loop(Steps());
        // Runs to one second past the expected relogin, or to 330 seconds when none is expected.
        loop.RunUntil(t0 + (c.relogin ? c.relogin + 1 : 330));

        EXPECT_EQ(Times("send"), c.sends);
        if (c.relogin)
        {
            // Past the silence limit the loop logs in again at once, without a wait.
            EXPECT_EQ(Times("login"), (std::vector<long>{0, c.relogin}));
            // The relogin adds misc, init, login and begin, so the fourth record from the end is
            // the misc that restarted the connection.
            const Call& restart = calls[calls.size() - 4];
            EXPECT_EQ(restart.step, "misc");
            EXPECT_FALSE(restart.updateOk);
            char line[96];
            qm_format(line, "No response from server for %d seconds, reconnect immediately...\n",
                      c.userType == 1 ? 160 : 320);
            EXPECT_NE(LogText().find(line), std::string::npos);
        }
        else
        {
            EXPECT_EQ(Times("login"), (std::vector<long>{0}));
            EXPECT_EQ(qmglobal->cLastResult, okKeepAliveRecved);
        }
    }
    EXPECT_NE(LogText().find("Keepalive response received, client ip: 203.0.113.9\n"), std::string::npos);
}

TEST_F(UpdateLoop, RejectedReplyWaitsThirtySecondsBeforeTheNextLogin)
{
    // The rejection arrives at 40 seconds and the loop then waits 30, so the clock reads 70 when
    // the pass ends and the next login happens at 70.
    recv = [this]() { return clock.Now() - t0 >= 40 ? errorOccupyReconnect : okNoData; };
    CUpdateLoop loop(Steps());
    loop.RunUntil(t0 + 41);
    EXPECT_TRUE(loop.bNeed_connect);
    EXPECT_EQ(qmglobal->cLastResult, errorOccupyReconnect);
    EXPECT_FALSE(qmglobal->bTcpUpdateSuccessed);
    EXPECT_EQ(clock.Now() - t0, 70);
    EXPECT_NE(LogText().find("RecvKeepaliveResponse failed, waiting for 30 seconds to reconnect...\n"),
              std::string::npos);
    recv = [] { return okNoData; };
    loop.RunPass();
    EXPECT_EQ(Times("login"), (std::vector<long>{0, 70}));
}

TEST_F(UpdateLoop, StatusKeepsTheLastRealOutcome)
{
    // Results as the keep stage meets them, and the status shown after each pass.
    struct Case
    {
        int result;
        int shown;
    };
    // okNoData and okNormal leave the shown status as it was, while okServerER and
    // okKeepAliveRecved replace it; none of them makes the loop connect again.
    const Case cases[] = {
        {okNoData, okDomainsRegistered},   {okNormal, okDomainsRegistered}, {okServerER, okServerER},
        {okNoData, okServerER},            {okKeepAliveRecved, okKeepAliveRecved}, {okNoData, okKeepAliveRecved},
        {okServerER, okServerER},
    };
    size_t next = 0;
    // next is shared with the loop below, so each pass receives the result of its own case.
    recv = [&]() { return cases[next].result; };
    CUpdateLoop loop(Steps());
    // This first pass logs in, leaving okDomainsRegistered shown.
    loop.RunPass();
    for (; next < sizeof(cases) / sizeof(cases[0]); ++next)
    {
        SCOPED_TRACE(next);
        loop.RunPass();
        EXPECT_EQ(qmglobal->cLastResult, cases[next].shown);
        EXPECT_FALSE(loop.bNeed_connect);
    }
    EXPECT_EQ(Times("login").size(), 1u);
}

// The real login and keepalive exchange in the loop, against a scripted server, pass by pass.
TEST_F(UpdateLoop, LogsInAndKeepsAliveWithTheRealSession)
{
    clock.SetNetWaitMillis(200);
    LoopbackPeer tcp;
    LoopbackPeer udp(true);
    // The peer plays the server side of one login in a fixed order; tcp.Join below waits for it to
    // finish.
    tcp.Serve([](int fd) {
        SendAll(fd, "220 Quillmoor update server ready\r\n");
        RecvExactly(fd, 14);
        SendAll(fd, "334 jzocXgARIjNEVWZ3iJmquw==\r\n");
        RecvUntil(fd, "\r\n");
        SendAll(fd, "250 auth ok\r\nhome.example\r\n.\r\n");
        RecvUntil(fd, "cnfm\r\n");
        SendAll(fd, "250 home.example registered\r\n250 5 100\r\n");
        RecvExactly(fd, 7);
        SendAll(fd, "221 bye\r\n");
        RecvUntilClose(fd);
    });
    qm_copy(qmglobal->szHost, "127.0.0.1");
    qm_copy(qmglobal->szBindAddress, "127.0.0.1");
    qm_copy(qmglobal->szUserID, "testuser");
    qm_copy(qmglobal->szUserPWD, "secret");
    qmglobal->nUserType = 1;

    QMLoopSteps steps;
    // Only the web-service query and the login are replaced. The query always fails, so it is
    // asked three times before the loop connects.
    steps.getmiscinfo = [] { return false; };
    // The login goes to the TCP peer; the keepalives to the UDP peer's port.
    steps.ExecuteUpdate = [&]() {
        qmglobal->nPort = short(tcp.Port());
        int r = CUpdateCore::ExecuteUpdate();
        qmglobal->nPort = short(udp.Port());
        return r;
    };
    CUpdateLoop loop(steps);
    loop.RunPass();
    tcp.Join();
    ASSERT_FALSE(loop.bNeed_connect);
    EXPECT_EQ(qmglobal->cLastResult, okDomainsRegistered);
    EXPECT_STREQ(qmglobal->szActiveDomains[0], "home.example");

    // User type 1 sends its first keepalive at 31 seconds, so passes run until 32.
    while (clock.Now() - t0 < 32)
        loop.RunPass();
    unsigned char wire[64];
    sockaddr_in client{};
    socklen_t len = sizeof(client);
    // A non-blocking read: the 20-byte keepalive must already be waiting, and its sender address
    // is kept for the reply.
    ASSERT_EQ(recvfrom(udp.Fd(), wire, sizeof(wire), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&client), &len), 20);
    // The known-answer packet: chat ID 5, start ID 100, operation 10.
    const unsigned char expected[20] = {0x05, 0x00, 0x00, 0x00, 0x34, 0x2b, 0x85, 0xac, 0x0d, 0xe4,
                                        0x95, 0x3f, 0xe1, 0x52, 0x30, 0x89, 0x03, 0x7a, 0x6c, 0x3b};
    EXPECT_EQ(memcmp(wire, expected, 20), 0);

    DATA_KEEPALIVE_EXT reply{};
    reply.keepalive = {5, 11, 100, -111, 0};
    reply.ip = inet_addr("198.51.100.20");
    unsigned char out[QM_KEEPALIVE_EXT_SIZE];
    // The reply is encoded with the challenge held in qmglobal after the login, the same one the
    // loop uses to decode it.
    KeepAliveExtEncode(reply, reinterpret_cast<unsigned char*>(qmglobal->szChallenge), qmglobal->nChallengeLen, out);
    ASSERT_EQ(sendto(udp.Fd(), out, sizeof(out), 0, reinterpret_cast<sockaddr*>(&client), len), 24);
    // Makes sure the datagram is readable before the pass that handles it.
    ASSERT_GT(CUpdateCore::m_udpsocket->DataReadable(5), 0);
    loop.RunPass();
    EXPECT_EQ(qmglobal->cLastResult, okKeepAliveRecved);
    // The reply carried start ID 100; once it is taken, the session's start ID is 101.
    EXPECT_EQ(qmglobal->nStartID, 101);
    EXPECT_EQ(qmglobal->tmLastResponse, clock.Now() - 1);
    EXPECT_NE(LogText().find("Keepalive response received, client ip: 198.51.100.20\n"), std::string::npos);
}
}
