// The program entry, run as the real binary: banner and help, options and exit statuses, the
// foreground start-up, the log's fall-back, daemon mode and the account switch. Every run gets a
// configuration in a temporary directory whose log file stays there too.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "support/process.h"
#include "support/testutil.h"

namespace
{
const char kBanner[] = "Quillmoor Linux-core 1.1, by the Quillmoor team, http://www.quillmoor.example/\n";
// Printed after the banner on -h and on every option error.
const char kHelp[] =
    "Quillmoor Linux-core Help\n"
    "\t--interact\n"
    "\t -i, run as interactive mode\n"
    "\t     program will request for necessary parameters.\n"
    "\t     this mode will automatically enabled at first running,\n"
    "\t     or your configuration file has been lost.\n"
    "\t--daemon\n"
    "\t -d, run as a daemon\n"
    "\t     program will quit after put itself to background,\n"
    "\t     and continue running even you logout,\n"
    "\t     you can use kill -9 <PID> to terminate.\n"
    "\t--config\n"
    "\t  specify a configuration file.\n"
    "\t     the default configuration file is /etc/qmlinux.conf\n"
    "\t     you can specify another one in purpose of running multiple clients.\n"
    "\t--help\n"
    "\t -h, print this screen.\n"
    "For more details, please visit http://www.quillmoor.example/\n";

std::string Binary()
{
    return BuildBinary("qmlinux");
}

std::string WriteConfig(const TempDir& dir, const std::string& settings, const std::string& log = "",
                        const std::string& name = "qm.conf")
{
    // Every configuration turns the mini web server off and logs at level 1; the log defaults to
    // qm.log in the same temporary directory.
    return dir.Write(name, "[settings]\n" + settings + "bStartMiniHttp = 0\n\n[log]\nfile = " +
                               (log.empty() ? dir.File("qm.log") : log) + "\nlevel = 1\n");
}

// The live processes whose command line holds `arg` (a path unique to one test).
std::vector<pid_t> ProcessesWith(const std::string& arg)
{
    std::vector<pid_t> found;
    DIR* d = opendir("/proc");
    // A failed opendir gives an empty list; non-numeric /proc entries give pid 0, are never read
    // and never match.
    while (dirent* e = d ? readdir(d) : nullptr)
    {
        pid_t pid = pid_t(atoi(e->d_name));
        std::string cmd = pid > 0 ? ReadFileText("/proc/" + std::to_string(pid) + "/cmdline") : "";
        // cmdline separates arguments with NUL bytes, so the appended '\0' matches arg only as a
        // whole argument, not as the prefix of a longer one.
        if (cmd.find(arg + '\0') != std::string::npos)
            found.push_back(pid);
    }
    if (d)
        closedir(d);
    return found;
}

// The daemon: once it has written its start-up line, the only one of its processes that is no
// session leader (the first child has called setsid by then, and a zombie has no command line).
pid_t FindDaemon(const std::string& arg)
{
    for (pid_t pid : ProcessesWith(arg))
    {
        std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
        // The command name in stat is in parentheses and may hold spaces or ')', so parsing starts
        // after the last ')'.
        size_t close = stat.rfind(')');
        char state = 0;
        int ppid = 0, pgrp = 0, session = 0;
        // The fields are state, parent, process group and session; zombies and session leaders are
        // passed over.
        if (close != std::string::npos &&
            sscanf(stat.c_str() + close + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) == 4 &&
            state != 'Z' && session != pid)
            return pid;
    }
    return -1;
}

// Kills, at the end of a test whatever its outcome, every process that runs with its configuration.
struct DaemonGuard
{
    std::string arg;
    ~DaemonGuard()
    {
        // Every matching process is killed, including the daemon's parent if it is still alive.
        for (pid_t pid : ProcessesWith(arg))
            kill(pid, SIGKILL);
    }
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

std::string Link(const std::string& path)
{
    char buf[4096];
    // readlink does not terminate the buffer, so the returned length builds the string; a failure
    // gives an empty string.
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf) - 1);
    return n < 0 ? "" : std::string(buf, size_t(n));
}
}

