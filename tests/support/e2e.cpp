/*
 * Support for end-to-end tests that run the client binary against a simulated update server inside
 * private namespaces. E2ETest writes the simulator's accounts file and the client's configuration
 * into a temporary directory, starts both as processes, and waits on their log files or on the
 * client's /report page. ParseStatusPage splits that page into its four JavaScript arrays. Control
 * changes the running simulator through the file given with --control. TearDown reports unexpected
 * exits, prints the logs on failure and kills the daemonized client.
 */
#include "support/e2e.h"

#include <dirent.h>
#include <iconv.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>

#include "clock.h"
#include "support/statusserver.h"

namespace
{
// Keeps the last max bytes of a log behind a leading "...", so a failure message stays readable.
std::string Tail(const std::string& text, size_t max = 6000)
{
    return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

// Reads the quoted strings of "var NAME = Array(...)"; a string never holds its own quote
// (the report escapes it).
std::vector<std::string> ArrayOf(const std::string& body, const std::string& name, bool* ok)
{
    // ok is only ever cleared, never set, so one flag collects failures across several calls; an
    // absent statement, an unclosed string or a list not ending in ')' clears it.
    std::vector<std::string> out;
    std::string head = "var " + name + " = Array(";
    size_t at = body.find(head);
    if (at == std::string::npos)
    {
        *ok = false;
        return out;
    }
    at += head.size();
    // Parsing stops at the first byte that opens no string, so "Array()" yields an empty list and
    // still counts as closed.
    while (at < body.size() && (body[at] == '"' || body[at] == '\''))
    {
        char quote = body[at];
        size_t end = body.find(quote, at + 1);
        if (end == std::string::npos)
        {
            *ok = false;
            return out;
        }
        out.push_back(body.substr(at + 1, end - at - 1));
        at = end + 1;
        if (at < body.size() && body[at] == ',')
            ++at;
    }
    if (at >= body.size() || body[at] != ')')
        *ok = false;
    return out;
}

// Writes one [account NAME] section per account with its password, its user type and one line per
// domain, each section ending with a blank line.
std::string AccountsText(const std::vector<SimAccount>& accounts)
{
    std::string text;
    for (const auto& a : accounts)
    {
        text += "[account " + a.name + "]\npassword = " + a.password + "\nusertype = " + std::to_string(a.usertype) +
                "\n";
        for (const auto& d : a.domains)
            text += "domain = " + d + "\n";
        text += "\n";
    }
    return text;
}
}

// The status is the third value, for example <font color=#00FF00>online /
// okKeepAliveRecved</font>; this returns the text between the first '>' and the last </font>, here
// "online / okKeepAliveRecved", or an empty string when the markup is missing.
std::string StatusPage::State() const
{
    std::string cell = Value(2);
    size_t open = cell.find('>');
    size_t close = cell.rfind("</font>");
    if (open == std::string::npos || close == std::string::npos || close < open)
        return "";
    return cell.substr(open + 1, close - open - 1);
}

// For the same cell this returns #00FF00, the text between "<font color=" and the first '>'; a
// cell that does not start with that prefix gives an empty string.
std::string StatusPage::Color() const
{
    std::string cell = Value(2);
    const std::string key = "<font color=";
    if (cell.compare(0, key.size(), key) != 0)
        return "";
    return cell.substr(key.size(), cell.find('>') - key.size());
}

// ok needs all four statements found and exactly nine keys, values and titles; the domain count is
// not checked because it depends on the account.
StatusPage ParseStatusPage(const std::string& body)
{
    StatusPage page;
    page.body = body;
    bool ok = true;
    page.keys = ArrayOf(body, "arrInfoKey", &ok);
    page.values = ArrayOf(body, "arrInfoVal", &ok);
    page.titles = ArrayOf(body, "arrTitle", &ok);
    page.domains = ArrayOf(body, "arrDomains", &ok);
    page.ok = ok && page.keys.size() == 9 && page.values.size() == 9 && page.titles.size() == 9;
    return page;
}

// Any error, including a missing converter, returns an empty string; the input is copied because
// iconv takes a non-const pointer.
std::string Gbk(const std::string& utf8)
{
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == iconv_t(-1))
        return "";
    std::string in = utf8;
    std::string out(in.size() * 2 + 4, '\0');
    char* src = &in[0];
    char* dst = &out[0];
    size_t srcLeft = in.size(), dstLeft = out.size();
    size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    iconv_close(cd);
    if (rc == size_t(-1))
        return "";
    out.resize(out.size() - dstLeft);
    return out;
}

