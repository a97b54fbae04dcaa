// QMGlobal.h: the one record of the client's settings and live protocol state, reached
// through qmglobal from every thread. The main thread writes it; the status server reads it
// for the report and writes szWeblang. Text fields and the domain list that the report shows
// are written and read under QMGlobal::StateMutex() (take it with QMStateLock), so a report
// never sees a torn text; the configuration writer holds the same lock.
#ifndef QM_QMGLOBAL_H
#define QM_QMGLOBAL_H

#include <mutex>

#include "qmconst.h"

enum MessageCodes
{
    okConnected = 0,
    okAuthpassed = 1,
    okDomainListed = 2,
    okDomainsRegistered = 3,
    okKeepAliveRecved = 4,
    okConnecting = 5,
    okRetrievingMisc = 6,

    errorConnectFailed = 256,
    errorSocketInitialFailed = 257,
    errorAuthFailed = 258,
    errorDomainListFailed = 259,
    errorDomainRegisterFailed = 260,
    errorUpdateTimeout = 261,
    errorKeepAliveError = 262,
    errorRetrying = 263,

    okNormal = 288,
    okNoData = 289,
    okServerER = 290,
    errorOccupyReconnect = 291,
};

struct MiscInfo
{
    bool bInitialized = false;
    char LastClientVersion[128] = {};
    char ClientIP[128] = {};
    char QMServer[128] = {};
    char ADPageUrl[128] = {};
    char QuillBaPageUrl[128] = {};
    char NoticePageUrl[128] = {};
    char QMDownLoadPageUrl[128] = {};
    int UserType = 0;
};

#define QM_MAX_DOMAINS 255
#define QM_DOMAIN_LEN 255

class QMGlobal
{
public:
    QMGlobal();
    ~QMGlobal();
    QMGlobal(const QMGlobal&) = delete;
    QMGlobal& operator=(const QMGlobal&) = delete;

    void init();
    // Rewrites the configuration file from the settings (owner-only); false when it was not written.
    bool Writeconfig(const char* szFilename);
    void HtmlReport(char* content);

    // The lock shared by the writers of the shown fields, the report and Writeconfig.
    // Recursive, so a writer may hold it across its change and the Writeconfig that follows.
    static std::recursive_mutex& StateMutex();

    char szHost[256];
    char szServiceHost[256];
    char szUserID[256];
    char szUserPWD[256];
    char szBindAddress[256];
    int nUserType;
    short nPort;
    MiscInfo m_miscinfo;
    bool bTcpUpdateSuccessed;
    char szChallenge[256];
    int nChallengeLen;
    int nChatID;
    int nStartID;
    int nLastResponseID;
    long tmLastResponse;
    int nAddressIndex;
    char szTcpConnectAddress[32];
    int cLastResult;
    long ip;
    short httpdPort;
    char httproot[256];
    char runas[256];
    long uptime;
    long lasttcptime;
    char szActiveDomains[QM_MAX_DOMAINS][QM_DOMAIN_LEN];
    bool bRunasDaemon;
    bool bInteractiveStartup;
    bool bStartMiniHttp;
    char logFile[256];
    int logLevel;
    char szWeblang[32];
};

using QMStateLock = std::lock_guard<std::recursive_mutex>;

extern QMGlobal* qmglobal;
// Path of the configuration file; set by --config, read by every reader and writer of the file.
extern char szConfigFile[256];

#endif
