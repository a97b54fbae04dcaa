/*
 * Turns SOAP replies into the client's fixed-layout records, and holds the connection that carries
 * them. A reply arrives as a flat list of RESULT_NODEs linked by parent IDs. The "<method>Result"
 * node at the top gives the result code, and children of node 2 give the fields, which tables of
 * name, offset and size copy into place. kQueries ties each list or single-record operation to its
 * URL, method and field table. CQMService owns one SOAP_CONNECTION_ITEM: initservice connects and
 * sets the account header, then soapinvoke and doserviceop run calls and map their results, taking
 * every node off the list and deleting it.
 */
#include "qmservice.h"

#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "QMGlobal.h"
#include "log.h"
#include "md5.h"
#include "strutil.h"

namespace
{
// One field of a record, found by the name of the reply node that carries it.
struct FieldMap
{
    // Matched byte for byte (strcmp) against the node's szName.
    const char* szName;
    size_t nOffset;
    size_t nSize;   // bytes of a text field; 0 for an int field
};

// #f turns the member's name into the node name to match, and sizeof(T::f) gives the array size,
// which becomes the limit for cutting text.
#define QM_TEXT_FIELD(T, f) {#f, offsetof(T, f), sizeof(T::f)}
// A size of 0 marks the field as an int, which ApplyField fills through ToInt.
#define QM_INT_FIELD(T, f) {#f, offsetof(T, f), 0}

// Lookup in these tables is a linear search by name, so the order of entries does not matter.
const FieldMap kMiscInfoFields[] = {
    QM_TEXT_FIELD(MiscInfo, LastClientVersion), QM_TEXT_FIELD(MiscInfo, ClientIP),
    QM_TEXT_FIELD(MiscInfo, QMServer),          QM_TEXT_FIELD(MiscInfo, ADPageUrl),
    QM_TEXT_FIELD(MiscInfo, QuillBaPageUrl),    QM_TEXT_FIELD(MiscInfo, NoticePageUrl),
    QM_TEXT_FIELD(MiscInfo, QMDownLoadPageUrl), QM_INT_FIELD(MiscInfo, UserType),
};

const FieldMap kSiteDetailFields[] = {
    QM_TEXT_FIELD(DomainSiteDetail, CateName),        QM_TEXT_FIELD(DomainSiteDetail, DomainName),
    QM_TEXT_FIELD(DomainSiteDetail, Description),     QM_TEXT_FIELD(DomainSiteDetail, Producer),
    QM_TEXT_FIELD(DomainSiteDetail, OnLineTimeStart), QM_TEXT_FIELD(DomainSiteDetail, OnLineTimeEnd),
    QM_INT_FIELD(DomainSiteDetail, OnLineTimeType),   QM_INT_FIELD(DomainSiteDetail, IsWeb),
    QM_INT_FIELD(DomainSiteDetail, WebPort),          QM_INT_FIELD(DomainSiteDetail, IsFtp),
    QM_INT_FIELD(DomainSiteDetail, FtpPort),
};

const FieldMap kExtInfoFields[] = {
    QM_TEXT_FIELD(DomainExtInfo, DomainName), QM_TEXT_FIELD(DomainExtInfo, IP),
    QM_TEXT_FIELD(DomainExtInfo, CName),      QM_TEXT_FIELD(DomainExtInfo, Mx),
    QM_TEXT_FIELD(DomainExtInfo, BackupUrl),
};

const FieldMap kDomainRootFields[] = {
    QM_TEXT_FIELD(DomainRootEntity, RootName),   QM_TEXT_FIELD(DomainRootEntity, RegDate),
    QM_TEXT_FIELD(DomainRootEntity, ExpireDate), QM_TEXT_FIELD(DomainRootEntity, Dns),
    QM_INT_FIELD(DomainRootEntity, StatusCode),
};

const FieldMap kDomainFields[] = {
    QM_TEXT_FIELD(DomainEntity, DomainName), QM_TEXT_FIELD(DomainEntity, RootName),
    QM_TEXT_FIELD(DomainEntity, RegDate),    QM_TEXT_FIELD(DomainEntity, OwnerName),
    QM_TEXT_FIELD(DomainEntity, UserID),     QM_TEXT_FIELD(DomainEntity, Account),
    QM_INT_FIELD(DomainEntity, StatusCode),  QM_INT_FIELD(DomainEntity, IsFree),
};

const FieldMap kUserInfoFields[] = {
    QM_TEXT_FIELD(UserInfo, ID),       QM_TEXT_FIELD(UserInfo, Account), QM_TEXT_FIELD(UserInfo, Email),
    QM_TEXT_FIELD(UserInfo, RegDate),  QM_TEXT_FIELD(UserInfo, UserType), QM_TEXT_FIELD(UserInfo, IP),
    QM_INT_FIELD(UserInfo, Money1),    QM_INT_FIELD(UserInfo, Money2),
};

const FieldMap kUserExtInfoFields[] = {
    QM_TEXT_FIELD(UserExtInfo, Account),        QM_TEXT_FIELD(UserExtInfo, PWDQuestion),
    QM_TEXT_FIELD(UserExtInfo, Reply),          QM_TEXT_FIELD(UserExtInfo, IsEnterprise),
    QM_TEXT_FIELD(UserExtInfo, EnterpriseName), QM_TEXT_FIELD(UserExtInfo, Contactor),
    QM_TEXT_FIELD(UserExtInfo, Address),        QM_TEXT_FIELD(UserExtInfo, PostCode),
    QM_TEXT_FIELD(UserExtInfo, Licence),        QM_TEXT_FIELD(UserExtInfo, IDType),
    QM_TEXT_FIELD(UserExtInfo, IDNumber),       QM_TEXT_FIELD(UserExtInfo, Country),
    QM_TEXT_FIELD(UserExtInfo, Province),       QM_TEXT_FIELD(UserExtInfo, City),
    QM_TEXT_FIELD(UserExtInfo, Tel),            QM_TEXT_FIELD(UserExtInfo, Fax),
    QM_INT_FIELD(UserExtInfo, IsMale),
};

const FieldMap kServiceFields[] = {
    QM_TEXT_FIELD(ServiceEntity, DomainName),   QM_TEXT_FIELD(ServiceEntity, ServiceName),
    QM_TEXT_FIELD(ServiceEntity, PurchaseDate), QM_TEXT_FIELD(ServiceEntity, ExpireDate),
    QM_INT_FIELD(ServiceEntity, ServiceTypeID),
};

const FieldMap kServiceTypeFields[] = {
    QM_TEXT_FIELD(ServiceTypeEntity, ServiceName), QM_TEXT_FIELD(ServiceTypeEntity, ServiceDescription),
    QM_TEXT_FIELD(ServiceTypeEntity, PageUrl),     QM_INT_FIELD(ServiceTypeEntity, ID),
    QM_INT_FIELD(ServiceTypeEntity, ServicePrice),
};

// Gives a table's element count at compile time, so kQueries and the ApplyField calls need no
// hand-written counts.
template <size_t N>
constexpr size_t Count(const FieldMap (&)[N])
{
    return N;
}

// Decimal like atoi (leading blanks skipped, no digits gives 0), held to the range of int.
int ToInt(const char* s)
{
    // For example, "  12x" gives 12, "abc" gives 0, and "99999999999" gives INT_MAX whether long
    // is 32 or 64 bits.
    long v = strtol(s, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return int(v);
}

// Copies the node into the record's field of the same name; text is cut to the field.
void ApplyField(void* pRecord, const FieldMap* pFields, size_t nFields, const RESULT_NODE* node)
{
    // The first entry with a matching name wins; a node whose name matches none is ignored.
    for (size_t i = 0; i < nFields; ++i)
    {
        if (strcmp(pFields[i].szName, node->szName) != 0)
            continue;
        char* p = static_cast<char*>(pRecord) + pFields[i].nOffset;
        if (pFields[i].nSize != 0)
            qm_strlcpy(p, node->szValue, pFields[i].nSize);
        else
        {
            int v = ToInt(node->szValue);
            memcpy(p, &v, sizeof(v));
        }
        return;
    }
}

// The plain overloads below are chosen over this do-nothing template for the two record types that
// carry nID.
template <typename T>
void SetNodeID(T*, int)
{
}
void SetNodeID(DomainRootEntity* r, int id)
{
    r->nID = id;
}
void SetNodeID(DomainEntity* r, int id)
{
    r->nID = id;
}

template <typename T>
void* NewRecord(int nID)
{
    // Value-initialized, then marked as filled and given its node ID; the PtrList it is added to
    // holds it afterwards.
    T* r = new T();
    r->bInitialized = true;
    SetNodeID(r, nID);
    return r;
}

template <typename T>
void MarkInitialized(void* p)
{
    static_cast<T*>(p)->bInitialized = true;
}

struct QueryDef
{
    SoapOperation op;
    const char* szUrl;
    const char* szMethod;
    const FieldMap* pFields;
    size_t nFields;
    // Each entry of kQueries sets exactly one of the two pointers, and mapqueryresult picks its
    // path by which one is set.
    void* (*pfnNewRecord)(int nID);   // list queries: one record per element of the array
    void (*pfnMarkInitialized)(void*);  // single-record queries
};

// Operations not listed here, User_MiscInfo among them, make FindQuery return null.
const QueryDef kQueries[] = {
    {DomainRootEntityList, "/DomainRootInfo.asmx", "GetDomainRoots", kDomainRootFields,
     Count(kDomainRootFields), NewRecord<DomainRootEntity>, nullptr},
    {DomainEntityList, "/DomainInfo.asmx", "GetDomains", kDomainFields, Count(kDomainFields),
     NewRecord<DomainEntity>, nullptr},
    {User_UserInfo, "/UserInfo.asmx", "GetUserInfo", kUserInfoFields, Count(kUserInfoFields), nullptr,
     MarkInitialized<UserInfo>},
    {User_UserExtInfo, "/UserInfo.asmx", "GetUserExtInfo", kUserExtInfoFields, Count(kUserExtInfoFields),
     nullptr, MarkInitialized<UserExtInfo>},
    {Service_SvcInfo, "/serviceinfo.asmx", "GetDomainService", kServiceFields, Count(kServiceFields),
     NewRecord<ServiceEntity>, nullptr},
    {Service_ServiceList, "/serviceinfo.asmx", "GetServiceList", kServiceTypeFields,
     Count(kServiceTypeFields), NewRecord<ServiceTypeEntity>, nullptr},
};

const QueryDef* FindQuery(SoapOperation op)
{
    for (const QueryDef& q : kQueries)
        if (q.op == op)
            return &q;
    return nullptr;
}

RESULT_NODE* TakeFront(SOAP_RESULT* result)
{
    // Needs a non-empty list; the caller owns the node it gets and must delete it.
    RESULT_NODE* node = result->resultlist.front();
    result->resultlist.pop_front();
    return node;
}

bool IsResultNode(const RESULT_NODE* node, const char* szFunc)
{
    // For example, szFunc "GetMiscInfo" matches only a top-level node named "GetMiscInfoResult".
    char szResultName[300];
    qm_format(szResultName, "%sResult", szFunc);
    return node->nParentID == 0 && strcmp(node->szName, szResultName) == 0;
}
}

int mapinvokeresult(SOAP_RESULT* result, const char* szFunc, int op, char* opret)
{
    // Stays -1 when the reply has no result node.
    int ret = -1;
    while (!result->resultlist.empty())
    {
        RESULT_NODE* node = TakeFront(result);
        if (Log::logLevel > 0)
            Log::print("RESULT_NODE: %s, %s, PID: %d\n", node->szName, node->szValue, node->nParentID);
        // The code is read in list order, so field nodes that come before the result node are
        // skipped while ret is still -1.
        if (IsResultNode(node, szFunc))
            ret = ToInt(node->szValue);
        // The reply's node 2 is the out-record; its fields are its children.
        if (ret == 0 && opret != nullptr)
        {
            // For this operation opret must hold QM_CLIENTIP_BUFLEN bytes, and only a top-level
            // "ip" node is copied.
            if (op == User_GetClientIP)
            {
                if (node->nParentID == 0 && strcmp(node->szName, "ip") == 0)
                    qm_strlcpy(opret, node->szValue, QM_CLIENTIP_BUFLEN);
            }
            else if (node->nParentID == 2)
            {
                if (op == User_MiscInfo)
                {
                    // Set for any child of node 2, even one whose name matches no field.
                    reinterpret_cast<MiscInfo*>(opret)->bInitialized = true;
                    ApplyField(opret, kMiscInfoFields, Count(kMiscInfoFields), node);
                }
                else if (op == Domain_SiteDetail)
                {
                    reinterpret_cast<DomainSiteDetail*>(opret)->bInitialized = true;
                    ApplyField(opret, kSiteDetailFields, Count(kSiteDetailFields), node);
                }
                else if (op == Domain_ExtInfo)
                {
                    reinterpret_cast<DomainExtInfo*>(opret)->bInitialized = true;
                    ApplyField(opret, kExtInfoFields, Count(kExtInfoFields), node);
                }
            }
        }
        // Every node is deleted whether or not it was used, so the list ends empty.
        delete node;
    }
    return ret;
}

int mapqueryresult(SOAP_RESULT* result, const char* szFunc, SoapOperation op, void* res)
{
    // Even with no table entry the list is still emptied and deleted, and -1 is returned.
    const QueryDef* q = FindQuery(op);
    int ret = -1;
    void* cur = nullptr;
    int nCurID = -1;
    while (!result->resultlist.empty())
    {
        RESULT_NODE* node = TakeFront(result);
        if (IsResultNode(node, szFunc))
            ret = ToInt(node->szValue);
        if (q != nullptr && res != nullptr)
        {
            if (q->pfnNewRecord != nullptr)
            {
                // Node 2 is the array; each of its children with content is one record.
                if (node->nParentID == 2 && ret == 0)
                {
                    // For example, node 5 with parent 2 starts a record with nID 5; later nodes
                    // with parent 5 fill it, until the next child of 2 (say 9) starts another.
                    cur = q->pfnNewRecord(node->nID);
                    nCurID = node->nID;
                    // For list operations res must be a PtrList; the records added to it stay
                    // there after this returns.
                    static_cast<PtrList*>(res)->AddTail(cur);
                }
                else if (cur != nullptr && node->nParentID == nCurID)
                    ApplyField(cur, q->pFields, q->nFields, node);
            }
            else if (node->nParentID == 2 && ret == 0)
            {
                // Called for each field node of the single record.
                q->pfnMarkInitialized(res);
                ApplyField(res, q->pFields, q->nFields, node);
            }
        }
        delete node;
    }
    return q != nullptr ? ret : -1;
}

INVOKE_PARAM::INVOKE_PARAM()
{
    szName[0] = '\0';
    szValue[0] = '\0';
}

INVOKE_PARAM::INVOKE_PARAM(const char* name, const char* value)
{
    qm_copy(szName, name);
    qm_copy(szValue, value);
}

SOAP_CONNECTION_ITEM::SOAP_CONNECTION_ITEM() : bSoapConnected(false)
{
    szBindAddress[0] = szHost[0] = szUserID[0] = szUserPWD[0] = '\0';
}

// Closes the connection only if initservice marked it as connected.
SOAP_CONNECTION_ITEM::~SOAP_CONNECTION_ITEM()
{
    if (bSoapConnected)
        terminate();
}

void SOAP_CONNECTION_ITEM::init(const char* bindaddr, const char* host, const char* userid,
                                const char* userpwd)
{
    qm_copy(szBindAddress, bindaddr);
    qm_copy(szHost, host);
    qm_copy(szUserID, userid);
    qm_copy(szUserPWD, userpwd);
}

bool SOAP_CONNECTION_ITEM::Connect()
{
    // Closing first lets a repeated Connect replace the earlier connection.
    m_soap.Close();
    // A host written "name:port" overrides port 80 inside the HTTP client.
    return m_soap.Connect(szHost, 80, szBindAddress);
}

void SOAP_CONNECTION_ITEM::terminate()
{
    m_soap.Close();
}

CQMService::CQMService() : item(nullptr)
{
}

CQMService::~CQMService()
{
    delete item;
}

int CQMService::initservice(const char* bindaddr, const char* host, const char* userid,
                            const char* userpwd)
{
    // Any earlier item is dropped first; its destructor closes it if it was connected.
    delete item;
    item = new SOAP_CONNECTION_ITEM;
    item->init(bindaddr, host, userid, userpwd);
    // On failure the item is kept with bSoapConnected false, and the later calls check IsConnected
    // themselves.
    if (!item->Connect())
        return 0;
    item->bSoapConnected = true;

    // Only the digest of the password travels, as 32 lower-case hex characters.
    unsigned char szDigest[33];
    // The digest is taken of the copy held in item.
    MD5(reinterpret_cast<unsigned char*>(item->szUserPWD), int(strlen(item->szUserPWD)), szDigest);
    SPList head;
    head.push_back(SOAP_PARAM("Account", item->szUserID));
    head.push_back(SOAP_PARAM("Password", reinterpret_cast<char*>(szDigest)));
    // The account and digest go in a header named "AuthHeader", not in each call's parameters.
    item->m_soap.SetSoapHead("AuthHeader", &head);
    return 1;
}

// A second call finds item null and just returns 1.
int CQMService::terminateservice()
{
    if (item != nullptr)
    {
        item->terminate();
        delete item;
        item = nullptr;
    }
    return 1;
}

int CQMService::soapinvoke(const char* szUrl, const char* szFunc, InvokeSPList* paramlist, int op,
                           char* opret)
{
    if (Log::logLevel > 0)
        Log::print("Soapinvoke begined with url: %s/%s\n", szUrl != nullptr ? szUrl : "",
                   szFunc != nullptr ? szFunc : "");
    // -1 when there is no item, no connection or no szFunc; szUrl is checked only for the log
    // line.
    if (item == nullptr || !item->m_soap.IsConnected() || szFunc == nullptr)
        return -1;
    SPList params;
    // The parameters are turned into SOAP_PARAMs in list order.
    if (paramlist != nullptr)
        for (const INVOKE_PARAM& p : *paramlist)
            params.push_back(SOAP_PARAM(p.szName, p.szValue));
    SOAP_RESULT result;
    if (!item->m_soap.SoapInvoke(szUrl, szFunc, &params, &result))
        return -1;
    return mapinvokeresult(&result, szFunc, op, opret);
}

int CQMService::doserviceop(SoapOperation op, void* param, void* res)
{
    (void)param;   // the queries name no account of their own: the "AuthHeader" does
    // An unknown operation gives -1 before the connection is checked; no connection gives 0.
    const QueryDef* q = FindQuery(op);
    if (q == nullptr)
        return -1;
    if (item == nullptr || !item->m_soap.IsConnected())
        return 0;
    // The queries send no parameters of their own.
    SPList params;
    SOAP_RESULT result;
    if (!item->m_soap.SoapInvoke(q->szUrl, q->szMethod, &params, &result))
        return -1;
    // The method name also names the result node, so that mapqueryresult looks for
    // "<method>Result".
    return mapqueryresult(&result, q->szMethod, op, res);
}
