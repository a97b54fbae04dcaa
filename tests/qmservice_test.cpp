// CQMService: the authenticated GetMiscInfo request against a golden text, the mappings of
// reply documents into MiscInfo, domain details, account records and record lists, and the
// session states (no connection, unknown operation).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "QMGlobal.h"
#include "clock.h"
#include "log.h"
#include "qmconst.h"
#include "qmservice.h"
#include "strutil.h"
#include "support/httppeer.h"
#include "support/process.h"

namespace
{
std::string Envelope(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
           body + "</soap:Body></soap:Envelope>";
}

// A reply element <M>Response holding the given children.
std::string Response(const std::string& method, const std::string& children)
{
    // The reply element is the method name followed by "Response"; the mapping functions look for
    // "<method>Result" among its direct children, as the cases below show.
    return Envelope("<" + method + "Response xmlns=\"" QM_SERVICE_NAMESPACE "\">" + children + "</" + method +
                    "Response>");
}

std::string Describe(const MiscInfo& m)
{
    // Flattens every field of a MiscInfo into one line, so a whole record is compared with one
    // string and a mismatch shows every field at once.
    return std::string("init=") + (m.bInitialized ? "1" : "0") + " ver=" + m.LastClientVersion + " ip=" + m.ClientIP +
           " server=" + m.QMServer + " ad=" + m.ADPageUrl + " ba=" + m.QuillBaPageUrl + " notice=" + m.NoticePageUrl +
           " dl=" + m.QMDownLoadPageUrl + " type=" + std::to_string(m.UserType);
}

std::string Describe(const DomainSiteDetail& d)
{
    // Web and FTP appear as flag:port pairs, so "web=1:8080 ftp=0:0" means only the web fields
    // were set.
    return std::string("init=") + (d.bInitialized ? "1" : "0") + " cate=" + d.CateName + " domain=" + d.DomainName +
           " desc=" + d.Description + " producer=" + d.Producer + " tt=" + std::to_string(d.OnLineTimeType) +
           " start=" + d.OnLineTimeStart + " end=" + d.OnLineTimeEnd + " web=" + std::to_string(d.IsWeb) + ":" +
           std::to_string(d.WebPort) + " ftp=" + std::to_string(d.IsFtp) + ":" + std::to_string(d.FtpPort);
}

std::string Describe(const DomainExtInfo& d)
{
    return std::string("init=") + (d.bInitialized ? "1" : "0") + " domain=" + d.DomainName + " ip=" + d.IP +
           " cname=" + d.CName + " mx=" + d.Mx + " backup=" + d.BackupUrl;
}

std::string Describe(const UserInfo& u)
{
    return std::string("init=") + (u.bInitialized ? "1" : "0") + " id=" + u.ID + " account=" + u.Account +
           " email=" + u.Email + " reg=" + u.RegDate + " money=" + std::to_string(u.Money1) + "/" +
           std::to_string(u.Money2) + " type=" + u.UserType + " ip=" + u.IP;
}

std::string Describe(const UserExtInfo& u)
{
    return std::string("init=") + (u.bInitialized ? "1" : "0") + " account=" + u.Account + " q=" + u.PWDQuestion +
           " male=" + std::to_string(u.IsMale) + " city=" + u.City + " fax=" + u.Fax;
}

std::string Describe(const DomainRootEntity& d)
{
    // The record's nID leads with '#', and " uninit" appears only for a record that was not
    // initialised.
    return std::string("#") + std::to_string(d.nID) + (d.bInitialized ? "" : " uninit") + " " + d.RootName + " " +
           d.RegDate + " " + d.ExpireDate + " " + std::to_string(d.StatusCode) + " " + d.Dns;
}

std::string Describe(const DomainEntity& d)
{
    return std::string("#") + std::to_string(d.nID) + (d.bInitialized ? "" : " uninit") + " " + d.DomainName + " " +
           d.RootName + " " + d.RegDate + " " + d.OwnerName + " " + d.UserID + " " + d.Account + " " +
           std::to_string(d.StatusCode) + " " + std::to_string(d.IsFree);
}

std::string Describe(const ServiceEntity& s)
{
    // "uninit " leads the line only when the record was not initialised.
    return std::string(s.bInitialized ? "" : "uninit ") + s.DomainName + " " + std::to_string(s.ServiceTypeID) + " " +
           s.ServiceName + " " + s.PurchaseDate + " " + s.ExpireDate;
}

std::string Describe(const ServiceTypeEntity& s)
{
    return std::string(s.bInitialized ? "" : "uninit ") + std::to_string(s.ID) + " " + s.ServiceName + " " +
           s.ServiceDescription + " " + std::to_string(s.ServicePrice) + " " + s.PageUrl;
}

// Takes the records of a list query out of the list, described one per line, and frees them.
template <typename T>
std::string DrainList(PtrList& list)
{
    std::string out;
    while (!list.IsEmpty())
    {
        // The list holds untyped pointers, so the caller must name the record type that matches
        // the operation the list was filled for; the records belong to the caller and are deleted
        // here.
        T* rec = static_cast<T*>(list.RemoveHead());
        out += Describe(*rec) + "\n";
        delete rec;
    }
    return out;
}

// Analyses a reply document into a fresh SOAP_RESULT; false when it is no SOAP reply.
bool Analyse(const std::string& xml, SOAP_RESULT* result)
{
    CHttpSoap soap;
    // Each call uses a fresh CHttpSoap, so no state carries over from one document to the next.
    return soap.AnalyzeResponseXML(xml.c_str(), result);
}

class QuietLog : public ::testing::Test
{
protected:
    // Each test runs with the log level at 0 and a fake clock installed; TearDown restores the
    // earlier level.
    void SetUp() override
    {
        m_level = Log::logLevel;
        Log::logLevel = 0;
    }
    void TearDown() override { Log::logLevel = m_level; }

