// soap_fuzz.cpp: libFuzzer target for what the web service's reply bytes reach: the SOAP reply
// analysis (parse, flattening into numbered nodes) and the mapping of the nodes into every kind
// of record. The first byte picks the operation; the rest is the reply body. Broken numbering
// or a text field left without its NUL aborts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QMGlobal.h"
#include "log.h"
#include "qmservice.h"

namespace
{
// Aborts when none of the field's N bytes is a NUL, that is, when the mapping filled the whole
// array without ending it.
template <size_t N>
void CheckText(const char (&field)[N])
{
    if (strnlen(field, N) >= N)
        abort();
}

// Ids run 0, 1, 2, ... in list order; every parent is an earlier node, the first has none.
void CheckNumbering(const SOAP_RESULT& r)
{
    int expected = 0;
    for (const RESULT_NODE* n : r.resultlist)
    {
        // A parent of -1 marks the root; any other node with -1, or a root with a parent, aborts.
        // Name and value pointers must be set even for empty text.
        if (n->nID != expected || n->nParentID >= n->nID || (n->nID == 0) != (n->nParentID == -1) ||
            n->szName == nullptr || n->szValue == nullptr)
            abort();
        ++expected;
    }
}

// One overload per record type, each running CheckText on every text field; the commas only chain
// the calls.
void CheckRecord(const MiscInfo& m)
{
    CheckText(m.LastClientVersion), CheckText(m.ClientIP), CheckText(m.QMServer), CheckText(m.ADPageUrl);
    CheckText(m.QuillBaPageUrl), CheckText(m.NoticePageUrl), CheckText(m.QMDownLoadPageUrl);
}

void CheckRecord(const DomainSiteDetail& d)
{
    CheckText(d.CateName), CheckText(d.DomainName), CheckText(d.Description), CheckText(d.Producer);
    CheckText(d.OnLineTimeStart), CheckText(d.OnLineTimeEnd);
}

void CheckRecord(const DomainExtInfo& d)
{
    CheckText(d.DomainName), CheckText(d.IP), CheckText(d.CName), CheckText(d.Mx), CheckText(d.BackupUrl);
}

void CheckRecord(const UserInfo& u)
{
    CheckText(u.ID), CheckText(u.Account), CheckText(u.Email), CheckText(u.RegDate), CheckText(u.UserType);
    CheckText(u.IP);
}

void CheckRecord(const UserExtInfo& u)
{
    CheckText(u.Account), CheckText(u.PWDQuestion), CheckText(u.Reply), CheckText(u.IsEnterprise);
    CheckText(u.EnterpriseName), CheckText(u.Contactor), CheckText(u.Address), CheckText(u.PostCode);
    CheckText(u.Licence), CheckText(u.IDType), CheckText(u.IDNumber), CheckText(u.Country);
    CheckText(u.Province), CheckText(u.City), CheckText(u.Tel), CheckText(u.Fax);
}

void CheckRecord(const DomainRootEntity& d)
{
    CheckText(d.RootName), CheckText(d.RegDate), CheckText(d.ExpireDate), CheckText(d.Dns);
}

void CheckRecord(const DomainEntity& d)
{
    CheckText(d.DomainName), CheckText(d.RootName), CheckText(d.RegDate), CheckText(d.OwnerName);
    CheckText(d.UserID), CheckText(d.Account);
}

void CheckRecord(const ServiceEntity& s)
{
    CheckText(s.DomainName), CheckText(s.ServiceName), CheckText(s.PurchaseDate), CheckText(s.ExpireDate);
}

void CheckRecord(const ServiceTypeEntity& s)
{
    CheckText(s.ServiceName), CheckText(s.ServiceDescription), CheckText(s.PageUrl);
}

template <typename T>
void InvokeInto(SOAP_RESULT* r, const char* method, int op)
{
    T rec;
    // The record is passed as a char pointer, the form mapinvokeresult takes for every operation.
    mapinvokeresult(r, method, op, reinterpret_cast<char*>(&rec));
    CheckRecord(rec);
}

template <typename T>
void QueryList(SOAP_RESULT* r, const char* method, SoapOperation op)
{
    PtrList list;
    // The list owns nothing. Each record is taken off the head, must have bInitialized set, and is
    // deleted here.
    mapqueryresult(r, method, op, &list);
    while (!list.IsEmpty())
    {
        T* rec = static_cast<T*>(list.RemoveHead());
        if (!rec->bInitialized)
            abort();
        CheckRecord(*rec);
        delete rec;
    }
}

template <typename T>
void QueryOne(SOAP_RESULT* r, const char* method, SoapOperation op)
{
    T rec;
    // Single-record operations take the record's own address in place of a list.
    mapqueryresult(r, method, op, &rec);
    CheckRecord(rec);
}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty input has no operation byte, and inputs above 1 MiB are skipped.
    if (size < 1 || size > (1 << 20))
        return 0;
    Log::logLevel = 0;
    // The string drops the operation byte and gives the body the terminating NUL that fuzzer data
    // lacks.
    const std::string xml(reinterpret_cast<const char*>(data) + 1, size - 1);
    CHttpSoap soap;
    SOAP_RESULT result;
    // A rejected reply must leave the result as it started: invoke result -1, no return text, no
    // nodes.
    if (!soap.AnalyzeResponseXML(xml.c_str(), &result))
    {
        if (result.nInvokeResult != -1 || result.szRet != nullptr || !result.resultlist.empty())
            abort();
        return 0;
    }
    if (result.nInvokeResult != 1 || result.szRet == nullptr || result.resultlist.empty())
        abort();
    CheckNumbering(result);

    // The method is the reply element's name without "Response", so seeds can aim at any mapping.
    std::string method = result.resultlist.front()->szName;
    // For example "FooResponse" becomes "Foo"; a name of just "Response" stays whole because it is
    // not longer than 8.
    if (method.size() > 8 && method.compare(method.size() - 8, 8, "Response") == 0)
        method.resize(method.size() - 8);
    const char* m = method.c_str();

    // Cases 0 to 9 map into typed records. Every byte whose remainder is 10 passes its own value
    // as the operation, with no output, so values matching no mapping are tried too.
    switch (data[0] % 11)
    {
    case 0: InvokeInto<MiscInfo>(&result, m, User_MiscInfo); break;
    case 1: InvokeInto<DomainSiteDetail>(&result, m, Domain_SiteDetail); break;
    case 2: InvokeInto<DomainExtInfo>(&result, m, Domain_ExtInfo); break;
    case 3:
    {
        char ip[QM_CLIENTIP_BUFLEN];
        // Starts empty so that CheckText holds even when the mapping writes nothing.
        ip[0] = '\0';
        mapinvokeresult(&result, m, User_GetClientIP, ip);
        CheckText(ip);
        break;
    }
    case 4: QueryList<DomainRootEntity>(&result, m, DomainRootEntityList); break;
    case 5: QueryList<DomainEntity>(&result, m, DomainEntityList); break;
    case 6: QueryOne<UserInfo>(&result, m, User_UserInfo); break;
    case 7: QueryOne<UserExtInfo>(&result, m, User_UserExtInfo); break;
    case 8: QueryList<ServiceEntity>(&result, m, Service_SvcInfo); break;
    case 9: QueryList<ServiceTypeEntity>(&result, m, Service_ServiceList); break;
    default: mapqueryresult(&result, m, SoapOperation(data[0]), nullptr); break;
    }
    // After any mapping the node list must be empty.
    if (!result.resultlist.empty())
        abort();
    return 0;
}
