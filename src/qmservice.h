// qmservice.h: CQMService, the client's authenticated session with the web service, and the
// records its calls fill: the miscellaneous information, domain details, account data, domain
// and service lists. Used on the main thread by getmiscinfo; a session owns one HTTP connection.
#ifndef QM_QMSERVICE_H
#define QM_QMSERVICE_H

#include <cstddef>   // PtrList.h uses size_t without including it
#include <list>

#include "PtrList.h"
#include "soap/HttpSoap.h"

enum SoapOperation : int
{
    DomainRootEntityList = 0,
    DomainEntityList = 1,
    User_UserInfo = 2,
    User_UserExtInfo = 3,
    User_GetClientIP = 4,
    Domain_SiteDetail = 5,
    Domain_ExtInfo = 6,
    Service_SvcInfo = 7,
    Service_ServiceList = 8,
    User_MiscInfo = 9,
    Domain_SetARec = 10,
    Domain_SetMxRec = 11,
    Domain_SetCNameRec = 12,
    NoRetOperation = 13,
    ReConnectSoapServer = 14,
    SoapOperationConnectFailed = 4096,
    PendingDomainRootEntityList = 8192,
    PendingDomainEntityList = 8193,
    PendingUser_UserInfo = 8194,
    PendingUser_UserExtInfo = 8195,
    PendingService_SvcInfo = 8196,
    PendingService_ServiceList = 8197,
    PendingUser_MiscInfo = 8198,
    PendingConnecting = 8199,
    AllInfoLoaded = 8200,
};

// The out-buffer of User_GetClientIP must hold this many bytes; the address is cut to it.
#define QM_CLIENTIP_BUFLEN 128

struct DomainExtInfo
{
    bool bInitialized = false;
    char DomainName[128] = {};
    char IP[128] = {};
    char CName[128] = {};
    char Mx[128] = {};
    char BackupUrl[128] = {};
};

struct DomainSiteDetail
{
    bool bInitialized = false;
    char CateName[128] = {};
    char DomainName[128] = {};
    char Description[128] = {};
    char Producer[128] = {};
    int OnLineTimeType = 0;
    char OnLineTimeStart[128] = {};
    char OnLineTimeEnd[128] = {};
    int IsWeb = 0;
    int WebPort = 0;
    int IsFtp = 0;
    int FtpPort = 0;
};

struct UserInfo
{
    bool bInitialized = false;
    char ID[128] = {};
    char Account[128] = {};
    char Email[128] = {};
    char RegDate[128] = {};
    int Money1 = 0;
    int Money2 = 0;
    char UserType[128] = {};
    char IP[128] = {};
};

struct UserExtInfo
{
    bool bInitialized = false;
    char Account[128] = {};
    char PWDQuestion[128] = {};
    char Reply[128] = {};
    char IsEnterprise[128] = {};
    char EnterpriseName[128] = {};
    char Contactor[128] = {};
    int IsMale = 0;
    char Address[128] = {};
    char PostCode[128] = {};
    char Licence[128] = {};
    char IDType[128] = {};
    char IDNumber[128] = {};
    char Country[128] = {};
    char Province[128] = {};
    char City[128] = {};
    char Tel[128] = {};
    char Fax[128] = {};
};

struct DomainRootEntity
{
    bool bInitialized = false;
    char RootName[128] = {};
    char RegDate[128] = {};
    char ExpireDate[32] = {};
    int StatusCode = 0;
    char Dns[128] = {};
    int nID = 0;   // id of the reply node the record came from
};

struct DomainEntity
{
    bool bInitialized = false;
    char DomainName[128] = {};
    char RootName[128] = {};
    char RegDate[128] = {};
    char OwnerName[32] = {};
    char UserID[32] = {};
    char Account[32] = {};
    int StatusCode = 0;
    int IsFree = 0;
    int nID = 0;
};

struct ServiceEntity
{
    bool bInitialized = false;
    char DomainName[128] = {};
    int ServiceTypeID = 0;
    char ServiceName[128] = {};
    char PurchaseDate[128] = {};
    char ExpireDate[128] = {};
};

struct ServiceTypeEntity
{
    bool bInitialized = false;
    int ID = 0;
    char ServiceName[128] = {};
    char ServiceDescription[128] = {};
    int ServicePrice = 0;
    char PageUrl[128] = {};
};

struct INVOKE_PARAM
{
    INVOKE_PARAM();
    INVOKE_PARAM(const char* name, const char* value);

    char szName[256];
    char szValue[256];
};
typedef std::list<INVOKE_PARAM> InvokeSPList;

class SOAP_CONNECTION_ITEM
{
public:
    SOAP_CONNECTION_ITEM();
    ~SOAP_CONNECTION_ITEM();
    SOAP_CONNECTION_ITEM(const SOAP_CONNECTION_ITEM&) = delete;
    SOAP_CONNECTION_ITEM& operator=(const SOAP_CONNECTION_ITEM&) = delete;

    void init(const char* bindaddr, const char* host, const char* userid, const char* userpwd);
    bool Connect();
    void terminate();

    CHttpSoap m_soap;
    bool bSoapConnected;
    char szBindAddress[256];
    char szHost[256];
    char szUserID[256];
    char szUserPWD[256];
};

class CQMService
{
public:
    CQMService();
    ~CQMService();
    CQMService(const CQMService&) = delete;
    CQMService& operator=(const CQMService&) = delete;

    // 1: connected with the "AuthHeader" set; 0: the connection failed.
    int initservice(const char* bindaddr, const char* host, const char* userid, const char* userpwd);
    int terminateservice();
    // The service's result code, or -1 (no connection, failed call, no result element).
    int soapinvoke(const char* szUrl, const char* szFunc, InvokeSPList* paramlist, int op, char* opret);
    // One of the six queries; an operation without a query sends nothing and gives -1.
    int doserviceop(SoapOperation op, void* param, void* res);

private:
    SOAP_CONNECTION_ITEM* item;
};

// The reply mappings, apart from the network so that every reply shape can be fed to them.
// Both consume the result's nodes. szFunc is the called method, whose "<method>Result" element
// holds the result code; the code (or -1 without that element) is returned.
int mapinvokeresult(SOAP_RESULT* result, const char* szFunc, int op, char* opret);
int mapqueryresult(SOAP_RESULT* result, const char* szFunc, SoapOperation op, void* res);

#endif
