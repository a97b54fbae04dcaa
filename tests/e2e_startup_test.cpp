// How the client is started, with the real binaries: as a daemon that switches to a service
// account, for the first time without any configuration (the dialogue on a terminal), again
// right after it was killed while a browser still held a connection to its status page, and
// confined the way its systemd unit confines it.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "qmconst.h"
#include "support/e2e.h"

namespace
{
const char kLoggedIn[] = "ExecuteUpdate OK, BeginKeepAlive!\n";
const char kTestAccount[] = "qmtest";

class E2EStartup : public E2ETest
{
};

std::string StatusField(pid_t pid, const std::string& field)
{
    std::istringstream in(ReadFileText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0)
            return line.substr(field.size() + 1);
    return "";
}

// The test account the daemon switches to, created when the machine has none.
bool TestAccount(uid_t* uid, gid_t* gid, std::string* why)
{
    struct passwd* pw = getpwnam(kTestAccount);
    if (pw == nullptr)
    {
        RunResult r = RunCapture({"/usr/sbin/useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent",
                                  "--shell", "/usr/sbin/nologin", kTestAccount});
        pw = getpwnam(kTestAccount);
        if (pw == nullptr)
        {
            *why = "no account " + std::string(kTestAccount) + " and useradd failed: " + r.err;
            return false;
        }
    }
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}

TEST_F(E2EStartup, DaemonDetachesRunsAsTheServiceAccountLogsToItsFileAndServesThePage)
{
    if (!startedAsRoot)
        GTEST_SKIP() << "switching to another account needs root";
    uid_t uid;
    gid_t gid;
    std::string why;
    if (!TestAccount(&uid, &gid, &why))
        GTEST_SKIP() << why;

    // The daemon opens its log, rewrites its configuration and reads its site as that account;
    // the source tree may be closed to it, so it gets a copy of the site.
    ASSERT_EQ(chown(dir.Path().c_str(), uid, gid), 0);
    ASSERT_EQ(mkdir(dir.File("webadmin").c_str(), 0755), 0);
    std::string page = ReadFileText(SourcePath("webadmin/index.html"));
    dir.Write("webadmin/index.html", page, 0644);
    const SimAccount carol{"e2e-carol", "Carol-Secret", 1, {"carol.example"}};
    StartSim({carol});
    ClientSettings s;
    s.user = carol.name;
    s.password = carol.password;
    s.host = QM_DEFAULT_UPDATE_HOST;
    s.runas = kTestAccount;
    s.httproot = dir.File("webadmin");
    WriteConfig(s);
    ASSERT_EQ(chown(config.c_str(), uid, gid), 0);

    RunResult r = RunCapture({BuildBinary("qmlinux"), "-d", "--config", config});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Qmlinux now run as user qmtest!\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nqmlinux started as daemon!\n"), std::string::npos) << r.out;

    // Everything it says from now on goes to its log file, also the login.
    ASSERT_TRUE(WaitFile(clientLog, kLoggedIn, kStartMs)) << ReadFileText(clientLog);
    std::string log = ReadFileText(clientLog);
    EXPECT_NE(log.find("| qmlinux started with e2e-carol/******.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("| Init 127.0.0.1 with user e2e-carol/******\n"), std::string::npos) << log;
    struct stat st;
    ASSERT_EQ(stat(clientLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);

    std::vector<pid_t> daemons = ProcessesWith(config);
    ASSERT_EQ(daemons.size(), 1u);
    pid_t pid = daemons[0];
    std::string ids = "\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                      std::to_string(uid);
    EXPECT_EQ(StatusField(pid, "Uid"), ids);
    EXPECT_NE(atoi(StatusField(pid, "PPid").c_str()), getpid());   // detached from the starter
    std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
    int ppid = 0, pgrp = 0, session = 0, tty = -1;
    char state = 0;
    ASSERT_EQ(sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %d %d %d %d", &state, &ppid, &pgrp, &session, &tty), 5);
    EXPECT_NE(session, getsid(0));
    EXPECT_EQ(tty, 0);

    StatusPage report;
    ASSERT_TRUE(WaitStatus("online / okDomainsRegistered", kStartMs, &report));
    EXPECT_EQ(report.Value(0), "e2e-carol");
    EXPECT_EQ(HttpGet("/index.html"), page);

    // The learnt server is saved by the daemon itself: the file stays the account's, owner-only.
    EXPECT_NE(ReadFileText(config).find("\nszHost = 127.0.0.1\n"), std::string::npos) << ReadFileText(config);
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(E2EStartup, FirstRunAsksOnTheTerminalSavesAndTheNextStartReadsItBack)
{
    // Without a configuration the client logs to /var/log/qmlinux.log: a private one here.
    std::string why;
    if (!EnterPrivateMounts(&why))
        GTEST_SKIP() << "no private mount namespace: " << why;
    ScopedMount mounts;
    ASSERT_TRUE(mounts.Mount("", "/var/log")) << strerror(errno);
    const SimAccount dave{"e2e-dave", "Dave-Secret", 1, {"dave.example", "www.dave.example"}};
    StartSim({dave});

    ChildProcess first;
    ASSERT_TRUE(first.Start({BuildBinary("qmlinux"), "--config", config}, "", "", true));
    ASSERT_TRUE(first.WaitPty("No user configuration found, entering interactive mode automatically!", kStartMs))
        << first.PtyOutput();
    ASSERT_TRUE(first.WaitPty("Please input service address(press ENTER use " QM_BUILTIN_SERVICE_HOST "): ", kStartMs))
        << first.PtyOutput();
    first.Type("127.0.0.1\n");
    ASSERT_TRUE(first.WaitPty("Please input server address(press ENTER use " QM_DEFAULT_UPDATE_HOST "): ", kStartMs))
        << first.PtyOutput();
    first.Type("\n");   // the web service names the server
    ASSERT_TRUE(first.WaitPty("Please input username(press ENTER use ): ", kStartMs)) << first.PtyOutput();
    first.Type(dave.name + "\n");
    ASSERT_TRUE(first.WaitPty("Please input password: ", kStartMs)) << first.PtyOutput();
    for (int i = 0; i < 500 && !first.PtyEchoOff(); ++i)
        usleep(10000);
    ASSERT_TRUE(first.PtyEchoOff());
    first.Type(dave.password + "\n");
    ASSERT_TRUE(first.WaitPty("Save to configuration file (" + config + ")?(yes/no): ", kStartMs))
        << first.PtyOutput();
    first.Type("yes\n");

    // It goes on with what it was told, and the file holds it, owner-only.
    StatusPage page;
    ASSERT_TRUE(WaitStatus("online / okDomainsRegistered", kStartMs, &page)) << first.PtyOutput();
    EXPECT_EQ(page.Value(0), dave.name);
    EXPECT_EQ(first.PtyOutput().find(dave.password), std::string::npos) << "the password was echoed";
    std::string saved = ReadFileText(config);
    for (const char* line : {"szServiceHost = 127.0.0.1\n", "szUserID = e2e-dave\n",
                                    "szUserPWD = Dave-Secret\n", "bStartMiniHttp = 1\n", "file = /var/log/qmlinux.log\n"})
        EXPECT_NE(saved.find("\n" + std::string(line)), std::string::npos) << line << saved;
    EXPECT_EQ(FileMode(config), 0600);
    EXPECT_NE(ReadFileText("/var/log/qmlinux.log").find("| qmlinux started with e2e-dave/******.\n"),
              std::string::npos);
    first.Signal(SIGKILL);
    EXPECT_EQ(first.Wait(10000), 128 + SIGKILL);

    // The second start, without a terminal, asks for nothing.
    StartClient();
    ASSERT_TRUE(WaitClient(kLoggedIn, kStartMs));
    ASSERT_TRUE(WaitStatus("online / okDomainsRegistered", kStartMs, &page));
    EXPECT_EQ(page.Value(0), dave.name);
    EXPECT_EQ(page.domains.size(), 2u);
    EXPECT_EQ(ReadFileText(clientOut).find("Interactive startup"), std::string::npos) << ReadFileText(clientOut);
    EXPECT_EQ(CountSim("login e2e-dave ok chat=2 start=100\n"), 1);
}

TEST_F(E2EStartup, RestartRightAfterAKillWhileABrowserWasConnected)
{
    const SimAccount erin{"e2e-erin", "Erin-Secret", 1, {"erin.example"}};
    StartSim({erin});
    ClientSettings s;
    s.user = erin.name;
    s.password = erin.password;
    WriteConfig(s);
    StartClient();
    ASSERT_TRUE(WaitStatus("online / okDomainsRegistered", kStartMs));

    // A browser holds a connection to the page when the client is killed (a service restart):
    // the new process must still get the status port at once.
    int browser = ConnectLoopback(6160);
    ASSERT_GE(browser, 0);
    ASSERT_TRUE(SendAll(browser, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:6160\r\n\r\n"));
    ASSERT_FALSE(RecvUntil(browser, "\n\n", 5000).empty());
    StopClient();
    RecvUntilClose(browser, 5000);
    close(browser);

    StartClient();
    ASSERT_TRUE(WaitClient(kLoggedIn, kStartMs, 2)) << ReadFileText(clientLog);
    EXPECT_EQ(ReadFileText(clientErr).find("qmStart failed!"), std::string::npos);
    ASSERT_TRUE(WaitStatus("online / okDomainsRegistered", kStartMs));
}

TEST_F(E2EStartup, ConfinedLikeTheServiceUnitItStillSavesItsConfiguration)
{
    // The systemd unit leaves the file system read-only but for the configuration file itself
    // (ProtectSystem=strict, ReadWritePaths=/etc/qmlinux.conf): no new file can be made beside it.
    std::string why;
    if (!EnterPrivateMounts(&why))
        GTEST_SKIP() << "no private mount namespace: " << why;
    std::string etc = dir.File("etc");
    ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
    config = etc + "/qmlinux.conf";
    const SimAccount frank{"e2e-frank", "Frank-Secret", 1, {"frank.example"}};
    StartSim({frank});
    ClientSettings s;
    s.user = frank.name;
    s.password = frank.password;
    s.host = QM_DEFAULT_UPDATE_HOST;
    s.userType = 0;
    WriteConfig(s);
    ScopedMount mounts;
    ASSERT_TRUE(mounts.Mount(etc, etc, true)) << strerror(errno);
    ASSERT_TRUE(mounts.Mount(config, config)) << strerror(errno);
    ASSERT_NE(mkdir((etc + "/probe").c_str(), 0700), 0);
    ASSERT_EQ(errno, EROFS);

    StartClient();
    ASSERT_TRUE(WaitClient(kLoggedIn, kStartMs));
    EXPECT_EQ(CountClient("Save config failed"), 0);
    std::string saved = ReadFileText(config);
    EXPECT_NE(saved.find("\nszHost = 127.0.0.1\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\nnUserType = 1\n"), std::string::npos) << saved;
    EXPECT_EQ(FileMode(config), 0600);

    HttpGet("/?lang=cn");
    EXPECT_NE(ReadFileText(config).find("\nszWeblang = cn\n"), std::string::npos) << ReadFileText(config);
}
}
