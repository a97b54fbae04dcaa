/*
 * Tests the defaults of a new QMGlobal record and Writeconfig, which writes the settings as a
 * sectioned "key = value" profile that parseProfile with parseConfig reads back. The writer checks
 * cover exact text and mode 0600, chains of symlinks, replacement by rename or in-place rewrite
 * when the directory is read-only, and failures that keep the old file. They also cover the owner
 * kept under root and writes serialised against QMGlobal::StateMutex. Permission tests run in a
 * forked child that drops to an unprivileged user when the suite runs as root, since root ignores
 * file modes. The ConfigWriter fixture points the global qmglobal at a fresh record before each
 * test and clears it afterwards.
 */
#include "QMGlobal.h"

#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "profile.h"
#include "strutil.h"
#include "support/testutil.h"

namespace
{
// Used as both the user and the group id for the child and for files handed to it.
const uid_t kNobody = 65534;

// Runs fn in a child process without root's power over file permissions; its result as status.
bool RunUnprivileged(const std::function<bool()>& fn)
{
    // The child reports through its exit status: 3 when dropping privileges fails, 1 when fn
    // returns false, 0 when it returns true. _exit skips the exit handlers the child inherited
    // from the test process.
    pid_t pid = fork();
    if (pid == 0)
    {
        // Supplementary groups and the group go first, because once the user id is no longer root
        // the process may not change its groups.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            _exit(3);
        _exit(fn() ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal has no exit status, which also counts as failure.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// A directory that the unprivileged child owns.
void GiveToChild(const std::string& path)
{
    // Only root can change owners; otherwise the child keeps the test's own user and already owns
    // what the test created.
    if (geteuid() == 0)
    {
        ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    }
}

ino_t Inode(const std::string& path)
{
    struct stat st;
    // Returns 0 when stat fails.
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::vector<std::string> DirEntries(const std::string& dir)
{
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened yields an empty list; "." and ".." are dropped, so the
    // size is the number of real entries.
    while (dirent* e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    if (d)
        closedir(d);
    return names;
}

// This is the exact text Writeconfig produces for a fresh record: two sections, keys in this fixed
// order, and an empty value written as "key = " with its trailing space.
const char* kDefaultsText =
    "[settings]\n"
    "szBindAddress = 0.0.0.0\n"
    "szHost = update.quillmoor.example\n"
    "szServiceHost = ws.quillmoor.example\n"
    "szUserID = \n"
    "szUserPWD = \n"
    "nUserType = 0\n"
    "bStartMiniHttp = 1\n"
    "httproot = /usr/local/qmlinux/webadmin\n"
    "runas = \n"
    "szWeblang = en\n"
    "\n"
    "[log]\n"
    "file = /var/log/qmlinux.log\n"
    "level = 1\n";
}

TEST(QMGlobal, NewRecordHoldsDefaults)
{
    // The clock starts at 1234567890123 ms, so a new record's uptime reads 1234567890, the clock
    // value in whole seconds.
    FakeClock clock(1234567890123LL);
    ScopedClock scoped(&clock);
    std::unique_ptr<QMGlobal> g(new QMGlobal());
    EXPECT_EQ(g->cLastResult, -1);
    EXPECT_EQ(g->tmLastResponse, -1);
    EXPECT_EQ(g->lasttcptime, 0);
    EXPECT_EQ(g->ip, 0);
    EXPECT_STREQ(g->szActiveDomains[0], ".");
    EXPECT_TRUE(g->bStartMiniHttp);
    EXPECT_FALSE(g->bRunasDaemon);
    EXPECT_FALSE(g->bInteractiveStartup);
    EXPECT_FALSE(g->bTcpUpdateSuccessed);
    EXPECT_EQ(g->nPort, 6060);
    EXPECT_EQ(g->httpdPort, 6160);
    EXPECT_EQ(g->logLevel, 1);
    EXPECT_STREQ(g->szWeblang, "en");
    EXPECT_STREQ(g->szBindAddress, "0.0.0.0");
    EXPECT_STREQ(g->szUserID, "");
    EXPECT_STREQ(g->szUserPWD, "");
    EXPECT_STREQ(g->runas, "");
    EXPECT_STREQ(g->szHost, QM_DEFAULT_UPDATE_HOST);
    EXPECT_STREQ(g->szServiceHost, QM_BUILTIN_SERVICE_HOST);
    EXPECT_STRNE(QM_BUILTIN_SERVICE_HOST, QM_CONFIG_SERVICE_HOST);
    EXPECT_STREQ(g->httproot, "/usr/local/qmlinux/webadmin");
    EXPECT_STREQ(g->logFile, "/var/log/qmlinux.log");
    EXPECT_EQ(g->uptime, 1234567890L);
    EXPECT_FALSE(g->m_miscinfo.bInitialized);
    EXPECT_EQ(g->m_miscinfo.UserType, 0);
    EXPECT_STREQ(g->m_miscinfo.QMServer, "");
    EXPECT_EQ(okRetrievingMisc, 6);
    EXPECT_EQ(errorRetrying, 263);
    EXPECT_EQ(errorOccupyReconnect, 291);
    EXPECT_STREQ(szConfigFile, "/etc/qmlinux.conf");
}

class ConfigWriter : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // parseConfig fills whatever qmglobal points at, so each test points it at its own record;
        // TearDown clears it so no later test sees a freed one.
        m_g.reset(new QMGlobal());
        qmglobal = m_g.get();
    }
    void TearDown() override { qmglobal = nullptr; }

    TempDir m_dir;
    std::unique_ptr<QMGlobal> m_g;
};

TEST_F(ConfigWriter, WritesExactLinesOwnerOnly)
{
    std::string path = m_dir.File("new.conf");
    ASSERT_TRUE(m_g->Writeconfig(path.c_str()));
    EXPECT_EQ(ReadFileText(path), kDefaultsText);
    // A file that did not exist is created readable and writable by its owner only.
    EXPECT_EQ(FileMode(path), 0600);

    // An existing file loses its wider access, and the directory keeps no temporary file.
    std::string old = m_dir.Write("old.conf", "x = y\n", 0644);
    qm_copy(m_g->szUserID, "alice");
    ASSERT_TRUE(m_g->Writeconfig(old.c_str()));
    EXPECT_EQ(FileMode(old), 0600);
    EXPECT_NE(ReadFileText(old).find("\nszUserID = alice\n"), std::string::npos);
    EXPECT_EQ(DirEntries(m_dir.Path()).size(), 2u);
}

TEST_F(ConfigWriter, RoundTripThroughReader)
{
    qm_copy(m_g->szHost, "upd.example.net");
    qm_copy(m_g->szServiceHost, "ws.example.net");
    qm_copy(m_g->szUserID, "alice");
    // A '#' and an inner space must survive the round trip, so neither may be taken as a comment
    // or trimmed.
    qm_copy(m_g->szUserPWD, "p#ss word");
    qm_copy(m_g->szBindAddress, "10.1.2.3");
    m_g->nUserType = 1;
    m_g->bStartMiniHttp = false;
    qm_copy(m_g->httproot, "/srv/web");
    qm_copy(m_g->runas, "");   // empty: comes back as the reader's default
    qm_copy(m_g->szWeblang, "cn");
    qm_copy(m_g->logFile, "/tmp/x.log");
    m_g->logLevel = 3;
    std::string path = m_dir.File("rt.conf");
    ASSERT_TRUE(m_g->Writeconfig(path.c_str()));

    std::unique_ptr<QMGlobal> back(new QMGlobal());
    // The stale value shows that an empty value read from the file overwrites what the record
    // held.
    qm_copy(back->runas, "stale");
    qmglobal = back.get();
    ASSERT_TRUE(parseProfile(path.c_str(), parseConfig));
    EXPECT_STREQ(back->szHost, "upd.example.net");
    EXPECT_STREQ(back->szServiceHost, "ws.example.net");
    EXPECT_STREQ(back->szUserID, "alice");
    EXPECT_STREQ(back->szUserPWD, "p#ss word");
    EXPECT_STREQ(back->szBindAddress, "10.1.2.3");
    EXPECT_EQ(back->nUserType, 1);
    EXPECT_FALSE(back->bStartMiniHttp);
    EXPECT_STREQ(back->httproot, "/srv/web");
    EXPECT_STREQ(back->runas, "");
    EXPECT_STREQ(back->szWeblang, "cn");
    EXPECT_STREQ(back->logFile, "/tmp/x.log");
    EXPECT_EQ(back->logLevel, 3);
}

TEST_F(ConfigWriter, SymlinkIsFollowedNotReplaced)
{
    ASSERT_EQ(mkdir(m_dir.File("etc").c_str(), 0700), 0);
    std::string target = m_dir.Write("etc/real.conf", "old\n", 0600);
    std::string link = m_dir.File("link.conf");
    std::string chain = m_dir.File("chain.conf");
    ASSERT_EQ(symlink("etc/real.conf", link.c_str()), 0);   // relative to the link's directory
    ASSERT_EQ(symlink(link.c_str(), chain.c_str()), 0);

    // Writeconfig follows chain to link to etc/real.conf, and both links must still be links
    // afterwards, so it writes through them rather than renaming over them.
    ASSERT_TRUE(m_g->Writeconfig(chain.c_str()));
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(chain.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFileText(target), kDefaultsText);
    EXPECT_EQ(FileMode(target), 0600);

    // A dangling link gets its target created.
    std::string dangling = m_dir.File("dangling.conf");
    ASSERT_EQ(symlink("etc/created.conf", dangling.c_str()), 0);
    // The dangling link's missing target is created at the path the link names.
    ASSERT_TRUE(m_g->Writeconfig(dangling.c_str()));
    EXPECT_EQ(ReadFileText(m_dir.File("etc/created.conf")), kDefaultsText);

    std::string loop = m_dir.File("loop.conf");
    // A link to itself cannot be resolved, and Writeconfig reports that as failure.
    ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
    EXPECT_FALSE(m_g->Writeconfig(loop.c_str()));
}

TEST_F(ConfigWriter, ReplacesByRenameWhereTheDirectoryAllows)
{
    std::string path = m_dir.Write("qm.conf", "old\n", 0600);
    ino_t before = Inode(path);
    ASSERT_TRUE(m_g->Writeconfig(path.c_str()));
    // A new inode shows the old file was replaced by renaming a new one over it, and the listing
    // shows no temporary file left behind.
    EXPECT_NE(Inode(path), before);
    EXPECT_EQ(DirEntries(m_dir.Path()), std::vector<std::string>{"qm.conf"});

    // A path without a directory part is taken from the working directory.
    ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    // A bare name is resolved in the working directory, which then holds only rel.conf and
    // qm.conf.
    ASSERT_TRUE(m_g->Writeconfig("rel.conf"));
    EXPECT_EQ(ReadFileText(m_dir.File("rel.conf")), kDefaultsText);
    EXPECT_EQ(DirEntries(m_dir.Path()).size(), 2u);
    ASSERT_EQ(chdir("/"), 0);
}

TEST_F(ConfigWriter, ReadOnlyDirectoryRewritesInPlace)
{
    std::string dir = m_dir.File("ro");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::string path = dir + "/qm.conf";
    // Longer than the new text, so a rewrite that forgot to cut the file would show.
    ASSERT_EQ(m_dir.Write("ro/qm.conf", std::string(2000, '#') + "\n", 0644), path);
    GiveToChild(m_dir.Path());
    GiveToChild(dir);
    GiveToChild(path);
    // Mode 0500 stops the owner from creating files in dir, so no temporary file can go there;
    // root would ignore this, hence the write runs unprivileged.
    ASSERT_EQ(chmod(dir.c_str(), 0500), 0);
    ino_t before = Inode(path);

    EXPECT_TRUE(RunUnprivileged([this, &path]() { return m_g->Writeconfig(path.c_str()); }));
    EXPECT_EQ(ReadFileText(path), kDefaultsText);
    // The same inode and the exact text show the file was cut and rewritten where it stands, with
    // its mode narrowed to 0600.
    EXPECT_EQ(Inode(path), before);
    EXPECT_EQ(FileMode(path), 0600);
    EXPECT_EQ(DirEntries(dir).size(), 1u);
    // Write permission comes back so the temporary directory can be emptied afterwards.
    chmod(dir.c_str(), 0700);
}

TEST_F(ConfigWriter, FailuresReturnFalseAndKeepOldContent)
{
    GiveToChild(m_dir.Path());
    // Mode 0400: the child owns the directory and could rename over the file, yet Writeconfig must
    // still refuse a file its owner may not write.
    std::string locked = m_dir.Write("locked.conf", "keep me\n", 0400);
    GiveToChild(locked);
    EXPECT_FALSE(RunUnprivileged([this, &locked]() { return m_g->Writeconfig(locked.c_str()); }));
    EXPECT_EQ(ReadFileText(locked), "keep me\n");

    // A full disk: the write of the new file fails, the old one stays whole.
    std::string full = m_dir.Write("full.conf", "keep me too\n", 0600);
    GiveToChild(full);
    EXPECT_FALSE(RunUnprivileged([this, &full]() {
        signal(SIGXFSZ, SIG_IGN);
        // A 100-byte file size limit makes writing the longer config text fail; SIGXFSZ is ignored
        // so the write returns an error instead of ending the child.
        struct rlimit lim = {100, 100};
        setrlimit(RLIMIT_FSIZE, &lim);
        return m_g->Writeconfig(full.c_str());
    }));
    EXPECT_EQ(ReadFileText(full), "keep me too\n");
    // Only locked.conf and full.conf remain, so the failed attempt leaves no temporary file
    // behind.
    EXPECT_EQ(DirEntries(m_dir.Path()).size(), 2u);

    // A directory, a path under a missing directory, an empty path and a null pointer are all
    // refused.
    EXPECT_FALSE(m_g->Writeconfig(m_dir.Path().c_str()));   // a directory
    EXPECT_FALSE(m_g->Writeconfig(m_dir.File("no/such/dir.conf").c_str()));
    EXPECT_FALSE(m_g->Writeconfig(""));
    EXPECT_FALSE(m_g->Writeconfig(nullptr));
}

TEST_F(ConfigWriter, RootKeepsTheOwnerOfTheFile)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The file belongs to another user; a root writer that replaces it must give the new file the
    // old owner and group.
    std::string path = m_dir.Write("qm.conf", "old\n", 0600);
    ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
    ASSERT_TRUE(m_g->Writeconfig(path.c_str()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, gid_t(kNobody));
}

// Writers on two threads and a third changing the settings under the lock: every file that
// results is whole, and reads back with a user and password that belong together.
TEST_F(ConfigWriter, ConcurrentWritesNeverInterleave)
{
    std::string path = m_dir.File("qm.conf");
    std::atomic<bool> stop{false};
    // The changer sets user and password under the state lock, so a writer holding the same lock
    // always sees a matching pair such as user17 and pass17.
    std::thread changer([this, &stop]() {
        for (int i = 0; !stop; ++i)
        {
            QMStateLock lock(QMGlobal::StateMutex());
            qm_format(m_g->szUserID, "user%d", i);
            qm_format(m_g->szUserPWD, "pass%d", i);
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    // Two writers make 50 calls each to the same path, and none may fail.
    for (int t = 0; t < 2; ++t)
        writers.emplace_back([this, &path, &failures]() {
            for (int i = 0; i < 50; ++i)
                if (!m_g->Writeconfig(path.c_str()))
                    ++failures;
        });
    for (auto& w : writers)
        w.join();
    stop = true;
    changer.join();
    EXPECT_EQ(failures.load(), 0);

    std::unique_ptr<QMGlobal> back(new QMGlobal());
    qmglobal = back.get();
    ASSERT_TRUE(parseProfile(path.c_str(), parseConfig));
    std::string user = back->szUserID, pass = back->szUserPWD;
    // The user must start with "user", and the password's suffix must equal the user's, e.g.
    // user42 with pass42.
    ASSERT_EQ(user.rfind("user", 0), 0u);
    EXPECT_EQ(pass, "pass" + user.substr(4));
    // Only qm.conf is left, so no writer's temporary file survives.
    EXPECT_EQ(DirEntries(m_dir.Path()).size(), 1u);
}
