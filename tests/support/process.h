// process.h: running the real binaries from tests: a child process with its output in files
// (optionally on a pseudo-terminal), waits bounded by time, and a private network namespace
// so that end-to-end tests own ports 80, 6060 and 6160 and can run in parallel. Test code only.
#ifndef QM_TEST_PROCESS_H
#define QM_TEST_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

// Path of a binary of this build ("qmlinux", "qmsim").
std::string BuildBinary(const std::string& name);
std::string SourcePath(const std::string& relative);

// Moves this test process into a new network namespace with its loopback up (unshare -n as root,
// a user namespace first otherwise). Call before any thread is started. Returns false with a
// reason when the machine does not allow it.
bool EnterPrivateNetwork(std::string* why);

struct RunResult
{
    int status = -1;        // exit status, or 128 + signal, or -1 when it had to be killed
    std::string out;
    std::string err;
};

// Runs argv to completion with `input` on standard input; kills it after timeoutMs.
RunResult RunCapture(const std::vector<std::string>& argv, const std::string& input = "",
                     int timeoutMs = 20000, const std::string& cwd = "");

class ChildProcess
{
public:
    ChildProcess() = default;
    ~ChildProcess();   // kills (SIGKILL) and reaps a child that still runs
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts argv with stdout and stderr in outFile / errFile (empty: /dev/null) and stdin from
    // /dev/null, or on a new pseudo-terminal when usePty is set (then output also goes there).
    bool Start(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile,
               bool usePty = false, const std::string& cwd = "");
    pid_t Pid() const { return m_pid; }
    bool Running();
    void Signal(int sig);
    int Wait(int timeoutMs);   // exit status as RunResult::status; -1 if still running after timeoutMs

    // Pseudo-terminal side (usePty): what the child has written so far, and typing to it.
    std::string PtyOutput(int waitMs = 50);
    bool WaitPty(const std::string& needle, int timeoutMs);
    void Type(const std::string& text);
    bool PtyEchoOff();   // true when the terminal's echo flag is cleared right now

private:
    pid_t m_pid = -1;
    int m_status = -1;
    int m_ptyMaster = -1;
    std::string m_ptyText;
};

// Polls a file until it contains needle (true) or timeoutMs passes (false).
bool WaitForFileText(const std::string& path, const std::string& needle, int timeoutMs);
// Counts occurrences of needle in the file.
int CountInFile(const std::string& path, const std::string& needle);

#endif