    FakeClock clock;
    ScopedClock scoped{&clock};
    int m_level = 0;
};

using QMServiceTest = QuietLog;

// A 200-character value is cut to these 127 characters when copied into a field that holds 127
// characters and a terminator, such as QMServer or the client IP buffer.
const std::string k127(127, 'x');
const std::string k200(200, 'x');
}

TEST_F(QMServiceTest, GetMiscInfoRequestMatchesGolden)
{
    // The golden text is the exact request expected on the wire, apart from the host line.
    std::string golden = ReadFileText(SourcePath("tests/golden/GetMiscInfo.request"));
    ASSERT_FALSE(golden.empty());
    HttpPeer peer;
    peer.Serve({Reply(HttpResponse(Response("GetMiscInfo", "<GetMiscInfoResult>0</GetMiscInfoResult>"
                                                           "<info><QMServer>up.example</QMServer></info>")))});
    MiscInfo info;
    {
        CQMService service;
        // initservice returns 1 on success; soapinvoke returns the reply's result code, 0 here.
        ASSERT_EQ(service.initservice("0.0.0.0", peer.HostPort().c_str(), "testuser", "secret"), 1);
        InvokeSPList params{INVOKE_PARAM("clientversion", "3.1.8.0")};
        EXPECT_EQ(service.soapinvoke("/userinfo.asmx", "GetMiscInfo", &params, User_MiscInfo,
                                     reinterpret_cast<char*>(&info)),
                  0);
        EXPECT_EQ(service.terminateservice(), 1);
    }
    peer.Join();
    EXPECT_STREQ(info.QMServer, "up.example");
    ASSERT_EQ(peer.Requests().size(), 1u);
    // "@HOST@" is six characters long; it is replaced by the peer's address, which changes from
    // run to run.
    golden.replace(golden.find("@HOST@"), 6, peer.HostPort());
    EXPECT_EQ(peer.Requests()[0], golden);
}

