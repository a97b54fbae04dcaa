/*
 * Runs the client's start-up dialogue, its web-service query and its main loop on the main thread.
 * request_input reads standard input one byte at a time; when it hides the entry, it turns
 * terminal echo off and installs handlers that put echo back if SIGINT, SIGTERM or SIGHUP ends the
 * process. getmiscinfo copies the shared fields out under QMGlobal::StateMutex, calls the web
 * service without holding the lock, and then stores the reply back. CUpdateLoop switches between a
 * connect stage and a once-a-second keep stage through the replaceable QMLoopSteps, and records
 * each outcome in qmglobal under the same lock.
 */
#include "qmlinux.h"

// ---- interactive start-up ----

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "QMGlobal.h"
#include "strutil.h"

namespace
{
// The terminal as it was before a hidden entry switched its echo off, for the signal handler.
struct termios g_savedTerm;
// Set before echo goes off and cleared only after it is back on, so the handler restores
// g_savedTerm only while that copy describes the terminal; volatile sig_atomic_t because the
// handler reads it.
volatile sig_atomic_t g_echoHidden = 0;
const int kFatalSignals[] = {SIGINT, SIGTERM, SIGHUP};
// One slot per entry of kFatalSignals; showEcho puts back only the actions whose slot in
// g_installed is true.
struct sigaction g_oldActions[sizeof(kFatalSignals) / sizeof(kFatalSignals[0])];
bool g_installed[sizeof(kFatalSignals) / sizeof(kFatalSignals[0])];

// Ctrl-C at the password prompt must not leave the user's shell without echo.
void restoreEchoAndDie(int sig)
{
    // The terminal is restored before the process dies, so the shell gets its echo back.
    if (g_echoHidden)
        tcsetattr(STDIN_FILENO, TCSANOW, &g_savedTerm);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof(dfl));
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // With the default action restored and the same signal raised, the process ends by that
    // signal, just as it would without this handler.
    sigaction(sig, &dfl, nullptr);
    raise(sig);   // delivered, with the default action, as soon as this handler returns
}

bool hideEcho()
{
    struct termios t;
    // Nothing is hidden or installed when standard input is not a terminal or echo is already off;
    // the caller then skips showEcho.
    if (tcgetattr(STDIN_FILENO, &t) != 0 || (t.c_lflag & ECHO) == 0)
        return false;
    g_savedTerm = t;
    // The saved state and the flag are set before any handler goes in and before echo goes off, so
    // a signal at any point finds a valid saved state.
    g_echoHidden = 1;
    for (size_t i = 0; i < sizeof(kFatalSignals) / sizeof(kFatalSignals[0]); ++i)
    {
        g_installed[i] = false;
        struct sigaction old;
        // A signal that the caller ignores stays ignored.
        if (sigaction(kFatalSignals[i], nullptr, &old) != 0 || old.sa_handler == SIG_IGN)
            continue;
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = restoreEchoAndDie;
        sigemptyset(&sa.sa_mask);
        // Records only installs that succeeded, so showEcho never puts back an action it did not
        // replace.
        g_installed[i] = sigaction(kFatalSignals[i], &sa, &g_oldActions[i]) == 0;
    }
    // Only ECHO is cleared; the other terminal flags in g_savedTerm stay as they were.
    t.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &t);
    return true;
}

// Sets ECHO again rather than copying back g_savedTerm, then removes the handlers.
void showEcho()
{
    struct termios t;
    if (tcgetattr(STDIN_FILENO, &t) == 0)
    {
        t.c_lflag |= ECHO;
        tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
    g_echoHidden = 0;
    for (size_t i = 0; i < sizeof(kFatalSignals) / sizeof(kFatalSignals[0]); ++i)
        if (g_installed[i])
            sigaction(kFatalSignals[i], &g_oldActions[i], nullptr);
}

// Returns false so that callers can end with "return inputEnded();".
bool inputEnded()
{
    printf("\nEnd of input, interactive startup aborted!\n");
    fflush(stdout);
    return false;
}

void prompt(const char* fmt, const char* value)
{
    printf(fmt, value);
    fflush(stdout);
}

// Only these four exact spellings count; "Yes" or "yes " is taken as no.
bool isYes(const char* s)
{
    return strcmp(s, "yes") == 0 || strcmp(s, "y") == 0 || strcmp(s, "YES") == 0 || strcmp(s, "Y") == 0;
}
}

