// The real client against the real simulator, in a network namespace of the test's own, in real
// time: one login with two domains and the first keepalive of service level 1 (about 31 s).
#include <gtest/gtest.h>

#include <string>

#include "support/process.h"
#include "support/testutil.h"

namespace
{
TEST(E2EUpdate, LogsInRegistersTwoDomainsAndExchangesAKeepalive)
{
    std::string why;
    if (!EnterPrivateNetwork(&why))
        GTEST_SKIP() << "no private network namespace: " << why;

    TempDir dir;
    std::string accounts = dir.Write("accounts.conf",
                                     "[account e2e user]\n"
                                     "password = e2e-Secret\n"
                                     "usertype = 1\n"
                                     "domain = one.e2e.example\n"
                                     "domain = two.e2e.example\n");
    std::string config = dir.Write("qmlinux.conf",
                                   "[settings]\n"
                                   "szHost = update.quillmoor.example\n"
                                   "szServiceHost = 127.0.0.1\n"
                                   "szUserID = e2e user\n"
                                   "szUserPWD = e2e-Secret\n"
                                   "szBindAddress = 0.0.0.0\n"
                                   "bStartMiniHttp = 0\n"
                                   "[log]\n"
                                   "file = " + dir.File("qmlinux.log") + "\n"
                                   "level = 1\n",
                                   0600);
    std::string simLog = dir.File("qmsim.log");

    ChildProcess sim;
    ASSERT_TRUE(sim.Start({BuildBinary("qmsim"), "--accounts", accounts, "--web", "127.0.0.1:80", "--update",
                           "127.0.0.1:6060", "--log", simLog},
                          "", dir.File("qmsim.err")));
    ASSERT_TRUE(WaitForFileText(simLog, "ready", 10000)) << ReadFileText(dir.File("qmsim.err"));

    // In the foreground the client's log goes to standard error once it is running.
    std::string clientErr = dir.File("qmlinux.err");
    ChildProcess client;
    ASSERT_TRUE(client.Start({BuildBinary("qmlinux"), "--config", config}, dir.File("qmlinux.out"), clientErr));

    bool kept = WaitForFileText(clientErr, "Keepalive response received, client ip: 127.0.0.1\n", 60000);
    std::string log = ReadFileText(clientErr);
    std::string server = ReadFileText(simLog);
    ASSERT_TRUE(kept) << log << "\n--- qmsim ---\n" << server;

    // The web service named the update server; the login registered both domains.
    EXPECT_NE(log.find("ExecuteUpdate Connecting 127.0.0.1.\n"), std::string::npos);
    EXPECT_NE(log.find("ExecuteUpdate domain \"one.e2e.example\"\n"), std::string::npos);
    EXPECT_NE(log.find("ExecuteUpdate domain \"two.e2e.example\"\n"), std::string::npos);
    EXPECT_NE(log.find("ExecuteUpdate OK, BeginKeepAlive!\n"), std::string::npos);
    EXPECT_NE(log.find("SendKeepAlive() 10\n"), std::string::npos);
    EXPECT_EQ(log.find("ExecuteUpdate failed"), std::string::npos);
    EXPECT_EQ(log.find("e2e-Secret"), std::string::npos);
    EXPECT_NE(server.find("registered one.e2e.example"), std::string::npos);
    EXPECT_NE(server.find("registered two.e2e.example"), std::string::npos);
    EXPECT_NE(server.find("op=10 -> 11"), std::string::npos);
    // The configuration now holds what the web service reported.
    std::string saved = ReadFileText(config);
    EXPECT_NE(saved.find("szHost = 127.0.0.1\n"), std::string::npos);
    EXPECT_NE(saved.find("nUserType = 1\n"), std::string::npos);
    EXPECT_TRUE(client.Running());
}
}