TEST_F(QMServiceTest, MiscInfoMapping)
{
    struct Case
    {
        const char* name;
        std::string children;   // of the GetMiscInfoResponse element
        int code;
        std::string record;     // Describe() of a record that held "old" values before
    };
    // The starting record has init=0, so a case that leaves this string unchanged proves that
    // mapping wrote nothing at all, not even the flag.
    const std::string old = "init=0 ver=1.0 ip=1.1.1.1 server=old.example ad= ba= notice= dl= type=2";
    const std::vector<Case> cases = {
        {"result 0 fills exactly the fields present",
         "<GetMiscInfoResult>0</GetMiscInfoResult><info><ClientIP>10.0.0.9</ClientIP><UserType>1</UserType></info>", 0,
         "init=1 ver=1.0 ip=10.0.0.9 server=old.example ad= ba= notice= dl= type=1"},
        {"every field",
         "<GetMiscInfoResult>0</GetMiscInfoResult><i><LastClientVersion>3.2</LastClientVersion>"
         "<ClientIP>10.0.0.9</ClientIP><QMServer>up.example</QMServer><ADPageUrl>a</ADPageUrl>"
         "<QuillBaPageUrl>b</QuillBaPageUrl><NoticePageUrl>n</NoticePageUrl><QMDownLoadPageUrl>d</QMDownLoadPageUrl>"
         "<UserType>7</UserType></i>",
         0, "init=1 ver=3.2 ip=10.0.0.9 server=up.example ad=a ba=b notice=n dl=d type=7"},
        {"result 1 leaves the record", "<GetMiscInfoResult>1</GetMiscInfoResult><i><QMServer>x</QMServer></i>", 1, old},
        {"no result element", "<i><QMServer>x</QMServer></i><Other>0</Other>", -1, old},
        {"result element below the reply's children",
         "<wrap><GetMiscInfoResult>0</GetMiscInfoResult></wrap><i><QMServer>x</QMServer></i>", -1, old},
        {"record without fields", "<GetMiscInfoResult>0</GetMiscInfoResult><i><QMServer /></i>", 0, old},
        {"result without digits counts as 0", "<GetMiscInfoResult>ok</GetMiscInfoResult><i><QMServer>s</QMServer></i>",
         0, "init=1 ver=1.0 ip=1.1.1.1 server=s ad= ba= notice= dl= type=2"},
        {"names are compared whole and case-sensitively",
         "<GetMiscInfoResult>0</GetMiscInfoResult><i><qmserver>a</qmserver><QMServerX>b</QMServerX>"
         "<Unknown>c</Unknown></i>",
         0, "init=1 ver=1.0 ip=1.1.1.1 server=old.example ad= ba= notice= dl= type=2"},
        {"fields only under node 2",
         "<GetMiscInfoResult>0</GetMiscInfoResult><i><x><QMServer>deep</QMServer></x><UserType>4</UserType></i>"
         "<QMServer>top</QMServer>",
         0, "init=1 ver=1.0 ip=1.1.1.1 server=old.example ad= ba= notice= dl= type=4"},
        {"a long value is cut to the field", "<GetMiscInfoResult>0</GetMiscInfoResult><i><QMServer>" + k200 +
                                                 "</QMServer><UserType>99999999999</UserType></i>",
         0, "init=1 ver=1.0 ip=1.1.1.1 server=" + k127 + " ad= ba= notice= dl= type=2147483647"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        MiscInfo info;
        qm_copy(info.LastClientVersion, "1.0");
        qm_copy(info.ClientIP, "1.1.1.1");
        qm_copy(info.QMServer, "old.example");
        info.UserType = 2;
        SOAP_RESULT result;
        // Only the reply's children vary; the SOAP envelope and the Response element are the same
        // for every case.
        ASSERT_TRUE(Analyse(Response("GetMiscInfo", c.children), &result));
        EXPECT_EQ(mapinvokeresult(&result, "GetMiscInfo", User_MiscInfo, reinterpret_cast<char*>(&info)), c.code);
        EXPECT_EQ(Describe(info), c.record);
        // The node list of the SOAP_RESULT is empty after mapping in every case, including those
        // that fail or copy nothing.
        EXPECT_TRUE(result.resultlist.empty());
    }
}

TEST_F(QMServiceTest, DomainDetailAndClientIPMapping)
{
    SOAP_RESULT site;
    // The fields come in a different order than the record declares them; mapping goes by name,
    // and fields that are absent keep their zero or empty defaults.
    ASSERT_TRUE(Analyse(Response("GetSite", "<GetSiteResult>0</GetSiteResult><d><WebPort>8080</WebPort>"
                                            "<Producer>p</Producer><IsWeb>1</IsWeb><CateName>c</CateName>"
                                            "<OnLineTimeType>2</OnLineTimeType><OnLineTimeEnd>e</OnLineTimeEnd></d>"),
                        &site));
    DomainSiteDetail detail;
    EXPECT_EQ(mapinvokeresult(&site, "GetSite", Domain_SiteDetail, reinterpret_cast<char*>(&detail)), 0);
    EXPECT_EQ(Describe(detail), "init=1 cate=c domain= desc= producer=p tt=2 start= end=e web=1:8080 ftp=0:0");

    SOAP_RESULT ext;
    ASSERT_TRUE(Analyse(Response("GetExt", "<GetExtResult>0</GetExtResult><d><DomainName>a.example</DomainName>"
                                           "<IP>1.2.3.4</IP><CName>c</CName><Mx>m</Mx><BackupUrl>b</BackupUrl></d>"),
                        &ext));
    DomainExtInfo extInfo;
    EXPECT_EQ(mapinvokeresult(&ext, "GetExt", Domain_ExtInfo, reinterpret_cast<char*>(&extInfo)), 0);
    EXPECT_EQ(Describe(extInfo), "init=1 domain=a.example ip=1.2.3.4 cname=c mx=m backup=b");

    // The address is a direct child of the reply, after the result; it is cut to the buffer.
    SOAP_RESULT ip;
    ASSERT_TRUE(Analyse(Response("GetClientIP", "<GetClientIPResult>0</GetClientIPResult><ip>" + k200 + "</ip>"), &ip));
    // Filling the buffer with '#' and leaving eight bytes of slack makes any write past
    // QM_CLIENTIP_BUFLEN show up at that index.
    char buffer[QM_CLIENTIP_BUFLEN + 8];
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(mapinvokeresult(&ip, "GetClientIP", User_GetClientIP, buffer), 0);
    EXPECT_EQ(std::string(buffer), k127);
    EXPECT_EQ(buffer[QM_CLIENTIP_BUFLEN], '#');

    // An operation without a mapping copies nothing but still reports the code.
    SOAP_RESULT other;
    ASSERT_TRUE(Analyse(Response("GetSite", "<GetSiteResult>3</GetSiteResult><d><WebPort>1</WebPort></d>"), &other));
    DomainSiteDetail untouched;
    // The reply's code 3 is still returned, while the record keeps its default WebPort of 0.
    EXPECT_EQ(mapinvokeresult(&other, "GetSite", NoRetOperation, reinterpret_cast<char*>(&untouched)), 3);
    EXPECT_EQ(untouched.WebPort, 0);
}

TEST_F(QMServiceTest, EveryReplyNodeIsLoggedInOrder)
{
    TempDir dir;
    std::string logPath = dir.File("qm.log");
    // The log is opened at level 1 so every reply node is written to the file.
    Log::open(logPath.c_str(), 1);
    HttpPeer peer;
    peer.Serve({Reply(HttpResponse(Response("GetMiscInfo", "<GetMiscInfoResult>0</GetMiscInfoResult>"
                                                           "<info><ClientIP>10.0.0.9</ClientIP></info>")))});
    MiscInfo info;
    {
        CQMService service;
        ASSERT_EQ(service.initservice("0.0.0.0", peer.HostPort().c_str(), "u", "p"), 1);
        EXPECT_EQ(service.soapinvoke("/userinfo.asmx", "GetMiscInfo", nullptr, User_MiscInfo,
                                     reinterpret_cast<char*>(&info)),
                  0);
    }
    // Closing the log before reading it makes every line of the call visible in the file.
    Log::closeLog();
    Log::logLevel = 0;
    std::string text = ReadFileText(logPath);
    std::string lines;
    // The same extraction as LogMessages in the getmiscinfo test: from the first "| " of each line
    // through its newline.
    for (size_t pos = 0; (pos = text.find("| ", pos)) != std::string::npos;)
    {
        size_t end = text.find('\n', pos);
        lines += text.substr(pos + 2, end - pos - 1);
        pos = end;
    }
    EXPECT_EQ(lines, "Soapinvoke begined with url: /userinfo.asmx/GetMiscInfo\n"
                     "RESULT_NODE: GetMiscInfoResponse, , PID: -1\n"
                     "RESULT_NODE: GetMiscInfoResult, 0, PID: 0\n"
                     "RESULT_NODE: info, , PID: 0\n"
                     "RESULT_NODE: ClientIP, 10.0.0.9, PID: 2\n");
    // The password, written after the user and a slash, must not appear anywhere in the log.
    EXPECT_EQ(text.find("p/"), std::string::npos);
}

TEST_F(QMServiceTest, ListQueryMapping)
{
    struct Case
    {
        const char* name;
        SoapOperation op;
        const char* method;
        std::string children;
        int code;
        std::string records;
    };
    const std::string long40(40, 'o');
    const std::vector<Case> cases = {
        {"two domains in document order", DomainEntityList, "GetDomains",
         "<GetDomainsResult>0</GetDomainsResult><arr>"
         "<DomainEntity><DomainName>a.example</DomainName><IsFree>1</IsFree><Bogus>z</Bogus></DomainEntity>"
         "<DomainEntity><DomainName>b.example</DomainName><RootName>example</RootName><RegDate>2020</RegDate>"
         "<OwnerName>" + long40 + "</OwnerName><UserID>7</UserID><Account>acc</Account><StatusCode>3</StatusCode>"
         "</DomainEntity></arr>",
         0,
         "#3 a.example      0 1\n#7 b.example example 2020 " + long40.substr(0, 31) + " 7 acc 3 0\n"},
        {"result 1 appends nothing", DomainEntityList, "GetDomains",
         "<GetDomainsResult>1</GetDomainsResult><arr><d><DomainName>a</DomainName></d></arr>", 1, ""},
        {"empty array", DomainEntityList, "GetDomains", "<GetDomainsResult>0</GetDomainsResult><arr />", 0, ""},
        {"no result element", DomainEntityList, "GetDomains", "<arr><d><DomainName>a</DomainName></d></arr>", -1, ""},
        {"record element without fields makes no record", DomainEntityList, "GetDomains",
         "<GetDomainsResult>0</GetDomainsResult><arr><d /><d><DomainName>b</DomainName></d></arr>", 0,
         "#3 b      0 0\n"},
        {"domain roots", DomainRootEntityList, "GetDomainRoots",
         "<GetDomainRootsResult>0</GetDomainRootsResult><arr><r><RootName>example</RootName><RegDate>r</RegDate>"
         "<ExpireDate>" + long40 + "</ExpireDate><StatusCode>2</StatusCode><Dns>ns</Dns></r></arr>",
         0, "#3 example r " + long40.substr(0, 31) + " 2 ns\n"},
        {"services", Service_SvcInfo, "GetDomainService",
         "<GetDomainServiceResult>0</GetDomainServiceResult><arr><s><DomainName>a</DomainName>"
         "<ServiceTypeID>4</ServiceTypeID><ServiceName>web</ServiceName><PurchaseDate>p</PurchaseDate>"
         "<ExpireDate>e</ExpireDate></s></arr>",
         0, "a 4 web p e\n"},
        {"service types", Service_ServiceList, "GetServiceList",
         "<GetServiceListResult>0</GetServiceListResult><arr><t><ID>5</ID><ServiceName>n</ServiceName>"
         "<ServiceDescription>d</ServiceDescription><ServicePrice>30</ServicePrice><PageUrl>u</PageUrl></t>"
         "<t><ID>6</ID></t></arr>",
         0, "5 n d 30 u\n6   0 \n"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SOAP_RESULT result;
        ASSERT_TRUE(Analyse(Response(c.method, c.children), &result));
        PtrList list;
        EXPECT_EQ(mapqueryresult(&result, c.method, c.op, &list), c.code);
        std::string records;
        // The list holds untyped pointers, so the record type used to drain it must be the one
        // that matches the operation.
        if (c.op == DomainEntityList)
            records = DrainList<DomainEntity>(list);
        else if (c.op == DomainRootEntityList)
            records = DrainList<DomainRootEntity>(list);
        else if (c.op == Service_SvcInfo)
            records = DrainList<ServiceEntity>(list);
        else
            records = DrainList<ServiceTypeEntity>(list);
        EXPECT_EQ(records, c.records);
    }
}

TEST_F(QMServiceTest, SingleRecordQueryMapping)
{
    SOAP_RESULT user;
    ASSERT_TRUE(Analyse(Response("GetUserInfo", "<GetUserInfoResult>0</GetUserInfoResult><u><ID>42</ID>"
                                                "<Account>acc</Account><Email>e@x</Email><RegDate>r</RegDate>"
                                                "<Money1>12</Money1><Money2>-3</Money2><UserType>1</UserType>"
                                                "<IP>1.2.3.4</IP><Extra>z</Extra></u>"),
                        &user));
    UserInfo info;
    // Extra is ignored and the negative Money2 is kept with its sign.
    EXPECT_EQ(mapqueryresult(&user, "GetUserInfo", User_UserInfo, &info), 0);
    EXPECT_EQ(Describe(info), "init=1 id=42 account=acc email=e@x reg=r money=12/-3 type=1 ip=1.2.3.4");

    SOAP_RESULT ext;
    ASSERT_TRUE(Analyse(Response("GetUserExtInfo", "<GetUserExtInfoResult>0</GetUserExtInfoResult><u>"
                                                   "<Account>acc</Account><PWDQuestion>q</PWDQuestion>"
                                                   "<IsMale>1</IsMale><City>c</City><Fax>f</Fax></u>"),
                        &ext));
    UserExtInfo extInfo;
    EXPECT_EQ(mapqueryresult(&ext, "GetUserExtInfo", User_UserExtInfo, &extInfo), 0);
    EXPECT_EQ(Describe(extInfo), "init=1 account=acc q=q male=1 city=c fax=f");

    SOAP_RESULT refused;
    ASSERT_TRUE(Analyse(Response("GetUserInfo", "<GetUserInfoResult>5</GetUserInfoResult><u><ID>1</ID></u>"),
                        &refused));
    UserInfo untouched;
    // A refusing code of 5 is returned, and the record keeps all its defaults, including
    // bInitialized false.
    EXPECT_EQ(mapqueryresult(&refused, "GetUserInfo", User_UserInfo, &untouched), 5);
    EXPECT_EQ(Describe(untouched), "init=0 id= account= email= reg= money=0/0 type= ip=");
}

TEST_F(QMServiceTest, QueriesOnTheWire)
{
    struct Query
    {
        SoapOperation op;
        const char* url;
        const char* method;
    };
    const Query queries[] = {
        {DomainRootEntityList, "/DomainRootInfo.asmx", "GetDomainRoots"},
        {DomainEntityList, "/DomainInfo.asmx", "GetDomains"},
        {User_UserInfo, "/UserInfo.asmx", "GetUserInfo"},
        {User_UserExtInfo, "/UserInfo.asmx", "GetUserExtInfo"},
        {Service_SvcInfo, "/serviceinfo.asmx", "GetDomainService"},
        {Service_ServiceList, "/serviceinfo.asmx", "GetServiceList"},
    };
    std::vector<HttpAnswer> answers;
    // The peer answers the requests in order, so the answers are built in the same order as the
    // calls below.
    for (const Query& q : queries)
    {
        // Lists hold records under node 2; a single record is node 2 itself.
        bool single = q.op == User_UserInfo || q.op == User_UserExtInfo;
        std::string record = "<r><Account>acc</Account><DomainName>d</DomainName></r>";
        answers.push_back(Reply(HttpResponse(Response(
            q.method, std::string("<") + q.method + "Result>0</" + q.method + "Result>" +
                          (single ? record : "<a>" + record + "</a>")))));
    }
    HttpPeer peer;
    peer.Serve(answers);
    {
        CQMService service;
        ASSERT_EQ(service.initservice("0.0.0.0", peer.HostPort().c_str(), "u", "p"), 1);
        // Operations that are not queries send nothing.
        EXPECT_EQ(service.doserviceop(User_MiscInfo, nullptr, nullptr), -1);
        EXPECT_EQ(service.doserviceop(SoapOperation(77), nullptr, nullptr), -1);

        PtrList roots, domains, services, types;
        UserInfo user;
        UserExtInfo ext;
        EXPECT_EQ(service.doserviceop(DomainRootEntityList, nullptr, &roots), 0);
        EXPECT_EQ(service.doserviceop(DomainEntityList, nullptr, &domains), 0);
        EXPECT_EQ(service.doserviceop(User_UserInfo, nullptr, &user), 0);
        EXPECT_EQ(service.doserviceop(User_UserExtInfo, nullptr, &ext), 0);
        EXPECT_EQ(service.doserviceop(Service_SvcInfo, nullptr, &services), 0);
        EXPECT_EQ(service.doserviceop(Service_ServiceList, nullptr, &types), 0);
        // Each reply record holds only Account and DomainName, so each record type takes just the
        // fields it has, and the rest stay empty or 0.
        EXPECT_EQ(DrainList<DomainRootEntity>(roots), "#3    0 \n");
        EXPECT_EQ(DrainList<DomainEntity>(domains), "#3 d     acc 0 0\n");
        EXPECT_STREQ(user.Account, "acc");
        EXPECT_STREQ(ext.Account, "acc");
        EXPECT_EQ(DrainList<ServiceEntity>(services), "d 0   \n");
        EXPECT_EQ(DrainList<ServiceTypeEntity>(types), "0   0 \n");
    }
    peer.Join();
    ASSERT_EQ(peer.Requests().size(), 6u);
    for (size_t i = 0; i < 6; ++i)
    {
        const std::string& r = peer.Requests()[i];
        // rfind(..., 0) == 0 checks that the request starts with the POST line of that operation's
        // URL.
        EXPECT_EQ(r.rfind(std::string("POST ") + queries[i].url + " HTTP/1.1\r\n", 0), 0u) << r;
        EXPECT_NE(r.find(std::string("SOAPAction: \"" QM_SERVICE_NAMESPACE) + queries[i].method + "\"\r\n"),
                  std::string::npos);
        // With no parameters, the method element in the body is empty and self-closed.
        EXPECT_NE(r.find(std::string("<soap:Body><") + queries[i].method + " xmlns=\"" QM_SERVICE_NAMESPACE "\" />"),
                  std::string::npos);
        EXPECT_NE(r.find("<AuthHeader"), std::string::npos);
    }
}

TEST_F(QMServiceTest, SessionWithoutConnection)
{
    std::string target = "127.0.0.1:" + std::to_string(UnusedPort());
    CQMService service;
    UserInfo user;
    MiscInfo info;
    // Before any initservice, doserviceop returns 0 without filling the record.
    EXPECT_EQ(service.doserviceop(User_UserInfo, nullptr, &user), 0);
    testing::internal::CaptureStdout();
    // initservice returns 0 when the connection fails; the failure message on stdout is captured
    // only to keep it out of the test output.
    EXPECT_EQ(service.initservice("0.0.0.0", target.c_str(), "u", "p"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(service.doserviceop(User_UserInfo, nullptr, &user), 0);
    EXPECT_FALSE(user.bInitialized);
    // soapinvoke returns -1 with no session and leaves the record uninitialised.
    EXPECT_EQ(service.soapinvoke("/userinfo.asmx", "GetMiscInfo", nullptr, User_MiscInfo,
                                 reinterpret_cast<char*>(&info)),
              -1);
    EXPECT_FALSE(info.bInitialized);
    EXPECT_EQ(service.terminateservice(), 1);
    // terminateservice returns 1 even when it is called again after an earlier call or after a
    // failed initservice.
    EXPECT_EQ(service.terminateservice(), 1);
}
