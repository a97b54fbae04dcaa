// The client against a misbehaving service, in real time: the web service away or failing, a
// password the service does not take, a server that falls silent, error and out-of-sequence
// keepalive replies, the login's connection dropped at each step, and an update-server name whose
// first address is dead. After each the client gets back online by itself once the service
// behaves again (the simulator's switches are changed through its control file).
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <ostream>
#include <string>
#include <vector>

#include "support/e2e.h"

namespace
{
const SimAccount kBob{"e2e-bob", "Bob-Secret", 1, {"one.bob.example", "two.bob.example"}};
const char kLoggedIn[] = "ExecuteUpdate OK, BeginKeepAlive!\n";
const char kLoginRetry[] = "ExecuteUpdate failed, waiting for 30 seconds to retry...\n";

ClientSettings Bob()
{
    ClientSettings s;
    s.user = kBob.name;
    s.password = kBob.password;
    return s;
}

// The service level 1 silence limit is 160 s; the reconnect comes in the pass after it.
const int kSilenceMs = 200000;

class E2EFaults : public E2ETest
{
};

struct WebServiceCase
{
    const char* name;
    std::vector<std::string> simArgs;
    const char* control;
    const char* clientLine;   // logged once for each of the three tries
};

// Named by the case in test lists (gtest prints parameters this way).
void PrintTo(const WebServiceCase& c, std::ostream* os)
{
    *os << c.name;
}

class E2EWebServiceDown : public E2ETest, public ::testing::WithParamInterface<WebServiceCase>
{
};

TEST_P(E2EWebServiceDown, LoginGoesOnWithTheConfiguredServer)
{
    const WebServiceCase& c = GetParam();
    Control(c.control);
    StartSim({kBob}, c.simArgs);
    ClientSettings s = Bob();
    WriteConfig(s);
    std::string written = ReadFileText(config);
    StartClient();

    ASSERT_TRUE(WaitClient(kLoggedIn, kStartMs));
    EXPECT_EQ(CountClient("Init 127.0.0.1 with user e2e-bob/******\n"), 3);
    EXPECT_EQ(CountClient(c.clientLine), 3);
    EXPECT_EQ(CountClient("ExecuteUpdate Connecting 127.0.0.1.\n"), 1);
    StatusPage page;
    ASSERT_TRUE(WaitStatus("online / okDomainsRegistered", kStartMs, &page));
    EXPECT_EQ(page.Value(3), "127.0.0.1");
    EXPECT_EQ(page.Value(7), "waiting for response...");   // nobody has told it its address yet
    EXPECT_EQ(page.domains.size(), 2u);
    EXPECT_EQ(ReadFileText(config), written);   // nothing learnt, nothing rewritten
}

INSTANTIATE_TEST_SUITE_P(, E2EWebServiceDown,
                         ::testing::Values(WebServiceCase{"Unreachable", {"--no-web"}, "", "Initservice Failed!\n"},
                                           WebServiceCase{"FailingTheCall", {}, "ws-fail\n", "Initservice OK!\n"}),
                         [](const ::testing::TestParamInfo<WebServiceCase>& info) { return info.param.name; });

TEST_F(E2EFaults, WrongPasswordShowsAuthFailureAndIsRetriedUntilTheServiceTakesIt)
{
    SimAccount old = kBob;
    old.password = "Bob-Old-Secret";   // the service still has the account's earlier password
    StartSim({old});
    WriteConfig(Bob());
    StartClient();

    ASSERT_TRUE(WaitClient("ExecuteUpdate auth failed.\n", kStartMs));
    EXPECT_EQ(CountSim("web GetMiscInfo account=e2e-bob result=1\n"), 3);
    EXPECT_EQ(CountSim("login e2e-bob auth failed"), 1);
    StatusPage page;
    ASSERT_TRUE(WaitStatus("offline / errorAuthFailed", kStartMs, &page));
    EXPECT_EQ(page.Color(), "#FF0000");
    EXPECT_EQ(page.domains, std::vector<std::string>{"No domain available!"});

    // The service now has the password the client sends; the client finds out on its next try.
    StopSim();
    StartSim({kBob});
    EXPECT_EQ(Status().State(), "offline / errorAuthFailed");
    EXPECT_EQ(CountClient(kLoginRetry), 1);
    ASSERT_TRUE(WaitClient(kLoggedIn, kRetryMs));
    ASSERT_TRUE(WaitStatus("online / okDomainsRegistered", kStartMs));
    EXPECT_EQ(CountClient("ExecuteUpdate auth failed.\n"), 1);
    EXPECT_EQ(CountSim("login e2e-bob ok chat=1 start=100\n"), 1);
}

TEST_F(E2EFaults, SilentServerBringsANewLoginRightAfterTheSilenceLimit)
{
    Control("udp-silent\n");
    StartSim({kBob});
    WriteConfig(Bob());
    StartClient();

    ASSERT_TRUE(WaitStatus("online / okDomainsRegistered", kStartMs));
    // Unanswered keepalives change nothing on the page.
    ASSERT_TRUE(WaitSim("keepalive chat=1 id=100 op=10 -> silent\n", kRetryMs));
    EXPECT_EQ(Status().State(), "online / okDomainsRegistered");

    ASSERT_TRUE(WaitClient("No response from server for 160 seconds, reconnect immediately...\n", kSilenceMs));
    Control("");
    ASSERT_TRUE(WaitClient(kLoggedIn, kStartMs, 2));
    EXPECT_EQ(CountSim("login e2e-bob ok chat=2 start=100\n"), 1);
    // Keepalives went on through the silence; no retry wait before the new login.
    EXPECT_GE(CountSim("keepalive chat=1 id=100 op=10 -> silent\n"), 4);
    std::string log = ReadFileText(clientErr);
    size_t silence = log.find("No response from server");
    EXPECT_EQ(log.find("waiting for 30 seconds", silence), std::string::npos) << log.substr(silence);
    // The seconds since the last login count from the new one.
    StatusPage page;
    ASSERT_TRUE(WaitStatus("online / okDomainsRegistered", kStartMs, &page,
                           [](const StatusPage& p) { return atoi(p.Value(5).c_str()) < 30; }));
    EXPECT_EQ(page.domains.size(), 2u);
}

TEST_F(E2EFaults, ErrorReplyKeepsTheSessionAndASequenceJumpEndsIt)
{
    Control("op1000\n");
    StartSim({kBob});
    WriteConfig(Bob());
    StartClient();

    // An error reply still counts as a sign of life.
    ASSERT_TRUE(WaitClient("RecvKeepaliveResponse() Data comes, OPCODE:1000\n", kRetryMs));
    ASSERT_TRUE(WaitStatus("online / okServerER", kStartMs));
    EXPECT_TRUE(WaitSim("keepalive chat=1 id=100 op=10 -> 1000\n", kStartMs));

    // The next reply runs 10 ahead of the last accepted one: the session is given up.
    Control("seq-jump\n");
    ASSERT_TRUE(WaitClient("RecvKeepaliveResponse failed, waiting for 30 seconds to reconnect...\n", kRetryMs));
    EXPECT_TRUE(WaitSim("keepalive chat=1 id=101 op=10 -> 11", kStartMs));
    StatusPage page;
    ASSERT_TRUE(WaitStatus("offline / errorOccupyReconnect", kStartMs, &page));
    EXPECT_EQ(page.Color(), "#FF0000");

    Control("");
    ASSERT_TRUE(WaitClient(kLoggedIn, kRetryMs, 2));
    ASSERT_TRUE(WaitStatus("online / okDomainsRegistered", kStartMs));
    EXPECT_EQ(CountSim("login e2e-bob ok chat=2 start=100\n"), 1);
}

struct DropCase
{
    const char* step;         // the simulator hangs up right after this step
    const char* clientLine;   // what the client logs
    const char* state;        // and shows until its next try
};

void PrintTo(const DropCase& c, std::ostream* os)
{
    *os << c.step;
}

class E2ELoginDrop : public E2ETest, public ::testing::WithParamInterface<DropCase>
{
};

TEST_P(E2ELoginDrop, ClientShowsTheFailureAndLogsInOnItsNextTry)
{
    const DropCase& c = GetParam();
    Control(std::string("drop-after=") + c.step + "\n");
    StartSim({kBob});
    WriteConfig(Bob());
    StartClient();

    ASSERT_TRUE(WaitClient(c.clientLine, kStartMs));
    EXPECT_EQ(CountSim(std::string(" dropped after ") + c.step + " (drop-after)\n"), 1);
    StatusPage page;
    ASSERT_TRUE(WaitStatus(c.state, kStartMs, &page));
    if (std::string(c.state).compare(0, 7, "offline") != 0)
    {
        // Hanging up after the chat ID loses only the goodbye: the session stands.
        EXPECT_EQ(CountClient(kLoggedIn), 1);
        EXPECT_EQ(page.domains.size(), 2u);
        return;
    }
    EXPECT_EQ(CountClient(kLoggedIn), 0);
    Control("");
    ASSERT_TRUE(WaitClient(kLoggedIn, kRetryMs));
    EXPECT_EQ(CountClient(kLoginRetry), 1);
    ASSERT_TRUE(WaitStatus("online / okDomainsRegistered", kStartMs, &page));
    EXPECT_EQ(page.domains.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    , E2ELoginDrop,
    ::testing::Values(
        DropCase{"greeting", "ExecuteUpdate Recv server key string failed.\n", "offline / errorConnectFailed"},
        DropCase{"key", "ExecuteUpdate Recv server auth response failed.\n", "offline / errorConnectFailed"},
        DropCase{"auth", "ExecuteUpdate Recv server domain list failed.\n", "offline / errorDomainListFailed"},
        DropCase{"domains", "ExecuteUpdate Recv server confirm response failed.\n",
                 "offline / errorDomainRegisterFailed"},
        DropCase{"confirm", "ExecuteUpdate Recv server confirmed chatID response failed.\n",
                 "offline / errorDomainRegisterFailed"},
        DropCase{"chatid", "ExecuteUpdate Recv server goodbye response failed.\n", "online / okDomainsRegistered"}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.step); });

TEST_F(E2EFaults, DeadFirstAddressOfTheUpdateServerIsRotatedPast)
{
    // The service names its update server by a host name with two addresses, of which only the
    // second has a server behind it.
    std::string why;
    if (!EnterPrivateMounts(&why))
        GTEST_SKIP() << "no private mount namespace: " << why;
    std::string hosts = dir.Write("hosts", "127.0.0.1 localhost\n"
                                           "127.0.0.2 update.e2e.test\n"
                                           "127.0.0.1 update.e2e.test\n", 0644);
    ScopedMount mounts;
    ASSERT_TRUE(mounts.Mount(hosts, "/etc/hosts")) << strerror(errno);
    StartSim({kBob}, {"--server-address", "update.e2e.test"});
    WriteConfig(Bob());
    StartClient();

    ASSERT_TRUE(WaitClient("ExecuteUpdate errorConnectFailed.\n", kStartMs));
    StatusPage page;
    ASSERT_TRUE(WaitStatus("offline / errorConnectFailed", kStartMs, &page));
    EXPECT_EQ(page.Value(3), "update.e2e.test");
    EXPECT_EQ(CountSim("login "), 0);

    ASSERT_TRUE(WaitClient(kLoggedIn, kRetryMs));
    EXPECT_EQ(CountClient("ExecuteUpdate Connecting update.e2e.test.\n"), 2);
    EXPECT_EQ(CountSim(" connected\n"), 1);
    ASSERT_TRUE(WaitStatus("online / okDomainsRegistered", kStartMs));
}
}
