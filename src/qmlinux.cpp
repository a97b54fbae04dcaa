#include "qmlinux.h"

// ---- interactive start-up ----

// ---- miscellaneous-information retrieval ----

// ---- main update loop ----

#include <arpa/inet.h>

#include "QMGlobal.h"
#include "clock.h"
#include "log.h"
#include "qmupdate.h"
#include "strutil.h"

namespace updateloop
{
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
    if (bNeed_connect)
        ConnectStage();
    else
        KeepPass();
}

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
        g->tmLastResponse = qmclock()->Now();
    }
    m_steps.BeginKeepAlive();
    long now = qmclock()->Now();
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
    bool level1 = g->nUserType == 1;
    long interval = level1 ? 30 : 60;
    int silenceLimit = level1 ? 160 : 320;

    if (qmclock()->Now() - tmLastSend > interval)
    {
        m_steps.SendKeepAlive(QM_OP_KEEPALIVE);
        tmLastSend = qmclock()->Now();
    }

    int result = m_steps.RecvKeepaliveResponse();
    // "No data" never shows: the status keeps the last real outcome.
    if (result != okNormal && result != okNoData)
        updateloop::SetLastResult(result);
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

void qmloop()
{
    CUpdateLoop loop;
    for (;;)
        loop.RunPass();
}
