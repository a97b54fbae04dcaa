/*
 * Starts the build's binaries for tests and watches them: fork, point the child's descriptors at
 * files or a pseudo-terminal, then execv. Every wait polls in short sleeps against a RealClock
 * deadline. ChildProcess holds the pid until Running reaps it and stores the decoded status in
 * m_status, so Wait, Signal and the destructor all rely on that single reaping point. Text read
 * from a pty master accumulates in m_ptyText.
 */
#include "support/process.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "clock.h"
#include "support/testutil.h"

std::string BuildBinary(const std::string& name)
{
    return std::string(QM_BUILD_DIR) + "/" + name;
}

std::string SourcePath(const std::string& relative)
{
    return std::string(QM_SOURCE_DIR) + "/" + relative;
}

static bool WriteSmallFile(const char* path, const std::string& text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

bool EnterPrivateNetwork(std::string* why)
{
    // With enough privilege a network namespace is made directly; otherwise a user namespace is
    // created along with it, and inside it this process can configure the new network.
    if (unshare(CLONE_NEWNET) != 0)
    {
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        {
            if (why)
                *why = std::string("unshare: ") + strerror(errno);
            return false;
        }
        // An unprivileged process must deny setgroups before it writes gid_map; each map makes the
        // caller's id 0 inside, one id wide, as in "0 1000 1".
        WriteSmallFile("/proc/self/setgroups", "deny");
        WriteSmallFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        WriteSmallFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    // The loopback of a new namespace starts down, so its flags are read, IFF_UP is added and they
    // are written back, letting servers bind 127.0.0.1.
    memcpy(ifr.ifr_name, "lo", 3);
    bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    if (fd >= 0)
        close(fd);
    if (!up && why)
        *why = std::string("cannot bring lo up: ") + strerror(errno);
    return up;
}

static int DecodeStatus(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

// In a forked child: runs argv, or ends with 127 when it cannot.
[[noreturn]] static void ExecOrExit(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv takes args[0] as a path and does not search PATH, so argv must start with a path such
    // as BuildBinary's.
    execv(args[0], args.data());
    _exit(127);
}

// In a forked child: descriptor fd appends to path; without a path it goes to /dev/null, or
// stays on the pseudo-terminal when there is one.
static void AppendOutputTo(int fd, const std::string& path, bool onPty)
{
    // After forkpty the terminal is already the child's standard output and error, so an empty
    // path leaves output there.
    if (path.empty() && onPty)
        return;
    int f = path.empty() ? open("/dev/null", O_WRONLY) : open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(f, fd);
}

RunResult RunCapture(const std::vector<std::string>& argv, const std::string& input, int timeoutMs,
                     const std::string& cwd)
{
    TempDir dir;
    std::string in = dir.Write("stdin", input);
    std::string out = dir.File("stdout"), err = dir.File("stderr");
    RunResult r;
    pid_t pid = fork();
    if (pid == 0)
    {
        int i = open(in.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(i, 0);
        dup2(o, 1);
        dup2(e, 2);
        setsid();
        // Exit code 126 means a bad working directory and 127 a failed exec, which tells the two
        // failures apart.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        ExecOrExit(argv);
    }
    int64_t deadline = RealClock().NowMillis() + timeoutMs;
    int st = 0;
    for (;;)
    {
        pid_t w = waitpid(pid, &st, WNOHANG);
        if (w == pid)
        {
            r.status = DecodeStatus(st);
            break;
        }
        // Past the deadline the child is killed and reaped, so no zombie is left, and the status
        // is -1.
        if (RealClock().NowMillis() > deadline)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            r.status = -1;
            break;
        }
        usleep(5000);
    }
    // Files rather than pipes collect the output, so a child that writes a lot never blocks while
    // this loop only waits.
    r.out = ReadFileText(out);
    r.err = ReadFileText(err);
    return r;
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0 && Running())
    {
        kill(m_pid, SIGKILL);
        int st;
        waitpid(m_pid, &st, 0);
    }
    if (m_ptyMaster >= 0)
        close(m_ptyMaster);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& outFile,
                         const std::string& errFile, bool usePty, const std::string& cwd)
{
    int master = -1;
    pid_t pid = usePty ? forkpty(&master, nullptr, nullptr, nullptr) : fork();
    if (pid < 0)
        return false;
    if (pid == 0)
    {
        if (!usePty)
        {
            setsid();
            int i = open("/dev/null", O_RDONLY);
            dup2(i, 0);
        }
        AppendOutputTo(1, outFile, usePty);
        AppendOutputTo(2, errFile, usePty);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        ExecOrExit(argv);
    }
    m_pid = pid;
    m_ptyMaster = master;
    return true;
}

bool ChildProcess::Running()
{
    if (m_pid <= 0)
        return false;
    int st;
    // Reaps at most once: afterwards m_pid is -1, so later calls return false and m_status keeps
    // the status. A waitpid error also returns false but records no status.
    pid_t w = waitpid(m_pid, &st, WNOHANG);
    if (w == m_pid)
    {
        m_status = DecodeStatus(st);
        m_pid = -1;
        return false;
    }
    return w == 0;
}

void ChildProcess::Signal(int sig)
{
    if (m_pid > 0)
        kill(m_pid, sig);
}

int ChildProcess::Wait(int timeoutMs)
{
    int64_t deadline = RealClock().NowMillis() + timeoutMs;
    while (Running())
    {
        if (RealClock().NowMillis() > deadline)
            return -1;
        if (m_ptyMaster >= 0)
            PtyOutput(0);   // keep draining so the child never blocks on a full terminal
        usleep(5000);
    }
    return m_status;
}

std::string ChildProcess::PtyOutput(int waitMs)
{
    if (m_ptyMaster < 0)
        return m_ptyText;
    // Only the first poll waits waitMs; once data arrives waitMs becomes 0, so the loop drains
    // what is ready and returns.
    pollfd p{m_ptyMaster, POLLIN, 0};
    while (poll(&p, 1, waitMs) > 0)
    {
        char buf[1024];
        ssize_t n = read(m_ptyMaster, buf, sizeof(buf));
        if (n <= 0)
            break;
        m_ptyText.append(buf, size_t(n));
        waitMs = 0;
    }
    return m_ptyText;
}

bool ChildProcess::WaitPty(const std::string& needle, int timeoutMs)
{
    int64_t deadline = RealClock().NowMillis() + timeoutMs;
    // Each round waits up to 20 ms for output, then searches all text collected so far, including
    // text from earlier rounds.
    while (PtyOutput(20).find(needle) == std::string::npos)
        if (RealClock().NowMillis() > deadline)
            return false;
    return true;
}

void ChildProcess::Type(const std::string& text)
{
    if (m_ptyMaster >= 0 && write(m_ptyMaster, text.data(), text.size()) < 0)
    {
    }
}

bool ChildProcess::PtyEchoOff()
{
    termios t{};
    if (m_ptyMaster < 0 || tcgetattr(m_ptyMaster, &t) != 0)
        return false;
    return (t.c_lflag & ECHO) == 0;
}

bool WaitForFileText(const std::string& path, const std::string& needle, int timeoutMs)
{
    int64_t deadline = RealClock().NowMillis() + timeoutMs;
    for (;;)
    {
        if (ReadFileText(path).find(needle) != std::string::npos)
            return true;
        if (RealClock().NowMillis() > deadline)
            return false;
        usleep(20000);
    }
}

int CountInFile(const std::string& path, const std::string& needle)
{
    std::string text = ReadFileText(path);
    int n = 0;
    // Matches do not overlap: the search resumes after each match, so "aa" in "aaaa" counts 2.
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
        ++n;
    return n;
}