bool request_input(char* szDest, const char* EndKey, int maxlen, bool password_input)
{
    if (EndKey == nullptr || EndKey[0] == '\0')
        return false;
    szDest[0] = '\0';
    // The entry is hidden only when password_input is false and hideEcho finds a terminal with
    // echo on.
    bool hidden = !password_input && hideEcho();
    bool ended = false;
    int len = 0;
    for (;;)
    {
        char c;
        ssize_t n = read(STDIN_FILENO, &c, 1);
        // A signal that interrupts read without ending the process does not end the entry.
        if (n < 0 && errno == EINTR)
            continue;
        // End of file (0) and any other read error both count as the end of input.
        if (n <= 0)
        {
            ended = true;
            break;
        }
        // A NUL byte is stored instead of ending the entry, because strchr would match the
        // string's own terminator.
        if (c != '\0' && strchr(EndKey, c) != nullptr)
            break;
        szDest[len++] = c;
        szDest[len] = '\0';
        // With maxlen 32 the loop stops after the 33rd byte, leaving szDest[33] as NUL; a line cut
        // this way still returns true.
        if (len > maxlen)
            break;
    }
    if (hidden)
        showEcho();
    return !ended;
}

// Asks for a host until the entry is empty (the field is kept) or holds a '.' (it replaces the
// field); false at the end of input. The server question repeats its two note lines each time.
static bool askAddress(const char* question, char (&field)[256], bool withNote, char (&buffer)[512])
{
    for (;;)
    {
        if (withNote)
        {
            printf("\nNote: Server address will automatically be retrieved by webservice!\n");
            printf("      this is just a backup address while you cannot connect webservice.\n");
        }
        prompt(question, field);
        if (!request_input(buffer, "\n", 32, true))
            return false;
        if (buffer[0] == '\0')
            return true;
        // An entry without a dot, such as "localhost", is refused and the question is asked again.
        if (strchr(buffer, '.') != nullptr)
        {
            QMStateLock lock(QMGlobal::StateMutex());
            qm_copy(field, buffer);
            return true;
        }
    }
}

bool interactStart()
{
    QMGlobal* g = qmglobal;
    char buffer[512];

    printf("\nQuillmoor Linux-core Interactive startup.\n");
    // Short-circuit: if input ends at the first question, the second is never asked.
    if (!askAddress("Please input service address(press ENTER use %s): ", g->szServiceHost, false, buffer) ||
        !askAddress("Please input server address(press ENTER use %s): ", g->szHost, true, buffer))
        return inputEnded();
    prompt("Please input username(press ENTER use %s): ", g->szUserID);
    if (!request_input(buffer, "\n", 32, true))
        return inputEnded();
    // An empty entry keeps the user name already configured.
    if (buffer[0] != '\0')
    {
        QMStateLock lock(QMGlobal::StateMutex());
        qm_copy(g->szUserID, buffer);
    }
    // An empty password is refused and asked again; passing false hides it.
    for (;;)
    {
        printf("Please input password: ");
        fflush(stdout);
        bool got = request_input(buffer, "\n", 32, false);
        printf("\n");   // the Enter was not echoed
        if (!got)
            return inputEnded();
        if (buffer[0] != '\0')
        {
            QMStateLock lock(QMGlobal::StateMutex());
            qm_copy(g->szUserPWD, buffer);
            break;
        }
    }
    // The password is wiped from the buffer before the buffer is used for the yes/no answer.
    memset(buffer, 0, sizeof(buffer));
    for (;;)
    {
        prompt("Save to configuration file (%s)?(yes/no): ", szConfigFile);
        if (!request_input(buffer, "\n", 32, true))
            return inputEnded();
        // An empty answer repeats the question, and so does a failed save; any other answer that
        // is not a yes leaves without saving.
        if (buffer[0] == '\0')
            continue;
        if (!isYes(buffer))
            break;
        if (g->Writeconfig(szConfigFile))
            break;
        printf("Save to configuration file failed!\n");
    }
    fflush(stdout);
    return true;
}

// ---- miscellaneous-information retrieval ----

#include <arpa/inet.h>

#include "QMGlobal.h"
#include "log.h"
#include "qmservice.h"
#include "strutil.h"