TEST(Main, HelpTextFollowsTheBanner)
{
    RunResult r = RunCapture({Binary(), "-h"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(kBanner) + kHelp);
    EXPECT_EQ(r.err, "");
}

TEST(Main, OptionErrorsShowHelpWithStatusZero)
{
    TempDir dir;
    std::string cfg = WriteConfig(dir, "szUserID = bob\n");
    const struct
    {
        std::vector<std::string> args;
        const char* diagnostic;
    } cases[] = {
        {{"--help"}, ""},
        {{"stray", "words", "-h"}, ""},
        {{"-h", "-c", cfg}, ""},
        {{"--bogus"}, "unrecognized option"},
        {{"-x"}, "invalid option"},
        {{"-c"}, "requires an argument"},
        {{"--config"}, "requires an argument"},
        {{"-c", "/tmp/" + std::string(251, 'p')}, "longer than 255 characters"},
    };
    for (const auto& c : cases)
    {
        std::vector<std::string> argv = {Binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = RunCapture(argv);
        EXPECT_EQ(r.status, 0) << c.args[0];
        EXPECT_EQ(r.out, std::string(kBanner) + kHelp) << c.args[0];
        EXPECT_NE(r.err.find(c.diagnostic), std::string::npos) << r.err;
    }
    // 255 characters still fit.
    std::string longest = "/tmp/" + std::string(250, 'p');
    RunResult r = RunCapture({Binary(), "-c", longest, "-h"});
    EXPECT_EQ(r.out, std::string(kBanner) + "Using config file: " + longest + "\n" + kHelp);
}

TEST(Main, EveryConfigOptionPrintsAndTheLastIsRead)
{
    TempDir dir;
    std::string first = WriteConfig(dir, "", "", "first.conf");   // no account
    std::string last = WriteConfig(dir, "szUserID = bob\nszUserPWD = pw\n", "", "last.conf");
    // Both modes with an account: refused before anything else happens.
    RunResult r = RunCapture({Binary(), "--config=" + first, "-i", "-c", last, "--daemon"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + "Using config file: " + first + "\nUsing config file: " + last +
                         "\n\n\ninteract and daemon options cannot be used together!\n");
    EXPECT_FALSE(FileExists(dir.File("qm.log")));
}

TEST(Main, DaemonWithoutAccountTurnsInteractive)
{
    TempDir dir;
    std::string cfg = WriteConfig(dir, "");
    // Empty input ends the interactive prompts, so the run exits with 1; only the prefix before
    // the prompts is pinned.
    RunResult r = RunCapture({Binary(), "-d", "-c", cfg});   // standard input is empty
    EXPECT_EQ(r.status, 1);
    std::string expected = std::string(kBanner) + "Using config file: " + cfg +
                           "\nNo user configuration found, Daemon un-available!\n"
                           "No user configuration found, entering interactive mode automatically!\n"
                           "\nQuillmoor Linux-core Interactive startup.\n";
    EXPECT_EQ(r.out.substr(0, expected.size()), expected);
    EXPECT_EQ(r.out.find("cannot be used together"), std::string::npos);
    EXPECT_EQ(r.out.find("started as daemon"), std::string::npos);
}

TEST(Main, ForegroundStartupLogsToFileThenStandardError)
{
    TempDir dir;
    std::string cfg = WriteConfig(dir, "szUserID = bob\nszUserPWD = topsecret\n");
    ChildProcess p;
    // Output and error go to files so they can be polled while the process keeps running.
    ASSERT_TRUE(p.Start({Binary(), "-c", cfg}, dir.File("out"), dir.File("err")));
    ASSERT_TRUE(WaitForFileText(dir.File("qm.log"), "qmlinux started with bob/******.\n", 10000))
        << ReadFileText(dir.File("err"));
    ASSERT_TRUE(WaitForFileText(dir.File("out"), " opened.\n", 10000));
    usleep(200000);
    EXPECT_TRUE(p.Running());   // the main loop never returns

    std::string log = ReadFileText(dir.File("qm.log"));
    const std::string last = "| qmlinux started with bob/******.\n";
    // The start-up line must be the last in the log, with the password masked as six asterisks.
    EXPECT_TRUE(log.size() > last.size() && log.compare(log.size() - last.size(), last.size(), last) == 0) << log;
    // What follows on standard output comes from the main loop (the web service is unreachable).
    const std::string startup =
        std::string(kBanner) + "Using config file: " + cfg + "\nLog " + dir.File("qm.log") + " opened.\n";
    EXPECT_EQ(ReadFileText(dir.File("out")).substr(0, startup.size()), startup);
    std::string all = log + ReadFileText(dir.File("out")) + ReadFileText(dir.File("err"));
    EXPECT_EQ(all.find("topsecret"), std::string::npos);
    // With the file open, the start-up line goes to the file only.
    EXPECT_EQ(ReadFileText(dir.File("err")).find("qmlinux started with"), std::string::npos);
}

TEST(Main, UnopenableLogFallsBackToStandardError)
{
    // Level 1 reports the open failure on stderr and level 0 stays silent; either way the process
    // keeps running.
    for (int level : {1, 0})
    {
        TempDir dir;
        std::string bad = dir.File("missing/qm.log");
        std::string cfg = dir.Write("qm.conf", "[settings]\nszUserID = bob\nbStartMiniHttp = 0\n[log]\nfile = " + bad +
                                                   "\nlevel = " + std::to_string(level) + "\n");
        ChildProcess p;
        ASSERT_TRUE(p.Start({Binary(), "-c", cfg}, dir.File("out"), dir.File("err")));
        // "opened" is printed even though the file could not be created; it names the path that
        // was tried.
        ASSERT_TRUE(WaitForFileText(dir.File("out"), "Log " + bad + " opened.\n", 10000));
        if (level > 0)
        {
            ASSERT_TRUE(WaitForFileText(dir.File("err"), "| qmlinux started with bob/******.\n", 10000));
            std::string err = ReadFileText(dir.File("err"));
            // 23 is the length of the date-and-time stamp, so the error must be the first line on
            // stderr.
            EXPECT_EQ(err.find("| Error open log file: " + bad + "\n"), 23u) << err;
        }
        else
        {
            // Nothing to wait for at level 0, so a fixed pause gives the process time to write
            // anything it would.
            usleep(300000);
            EXPECT_EQ(ReadFileText(dir.File("err")), "");
        }
        EXPECT_TRUE(p.Running());
    }
}

TEST(Main, DaemonDetachesFromEverything)
{
    TempDir dir;
    std::string cfg = WriteConfig(dir, "szUserID = bob\nszUserPWD = pw\n");
    // Set up before the run, so the daemon is killed however the test ends.
    DaemonGuard guard{cfg};
    RunResult r = RunCapture({Binary(), "-d", "-c", cfg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(kBanner) + "Using config file: " + cfg + "\n\nqmlinux started as daemon!\n");
    ASSERT_TRUE(WaitForFileText(dir.File("qm.log"), "qmlinux started with bob/******.\n", 10000));
    pid_t pid = FindDaemon(cfg);
    ASSERT_GT(pid, 0);

    std::string proc = "/proc/" + std::to_string(pid);
    // The daemon's working directory is / and its first three descriptors all point at /dev/null.
    EXPECT_EQ(Link(proc + "/cwd"), "/");
    for (int fd = 0; fd < 3; ++fd)
        EXPECT_EQ(Link(proc + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
    std::string stat = ReadFileText(proc + "/stat");
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0, tty = -1;
    // The fifth field after the name is the controlling terminal, 0 when there is none.
    ASSERT_EQ(sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %d %d %d %d", &state, &ppid, &pgrp, &session, &tty), 5);
    EXPECT_NE(session, pid);   // a session leader's child: it can never take a terminal again
    // The daemon stays in the group its session leader created with the session.
    EXPECT_EQ(pgrp, session);
    EXPECT_EQ(tty, 0);
    // SigIgn is a hex mask with bit n-1 for signal n, so this checks that SIGHUP is ignored.
    EXPECT_TRUE(strtoull(StatusField(pid, "SigIgn").c_str(), nullptr, 16) & (1ULL << (SIGHUP - 1)));
    // Only the log file is open besides the three /dev/null descriptors.
    int open = 0;
    DIR* d = opendir((proc + "/fd").c_str());
    while (dirent* e = d ? readdir(d) : nullptr)
        if (e->d_name[0] != '.' && atoi(e->d_name) > 2 && Link(proc + "/fd/" + e->d_name) == dir.File("qm.log"))
            ++open;
    if (d)
        closedir(d);
    EXPECT_EQ(open, 1);
}

TEST(Main, RootSwitchingToUnknownAccountStops)
{
    // Switching account needs root, so the test is skipped without it.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TempDir dir;
    std::string cfg = WriteConfig(dir, "szUserID = bob\nrunas = no_such_account_qm\n");
    // An unknown account stops the run with status 1 before the log is created.
    RunResult r = RunCapture({Binary(), "-d", "-c", cfg});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(kBanner) + "Using config file: " + cfg + "\nRun as user no_such_account_qm failed!\n");
    EXPECT_FALSE(FileExists(dir.File("qm.log")));
}

TEST(Main, RootSwitchesAccountAndDropsGroups)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TempDir dir;
    ASSERT_EQ(chown(dir.Path().c_str(), 65534, 65534), 0);   // the daemon opens its log as nobody
    std::string cfg = WriteConfig(dir, "szUserID = bob\nrunas = nobody\n");
    DaemonGuard guard{cfg};
    RunResult r = RunCapture({Binary(), "-d", "-c", cfg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(kBanner) + "Using config file: " + cfg +
                         "\nQmlinux now run as user nobody!\n\nqmlinux started as daemon!\n");
    ASSERT_TRUE(WaitForFileText(dir.File("qm.log"), "qmlinux started with bob/******.\n", 10000));
    pid_t pid = FindDaemon(cfg);
    ASSERT_GT(pid, 0);
    // Real, effective, saved and file-system IDs all become 65534.
    EXPECT_EQ(StatusField(pid, "Uid"), "\t65534\t65534\t65534\t65534");
    EXPECT_EQ(StatusField(pid, "Gid"), "\t65534\t65534\t65534\t65534");
    std::string groups = StatusField(pid, "Groups");
    // Accepts an empty group list or the single group 65534, with or without a trailing space.
    EXPECT_TRUE(groups == "\t" || groups == "\t65534 " || groups == "\t65534") << "[" << groups << "]";
}

TEST(Main, FailedSwitchWithoutRootGoesOn)
{
    std::vector<std::string> prefix;
    // As root, setpriv drops the run to 65534 with no groups first, so the switch to root fails in
    // both settings.
    if (geteuid() == 0)
        prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    TempDir dir;
    // The directory is opened to all and the config made world-readable, so an unprivileged run
    // can read the config and create its log.
    chmod(dir.Path().c_str(), 0777);
    std::string cfg = WriteConfig(dir, "szUserID = bob\nrunas = root\n");
    chmod(cfg.c_str(), 0644);
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {Binary(), "-d", "-c", cfg});
    DaemonGuard guard{cfg};
    RunResult r = RunCapture(argv);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(kBanner) + "Using config file: " + cfg +
                         "\nRun as user root failed!\n\nqmlinux started as daemon!\n");
    ASSERT_TRUE(WaitForFileText(dir.File("qm.log"), "qmlinux started with bob/******.\n", 10000));
    pid_t pid = FindDaemon(cfg);
    ASSERT_GT(pid, 0);
    // A failed switch leaves the daemon with the IDs it started with: 65534 under setpriv,
    // otherwise the test's own.
    EXPECT_EQ(StatusField(pid, "Uid"), geteuid() == 0 ? "\t65534\t65534\t65534\t65534" : StatusField(getpid(), "Uid"));
}