// Reads the report's YYYY/MM/DD HH:MM:SS text back into epoch seconds in the local zone; a
// mismatch or trailing characters give -1, and tm_isdst -1 lets mktime decide daylight saving.
long PageTime(const std::string& text)
{
    struct tm tmv;
    memset(&tmv, 0, sizeof(tmv));
    const char* end = strptime(text.c_str(), "%Y/%m/%d %H:%M:%S", &tmv);
    if (end == nullptr || *end != '\0')
        return -1;
    tmv.tm_isdst = -1;
    return long(mktime(&tmv));
}

bool EnterPrivateMounts(std::string* why)
{
    // A new mount namespace needs CAP_SYS_ADMIN; the reason for any failure is handed back through
    // why.
    if (unshare(CLONE_NEWNS) != 0)
    {
        *why = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
        return false;
    }
    // Nothing mounted here may reach the machine's own mount table.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    {
        *why = std::string("private /: ") + strerror(errno);
        return false;
    }
    return true;
}

ScopedMount::~ScopedMount()
{
    // Unmounting newest first removes nested mounts before the ones beneath them; MNT_DETACH
    // detaches a target even while files under it are open.
    for (auto it = m_targets.rbegin(); it != m_targets.rend(); ++it)
        umount2(it->c_str(), MNT_DETACH);
}

bool ScopedMount::Mount(const std::string& source, const std::string& target, bool readOnly)
{
    // An empty source mounts a fresh tmpfs; otherwise source is bind-mounted onto target.
    int rc = source.empty() ? mount("tmpfs", target.c_str(), "tmpfs", 0, "mode=0755")
                            : mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
    if (rc != 0)
        return false;
    // The target is recorded before the remount, so the destructor undoes the mount even if making
    // it read-only fails; readOnly has no effect on a tmpfs.
    m_targets.push_back(target);
    // A bind mount starts with the flags of the mount it comes from; only a remount sets them.
    return source.empty() ||
           mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | (readOnly ? MS_RDONLY : 0), nullptr) == 0;
}

std::vector<pid_t> ProcessesWith(const std::string& arg)
{
    std::vector<pid_t> found;
    DIR* d = opendir("/proc");
    // /proc entries with non-numeric names give 0 from atoi and are skipped, as is this process
    // itself.
    while (dirent* e = d ? readdir(d) : nullptr)
    {
        pid_t pid = pid_t(atoi(e->d_name));
        if (pid <= 0 || pid == getpid())
            continue;
        std::string cmd = ReadFileText("/proc/" + std::to_string(pid) + "/cmdline");
        // cmdline separates arguments with NUL bytes, so searching for arg followed by NUL matches
        // any argument equal to arg or ending with it.
        if (cmd.find(arg + '\0') != std::string::npos)
            found.push_back(pid);
    }
    if (d)
        closedir(d);
    return found;
}

void E2ETest::SetUp()
{
    // Root is recorded before anything else runs; without a private network namespace the whole
    // test is skipped.
    startedAsRoot = geteuid() == 0;
    std::string why;
    if (!EnterPrivateNetwork(&why))
        GTEST_SKIP() << "no private network namespace: " << why;
    ASSERT_FALSE(dir.Path().empty());
}

void E2ETest::TearDown()
{
    // Neither program ends by itself: an exit here is a crash (or a sanitizer's report).
    if (clientStarted && !client.Running())
        ADD_FAILURE() << "qmlinux ended on its own";
    if (simStarted && !sim.Running())
        ADD_FAILURE() << "qmsim ended on its own";
    if (HasFailure())
        std::cerr << Diagnostics();
    // A daemon is no child of ours: find it by its configuration file.
    for (pid_t pid : ProcessesWith(config))
        kill(pid, SIGKILL);
}

void E2ETest::StartSim(const std::vector<SimAccount>& accounts, const std::vector<std::string>& extra)
{
    std::string file = dir.Write("accounts.conf", AccountsText(accounts));
    std::vector<std::string> argv = {BuildBinary("qmsim"), "--accounts", file,   "--web", "127.0.0.1:80",
                                     "--update",           "127.0.0.1:6060", "--control", control,
                                     "--log",              simLog};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Counting earlier ready lines first makes a restarted simulator wait for its own new line,
    // not one left in the same log by a previous run.
    int readyBefore = CountSim("ready ");
    ASSERT_TRUE(sim.Start(argv, "", dir.File("qmsim.err")));
    simStarted = true;
    ASSERT_TRUE(WaitSim("ready ", kStartMs, readyBefore + 1)) << ReadFileText(dir.File("qmsim.err"));
}

