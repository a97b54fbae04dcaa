// The whole client in real time against the simulator: the web service names the update server
// and the service level, the login registers both domains, a keepalive is answered, the status
// page shows it all in English and Chinese, and the configuration is rewritten owner-only.
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "qmconst.h"
#include "support/e2e.h"

namespace
{
class E2ECycle : public E2ETest
{
};

TEST_F(E2ECycle, WebServiceLoginKeepaliveStatusPageAndSavedSettings)
{
    const SimAccount alice{"e2e-alice", "Alice-Secret", 1, {"home.alice.example", "nas.alice.example"}};
    StartSim({alice});
    ClientSettings s;
    s.user = alice.name;
    s.password = alice.password;
    s.host = QM_DEFAULT_UPDATE_HOST;   // unresolvable here: only the server the web service names works
    s.userType = 0;
    WriteConfig(s);
    long started = long(time(nullptr));
    StartClient();

    ASSERT_TRUE(WaitClient("ExecuteUpdate OK, BeginKeepAlive!\n", kStartMs));
    EXPECT_EQ(CountSim("web GetMiscInfo account=e2e-alice result=0\n"), 1);
    EXPECT_EQ(CountClient("ExecuteUpdate Connecting 127.0.0.1.\n"), 1);
    for (const char* line : {"login e2e-alice auth ok\n", "login e2e-alice domains sent count=2\n",
                             "login e2e-alice registered home.alice.example\n",
                             "login e2e-alice registered nas.alice.example\n", "login e2e-alice ok chat=1 start=100\n"})
        EXPECT_EQ(CountSim(line), 1) << line;
    // The start-up lines go to the log file, the loop's to standard error.
    std::string logFile = ReadFileText(clientLog);
    EXPECT_NE(logFile.find("| Mini-httpd started.\n"), std::string::npos) << logFile;
    EXPECT_NE(logFile.find("| qmlinux started with e2e-alice/******.\n"), std::string::npos) << logFile;

    // The learnt server and level are saved, the rest as it was, readable by the owner only.
    std::string saved = "[settings]\n"
                        "szBindAddress = 0.0.0.0\n"
                        "szHost = 127.0.0.1\n"
                        "szServiceHost = 127.0.0.1\n"
                        "szUserID = e2e-alice\n"
                        "szUserPWD = Alice-Secret\n"
                        "nUserType = 1\n"
                        "bStartMiniHttp = 1\n"
                        "httproot = " + s.httproot + "\n"
                        "runas = \n"
                        "szWeblang = en\n"
                        "\n"
                        "[log]\n"
                        "file = " + clientLog + "\n"
                        "level = 1\n";
    EXPECT_EQ(ReadFileText(config), saved);
    EXPECT_EQ(FileMode(config), 0600);

    StatusPage login;
    ASSERT_TRUE(WaitStatus("online / okDomainsRegistered", kStartMs, &login));
    EXPECT_EQ(login.keys, (std::vector<std::string>{"Passport", "Service type", "Status", "Server address",
                                                    "Startup time", "No-reconnect time", "Last keepalive",
                                                    "Client IP", "Client Version"}));
    EXPECT_EQ(login.Value(0), "e2e-alice");
    EXPECT_EQ(login.Value(1), "Quillmoor professional");
    EXPECT_EQ(login.Color(), "#00FF00");
    EXPECT_EQ(login.Value(3), "127.0.0.1");
    long now = long(time(nullptr));
    long startup = PageTime(login.Value(4));
    EXPECT_GE(startup, started - 1);
    EXPECT_LE(startup, now);
    long loginTime = PageTime(login.Value(6));   // the login counts as the first sign of life
    EXPECT_GE(loginTime, startup);
    EXPECT_LE(loginTime, now);
    EXPECT_EQ(login.Value(7), "127.0.0.1");   // as the web service saw it
    EXPECT_EQ(login.Value(8), "for linux v1.0.1");
    EXPECT_EQ(login.domains, (std::vector<std::string>{"<a href=\"http://home.alice.example\">home.alice.example</a>",
                                                       "<a href=\"http://nas.alice.example\">nas.alice.example</a>"}));

    // Service level 1: the first keepalive about 31 s after the login, answered.
    ASSERT_TRUE(WaitClient("Keepalive response received, client ip: 127.0.0.1\n", kRetryMs));
    EXPECT_TRUE(WaitSim("keepalive chat=1 id=100 op=10 -> 11\n", kStartMs));   // logged after the reply
    StatusPage alive;
    ASSERT_TRUE(WaitStatus("online / okKeepAliveRecved", kStartMs, &alive));
    EXPECT_GT(PageTime(alive.Value(6)), loginTime);
    EXPECT_GE(atoi(alive.Value(5).c_str()), 30);   // seconds since the login
    EXPECT_EQ(CountClient("ExecuteUpdate Connecting"), 1);

    // The language link: the page itself, then the report in Chinese, and the choice is saved.
    std::string header;
    EXPECT_EQ(HttpGet("/index.html?lang=cn", &header), ReadFileText(SourcePath("webadmin/index.html")));
    EXPECT_EQ(header.compare(0, 16, "HTTP/1.1 200 OK\n"), 0) << header;
    StatusPage cn = Status();
    ASSERT_TRUE(cn.ok) << cn.body;
    EXPECT_EQ(cn.keys[0], Gbk("护照名"));
    EXPECT_EQ(cn.keys[7], Gbk("客户端IP"));
    EXPECT_EQ(cn.Value(0), "e2e-alice");
    EXPECT_EQ(cn.Value(1), Gbk("Quillmoor专业用户"));
    EXPECT_EQ(cn.State(), Gbk("在线 / 收到心跳包"));
    EXPECT_EQ(cn.Value(7), "127.0.0.1");
    EXPECT_EQ(cn.titles[8], "<a href=\"/index.html?lang=en\">English</a>");
    EXPECT_EQ(cn.domains, alive.domains);
    std::string savedCn = saved;
    savedCn.replace(savedCn.find("szWeblang = en"), 14, "szWeblang = cn");
    EXPECT_EQ(ReadFileText(config), savedCn);
    EXPECT_EQ(FileMode(config), 0600);

    HttpGet("/?lang=en");
    StatusPage en = Status();
    EXPECT_EQ(en.keys, alive.keys);
    EXPECT_EQ(en.State(), "online / okKeepAliveRecved");
    EXPECT_EQ(ReadFileText(config), saved);

    // The password shows nowhere but in the configuration file.
    for (const std::string& file : {clientOut, clientErr, clientLog})
        EXPECT_EQ(ReadFileText(file).find(alice.password), std::string::npos) << file;
}
}
