// qmlinux.h: the client's top-level jobs on the main thread: the interactive start-up of a
// first run, the retrieval of miscellaneous information from the web service, and the main
// update loop that drives login and keepalives for ever.
#ifndef QM_QMLINUX_H
#define QM_QMLINUX_H

// ---- interactive start-up ----
// Run by main() on the main thread before the log is open and before any other thread exists.

// Reads one entry from standard input (read(2), byte by byte) into szDest, up to a byte of
// EndKey, which is consumed and not stored. The entry ends after maxlen + 1 bytes, so szDest
// must hold maxlen + 2; the rest of a longer line stays unread for the next entry.
// password_input false hides the entry (terminal echo off; put back also when SIGINT, SIGTERM
// or SIGHUP ends the process meanwhile). False when EndKey is null or empty (szDest untouched),
// or when standard input ends before the entry does.
bool request_input(char* szDest, const char* EndKey, int maxlen, bool password_input);

// Asks for the web-service host, the update-server host, the account and the password, stores
// them in qmglobal and offers to save them to szConfigFile. Prints a message and returns false
// when standard input ends during the dialogue; true otherwise.
bool interactStart();

// ---- miscellaneous-information retrieval ----

// Asks the web service (szServiceHost) for the update server, the service level and the public
// address, stores them in qmglobal and rewrites the configuration file. True when the service
// answered with result 0 and at least one field; the main loop calls it before every login.
bool getmiscinfo();

// ---- main update loop ----

#include <functional>

// The steps the main loop drives; the defaults are the real ones. Tests put their own in to
// run the loop's state machine on a FakeClock.
struct QMLoopSteps
{
    QMLoopSteps();   // getmiscinfo and the CUpdateCore operations

    std::function<bool()> getmiscinfo;
    std::function<bool()> InitializeSockets;
    std::function<int()> ExecuteUpdate;
    std::function<bool()> BeginKeepAlive;
    std::function<bool(int)> SendKeepAlive;
    std::function<int()> RecvKeepaliveResponse;
};

// The main loop's state: a connect stage that logs in, and a keep stage that runs once a second.
class CUpdateLoop
{
public:
    explicit CUpdateLoop(const QMLoopSteps& steps = QMLoopSteps());

    // One connect attempt or one keep-stage pass, with the wait that ends it.
    void RunPass();
    // Passes until qmclock() reaches `deadline` (seconds) or `maxPasses` have run; returns the count.
    int RunUntil(long deadline, int maxPasses = 1 << 30);

    bool bNeed_connect = true;
    long tmLastSend = 0;

private:
    void ConnectStage();
    void KeepPass();

    QMLoopSteps m_steps;
};

// The client's engine on the main thread after start-up; never returns.
void qmloop();

#endif
