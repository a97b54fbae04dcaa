#include "qmlinux.h"

// ---- interactive start-up ----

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
    int ret = service.soapinvoke("/userinfo.asmx", "GetMiscInfo", &params, User_MiscInfo,
                                 reinterpret_cast<char*>(&info));

    QMStateLock lock(QMGlobal::StateMutex());
    g->m_miscinfo = info;
    if (ret != 0 || !info.bInitialized)
        return false;
    qm_copy(g->szHost, info.QMServer);
    g->nUserType = info.UserType;
    g->ip = long(inet_addr(info.ClientIP));
    // The learnt update server must survive a restart; a failed save still leaves a success.
    if (!g->Writeconfig(szConfigFile) && Log::logLevel > 0)
        Log::print("Save config failed, please check file permissions!\n");
    return true;
}

// ---- main update loop ----