bool getmiscinfo()
{
    QMGlobal* g = qmglobal;
    char szServiceHost[256];
    char szBindAddress[256];
    char szUserID[256];
    char szUserPWD[256];
    // The call works on a copy, so that the state lock is never held across network I/O; fields
    // the reply does not carry keep their earlier values.
    MiscInfo info;
    {
        QMStateLock lock(QMGlobal::StateMutex());
        // Cleared in both the shared copy and this one, so that it turns true only when
        // mapinvokeresult applies a field from this reply.
        g->m_miscinfo.bInitialized = false;
        info = g->m_miscinfo;
        qm_copy(szServiceHost, g->szServiceHost);
        qm_copy(szBindAddress, g->szBindAddress);
        qm_copy(szUserID, g->szUserID);
        qm_copy(szUserPWD, g->szUserPWD);
    }

    if (Log::logLevel > 0)
        Log::print("Init %s with user %s/******\n", szServiceHost, szUserID);
    CQMService service;
    if (!service.initservice(szBindAddress, szServiceHost, szUserID, szUserPWD))
    {
        if (Log::logLevel > 0)
            Log::print("Initservice Failed!\n");
        return false;
    }
    if (Log::logLevel > 0)
        Log::print("Initservice OK!\n");

    InvokeSPList params;
    params.push_back(INVOKE_PARAM("clientversion", "3.1.8.0"));
    // The reply is written straight into the local info through a char pointer, while no lock is
    // held.
    int ret = service.soapinvoke("/userinfo.asmx", "GetMiscInfo", &params, User_MiscInfo,
                                 reinterpret_cast<char*>(&info));

    QMStateLock lock(QMGlobal::StateMutex());
    // Stored back even on failure, so any fields that did arrive become visible; bInitialized
    // tells readers whether the reply carried fields.
    g->m_miscinfo = info;
    if (ret != 0 || !info.bInitialized)
        return false;
    qm_copy(g->szHost, info.QMServer);
    g->nUserType = info.UserType;
    // inet_addr gives the address in network byte order; KeepPass turns it back into dotted form
    // for the log.
    g->ip = long(inet_addr(info.ClientIP));
    // The learnt update server must survive a restart; a failed save still leaves a success.
    if (!g->Writeconfig(szConfigFile) && Log::logLevel > 0)
        Log::print("Save config failed, please check file permissions!\n");
    return true;
}

// ---- main update loop ----

#include <arpa/inet.h>

#include "QMGlobal.h"
#include "clock.h"
#include "log.h"
#include "qmupdate.h"
#include "strutil.h"

namespace updateloop
{
// Try count and waits; the waits are passed to qmclock()->Sleep and match the seconds in the log
// messages.
const int kMiscInfoTries = 3;
const int kSocketRetryWait = 5;
const int kLoginRetryWait = 30;
const int kRejectedWait = 30;

static void SetLastResult(int result)
{
    QMStateLock lock(QMGlobal::StateMutex());
    qmglobal->cLastResult = result;
}

static void SetUpdateSuccessed(bool ok)
{
    QMStateLock lock(QMGlobal::StateMutex());
    qmglobal->bTcpUpdateSuccessed = ok;
}
}

// Each step is bound to its real implementation; tests replace these members one by one.
QMLoopSteps::QMLoopSteps()
    : getmiscinfo(::getmiscinfo),
      InitializeSockets(CUpdateCore::InitializeSockets),
      ExecuteUpdate(CUpdateCore::ExecuteUpdate),
      BeginKeepAlive(CUpdateCore::BeginKeepAlive),
      SendKeepAlive(CUpdateCore::SendKeepAlive),
      RecvKeepaliveResponse(CUpdateCore::RecvKeepaliveResponse)
{
}

CUpdateLoop::CUpdateLoop(const QMLoopSteps& steps) : m_steps(steps)
{
}

void CUpdateLoop::RunPass()
{
    // bNeed_connect starts true, so the first pass logs in.
    if (bNeed_connect)
        ConnectStage();
    else
        KeepPass();
}

// The deadline is checked only before each pass, so a pass that begins at 99 with deadline 100
// still runs, even if it sleeps for 30.
int CUpdateLoop::RunUntil(long deadline, int maxPasses)
{
    int passes = 0;
    while (passes < maxPasses && qmclock()->Now() < deadline)
    {
        RunPass();
        ++passes;
    }
    return passes;
}