void E2ETest::StopSim()
{
    // Clearing simStarted first keeps TearDown from treating this intended exit as a crash;
    // SIGTERM must end the simulator with status 0.
    simStarted = false;
    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(10000), 0) << ReadFileText(dir.File("qmsim.err"));
}

void E2ETest::Control(const std::string& words)
{
    // The words go to a side file that is then renamed over the control path, so the simulator
    // never reads a half-written file.
    dir.Write("control.new", words);
    ASSERT_EQ(rename(dir.File("control.new").c_str(), control.c_str()), 0);
}

std::string E2ETest::WriteConfig(const ClientSettings& s)
{
    // The log file defaults to clientLog, which Diagnostics prints; the file is made readable by
    // its owner only because it holds the password.
    std::string text = "[settings]\n"
                       "szHost = " + s.host + "\n"
                       "szServiceHost = " + s.serviceHost + "\n"
                       "szUserID = " + s.user + "\n"
                       "szUserPWD = " + s.password + "\n"
                       "szBindAddress = 0.0.0.0\n"
                       "nUserType = " + std::to_string(s.userType) + "\n"
                       "bStartMiniHttp = 1\n"
                       "httproot = " + s.httproot + "\n"
                       "runas = " + s.runas + "\n"
                       "szWeblang = " + s.weblang + "\n"
                       "\n[log]\n"
                       "file = " + (s.logFile.empty() ? clientLog : s.logFile) + "\n"
                       "level = 1\n";
    std::ofstream(config, std::ios::binary | std::ios::trunc) << text;
    chmod(config.c_str(), 0600);
    return config;
}

void E2ETest::StartClient(const std::vector<std::string>& extra)
{
    std::vector<std::string> argv = {BuildBinary("qmlinux")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Extra arguments come before --config, which ends the command line.
    argv.insert(argv.end(), {"--config", config});
    ASSERT_TRUE(client.Start(argv, clientOut, clientErr));
    clientStarted = true;
}

void E2ETest::StopClient()
{
    // The client is killed outright, and its exit status is not checked.
    clientStarted = false;
    client.Signal(SIGKILL);
    client.Wait(10000);
}

bool E2ETest::WaitFile(const std::string& path, const std::string& text, int timeoutMs, int count)
{
    // Deadlines use the real clock, so a fake clock cannot stall these waits; the file is polled
    // every 50 ms until it holds count copies of text.
    int64_t deadline = RealClock().NowMillis() + timeoutMs;
    while (CountInFile(path, text) < count)
    {
        if (RealClock().NowMillis() > deadline)
            return false;
        usleep(50000);
    }
    return true;
}

bool E2ETest::WaitClient(const std::string& text, int timeoutMs, int count)
{
    return WaitFile(clientErr, text, timeoutMs, count);
}

bool E2ETest::WaitSim(const std::string& text, int timeoutMs, int count)
{
    return WaitFile(simLog, text, timeoutMs, count);
}

std::string E2ETest::HttpGet(const std::string& target, std::string* header)
{
    HttpReply reply = Fetch(6160, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:6160\r\n\r\n");
    // Only the body is returned; the header is copied out when the caller asks for it.
    if (header)
        *header = reply.header;
    return reply.body;
}

StatusPage E2ETest::Status()
{
    return ParseStatusPage(HttpGet("/report"));
}

bool E2ETest::WaitStatus(const std::string& state, int timeoutMs, StatusPage* page,
                         const std::function<bool(const StatusPage&)>& also)
{
    // Polls the report every 200 ms until it parses, shows state and passes also when given. On
    // timeout the last page is handed back and a failure is added with its body, so the caller
    // need not report it again.
    int64_t deadline = RealClock().NowMillis() + timeoutMs;
    StatusPage last;
    for (;;)
    {
        last = Status();
        if (last.ok && last.State() == state && (!also || also(last)))
            break;
        if (RealClock().NowMillis() > deadline)
        {
            if (page)
                *page = last;
            ADD_FAILURE() << "status never read \"" << state << "\"; last report: " << last.body;
            return false;
        }
        usleep(200000);
    }
    if (page)
        *page = last;
    return true;
}

std::string E2ETest::Diagnostics()
{
    // Each log is cut to its last 6000 bytes.
    return "--- qmlinux stdout ---\n" + Tail(ReadFileText(clientOut)) + "\n--- qmlinux stderr ---\n" +
           Tail(ReadFileText(clientErr)) + "\n--- qmlinux log file ---\n" + Tail(ReadFileText(clientLog)) +
           "\n--- qmsim log ---\n" + Tail(ReadFileText(simLog)) + "\n--- qmsim stderr ---\n" +
           Tail(ReadFileText(dir.File("qmsim.err"))) + "\n";
}
