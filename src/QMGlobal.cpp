#include "QMGlobal.h"

#include <cstring>

#include "clock.h"
#include "strutil.h"

QMGlobal* qmglobal = nullptr;
char szConfigFile[256] = QM_DEFAULT_CONFIG_FILE;

QMGlobal::QMGlobal()
{
    init();
}

QMGlobal::~QMGlobal() = default;

std::recursive_mutex& QMGlobal::StateMutex()
{
    static std::recursive_mutex m;
    return m;
}

void QMGlobal::init()
{
    QMStateLock lock(StateMutex());
    qm_copy(szHost, QM_DEFAULT_UPDATE_HOST);
    qm_copy(szServiceHost, QM_BUILTIN_SERVICE_HOST);
    qm_copy(szUserID, "");
    qm_copy(szUserPWD, "");
    qm_copy(szBindAddress, "0.0.0.0");
    nUserType = 0;
    nPort = 6060;
    bTcpUpdateSuccessed = false;
    memset(szChallenge, 0, sizeof(szChallenge));
    nChallengeLen = 0;
    nChatID = 0;
    nStartID = 0;
    nLastResponseID = 0;
    tmLastResponse = -1;
    nAddressIndex = 0;
    qm_copy(szTcpConnectAddress, "");
    cLastResult = -1;
    ip = 0;
    httpdPort = 6160;
    qm_copy(httproot, QM_DEFAULT_WEBROOT);
    qm_copy(runas, "");
    uptime = qmclock()->Now();
    lasttcptime = 0;
    memset(szActiveDomains, 0, sizeof(szActiveDomains));
    qm_copy(szActiveDomains[0], ".");
    bRunasDaemon = false;
    bInteractiveStartup = false;
    bStartMiniHttp = true;
    qm_copy(logFile, QM_DEFAULT_LOG_FILE);
    logLevel = 1;
    qm_copy(szWeblang, "en");
}