void CUpdateLoop::ConnectStage()
{
    QMGlobal* g = qmglobal;
    bool log = Log::logLevel > 0;
    {
        QMStateLock lock(QMGlobal::StateMutex());
        qm_copy(g->szActiveDomains[0], ".");
        g->cLastResult = okRetrievingMisc;
    }
    // Without the web service the loop goes on with the update server it already knows.
    for (int i = 0; i < updateloop::kMiscInfoTries; ++i)
        if (m_steps.getmiscinfo())
            break;
    updateloop::SetLastResult(okConnecting);

    // bNeed_connect stays true, so the next pass repeats the whole stage, getmiscinfo included.
    if (!m_steps.InitializeSockets())
    {
        if (log)
            Log::print("InitializeSockets failed, waiting for 5 seconds to retry...\n");
        updateloop::SetLastResult(errorConnectFailed);
        qmclock()->Sleep(updateloop::kSocketRetryWait);
        return;
    }

    int result = m_steps.ExecuteUpdate();
    updateloop::SetLastResult(result);
    // Any result other than okDomainsRegistered counts as a failed login.
    if (result != okDomainsRegistered)
    {
        updateloop::SetUpdateSuccessed(false);
        if (log)
            Log::print("ExecuteUpdate failed, waiting for 30 seconds to retry...\n");
        qmclock()->Sleep(updateloop::kLoginRetryWait);
        return;
    }

    if (log)
        Log::print("ExecuteUpdate OK, BeginKeepAlive!\n");
    {
        QMStateLock lock(QMGlobal::StateMutex());
        g->bTcpUpdateSuccessed = true;
        // Starting tmLastResponse at the login time lets KeepPass measure silence from here.
        g->tmLastResponse = qmclock()->Now();
    }
    m_steps.BeginKeepAlive();
    long now = qmclock()->Now();
    // The first keepalive goes out once the interval has passed since the login.
    tmLastSend = now;
    {
        QMStateLock lock(QMGlobal::StateMutex());
        g->lasttcptime = now;
        // The first reply after a login is accepted whatever its sequence number.
        g->nLastResponseID = -1;
    }
    bNeed_connect = false;
    qmclock()->Sleep(1);
}

void CUpdateLoop::KeepPass()
{
    QMGlobal* g = qmglobal;
    bool log = Log::logLevel > 0;
    // A user type of 1 halves both limits: a keepalive every 30 seconds and a silence limit of
    // 160, instead of 60 and 320.
    bool level1 = g->nUserType == 1;
    long interval = level1 ? 30 : 60;
    int silenceLimit = level1 ? 160 : 320;

    // The test is strictly greater than: with tmLastSend 1000 and an interval of 60, the first
    // pass that sends is one at 1061 or later.
    if (qmclock()->Now() - tmLastSend > interval)
    {
        m_steps.SendKeepAlive(QM_OP_KEEPALIVE);
        tmLastSend = qmclock()->Now();
    }

    int result = m_steps.RecvKeepaliveResponse();
    // "No data" never shows: the status keeps the last real outcome.
    if (result != okNormal && result != okNoData)
        updateloop::SetLastResult(result);
    // Only this result leads to a reconnect, after a 30-second wait; other errors are just
    // recorded.
    if (result == errorOccupyReconnect)
    {
        if (log)
            Log::print("RecvKeepaliveResponse failed, waiting for 30 seconds to reconnect...\n");
        updateloop::SetUpdateSuccessed(false);
        bNeed_connect = true;
        qmclock()->Sleep(updateloop::kRejectedWait);
        return;
    }
    if (result == okKeepAliveRecved && log)
    {
        in_addr addr;
        addr.s_addr = uint32_t(g->ip);
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &addr, dotted, sizeof(dotted));
        Log::print("Keepalive response received, client ip: %s\n", dotted);
    }

    // -1 turns the silence check off; a silent server causes a reconnect with no wait.
    long last = g->tmLastResponse;
    if (last != -1 && qmclock()->Now() - last > silenceLimit)
    {
        if (log)
            Log::print("No response from server for %d seconds, reconnect immediately...\n", silenceLimit);
        updateloop::SetUpdateSuccessed(false);
        bNeed_connect = true;
        return;
    }
    qmclock()->Sleep(1);
}

// Runs with the default steps and never returns.
void qmloop()
{
    CUpdateLoop loop;
    for (;;)
        loop.RunPass();
}
