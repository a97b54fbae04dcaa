// CHttpSoap: the request envelope and header lines on the wire, and the flattening of replies
// into numbered RESULT_NODE records (a table of reply documents).
#include <gtest/gtest.h>

#include <string>

#include "clock.h"
#include "qmconst.h"
#include "soap/HttpSoap.h"
#include "support/httppeer.h"

namespace
{
// The XML declaration comes before every request body and counts toward its Content-Length,
// because ExpectedPost measures the body after adding it.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
// This is the opening tag exactly as the client writes it; requests are compared byte for byte, so
// the order of the three namespace declarations matters.
const std::string kEnvOpen =
    "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">";
// This is the xmlns of the method and header elements, and also the SOAPAction value once the
// method name is appended directly to it.
const std::string kNs = QM_SERVICE_NAMESPACE;

// "id/parent name=value" per node, in list order.
std::string Flatten(const SOAP_RESULT& r)
{
    std::string out;
    // Nodes appear in the order the parser numbered them; the reply element itself has parent -1,
    // so its line reads "0/-1".
    for (const RESULT_NODE* n : r.resultlist)
        out += std::to_string(n->nID) + "/" + std::to_string(n->nParentID) + " " + n->szName + "=" + n->szValue + "\n";
    return out;
}

std::string Envelope(const std::string& body)
{
    // There is no white space between tags, so any text node in a parsed reply comes only from the
    // body a test passes in.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
           "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>" +
           body + "</soap:Body></soap:Envelope>";
}

std::string ExpectedPost(const std::string& host, const std::string& method, const std::string& xml)
{
    std::string body = kDecl + xml;
    // The header lines are in the order the client sends them; SOAPAction is kNs with the method
    // name appended and no separator, in quotes, e.g. kNs + "Ping".
    return "POST /svc.asmx HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nSOAPAction: \"" + kNs + method + "\"\r\n\r\n" + body;
}

// Installs a FakeClock for every test; scoped is declared after clock, so it is built after it and
// torn down before it.
class HttpSoapTest : public ::testing::Test
{
protected:
    FakeClock clock;
    ScopedClock scoped{&clock};
};
}

TEST_F(HttpSoapTest, EnvelopeOnTheWire)
{
    HttpPeer peer;
    const std::string reply = HttpResponse(Envelope("<PingResponse><PingResult>0</PingResult></PingResponse>"));
    // One Connect serves both invokes, so the peer must have a reply queued for each request on
    // that connection.
    peer.Serve({Reply(reply), Reply(reply)});
    CHttpSoap soap;
    ASSERT_TRUE(soap.Connect(peer.HostPort().c_str(), 80, "0.0.0.0"));

    // No header set, no parameters: only soap:Body, and the method in its short form.
    SOAP_RESULT first;
    EXPECT_TRUE(soap.SoapInvoke("/svc.asmx", "Ping", nullptr, &first));

    SPList head{SOAP_PARAM("Account", "gu\xd6\xd0"), SOAP_PARAM("Password", "0123")};
    // SetSoapHead takes the parameters out of the list, so head is empty afterwards and cannot be
    // reused for a second header.
    soap.SetSoapHead("AuthHeader", &head);
    EXPECT_TRUE(head.empty());
    // Covers all four escaped characters, an empty value that still gets an open and a close tag,
    // and a control byte written as a hex character reference.
    SPList params{SOAP_PARAM("q", "a & b < c > d \"e\""), SOAP_PARAM("empty", ""), SOAP_PARAM("ctl", "x\x01y")};
    SOAP_RESULT second;
    EXPECT_TRUE(soap.SoapInvoke("/svc.asmx", "Echo", &params, &second));
    // The connection ends before Join, and the recorded requests are read only after Join returns.
    soap.Close();
    peer.Join();

    // The first request has no soap:Header at all, and its method element is self-closing because
    // no parameters were given.
    ASSERT_EQ(peer.Requests().size(), 2u);
    EXPECT_EQ(peer.Requests()[0],
              ExpectedPost(peer.HostPort(), "Ping",
                           kEnvOpen + "<soap:Body><Ping xmlns=\"" + kNs + "\" /></soap:Body></soap:Envelope>"));
    // Escaped text counts in the length; bytes from 0x80 up go out raw.
    EXPECT_EQ(peer.Requests()[1],
              ExpectedPost(peer.HostPort(), "Echo",
                           kEnvOpen + "<soap:Header><AuthHeader xmlns=\"" + kNs +
                               "\"><Account>gu\xd6\xd0</Account><Password>0123</Password></AuthHeader></soap:Header>"
                               "<soap:Body><Echo xmlns=\"" + kNs +
                               "\"><q>a &amp; b &lt; c &gt; d &quot;e&quot;</q><empty></empty><ctl>x&#x01;y</ctl>"
                               "</Echo></soap:Body></soap:Envelope>"));
}

// A second SetSoapHead still leaves a single header element: its name becomes the later one, and
// the parameters are appended after the earlier ones.
TEST_F(HttpSoapTest, SecondSoapHeadAppends)
{
    HttpPeer peer;
    peer.Serve({Reply(HttpResponse(Envelope("<AResponse><AResult>0</AResult></AResponse>")))});
    CHttpSoap soap;
    ASSERT_TRUE(soap.Connect(peer.HostPort().c_str(), 80, "0.0.0.0"));
    SPList one{SOAP_PARAM("A", "1")};
    SPList two{SOAP_PARAM("B", "2")};
    soap.SetSoapHead("H1", &one);
    soap.SetSoapHead("H2", &two);
    SOAP_RESULT r;
    EXPECT_TRUE(soap.SoapInvoke("/svc.asmx", "A", nullptr, &r));
    soap.Close();
    peer.Join();
    ASSERT_EQ(peer.Requests().size(), 1u);
    // Only the header part is checked, so find is used instead of comparing the whole request.
    EXPECT_NE(peer.Requests()[0].find("<soap:Header><H2 xmlns=\"" + kNs + "\"><A>1</A><B>2</B></H2></soap:Header>"),
              std::string::npos)
        << peer.Requests()[0];
}

TEST_F(HttpSoapTest, FailedCallLeavesTheResultAsConstructed)
{
    // Three bad replies: one without Content-Length, whose trailing text is not taken as the body;
    // a body that is not XML; and a comment ahead of the reply element.
    const std::vector<HttpAnswer> answers = {
        Reply("HTTP/1.1 200 OK\r\n\r\n<not counted>"),
        Reply(HttpResponse("this is not xml")),
        Reply(HttpResponse(Envelope("<!-- first --><R><RResult>0</RResult></R>"))),
    };
    for (const HttpAnswer& a : answers)
    {
        HttpPeer peer;
        peer.Serve({a});
        CHttpSoap soap;
        ASSERT_TRUE(soap.Connect(peer.HostPort().c_str(), 80, "0.0.0.0"));
        SOAP_RESULT r;
        EXPECT_FALSE(soap.SoapInvoke("/svc.asmx", "R", nullptr, &r));
        // A failed call leaves all three fields at their constructed values: -1, null and an empty
        // list.
        EXPECT_EQ(r.nInvokeResult, -1);
        EXPECT_EQ(r.szRet, nullptr);
        EXPECT_TRUE(r.resultlist.empty());
    }
    CHttpSoap unconnected;
    SOAP_RESULT r;
    // An object that never connected refuses the call.
    EXPECT_FALSE(unconnected.SoapInvoke("/svc.asmx", "R", nullptr, &r));
}

TEST(HttpSoapAnalyze, ReplyDocuments)
{
    struct Case
    {
        const char* name;
        std::string xml;
        bool ok;
        std::string nodes;
    };
    // 100000 unclosed open tags make a document nested deeper than the parser accepts.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<a>";
    // With R, RResult and L counted, the document holds 4103 elements, more than a reply may have.
    std::string wide = "<R><RResult>0</RResult><L>";
    for (int i = 0; i < 4100; ++i)
        wide += "<i>1</i>";
    wide += "</L></R>";
    // Ids follow document order, depth first, and each parent id is the id of the enclosing
    // element. In the nested case the second i is 5 under L (2), and its children n and m are 6
    // and 7 under 5. Empty elements such as ADPageUrl get no node.
    const std::vector<Case> cases = {
        {"result and record, empty field skipped",
         Envelope("<GetMiscInfoResponse xmlns=\"urn:x\"><GetMiscInfoResult>0</GetMiscInfoResult><info>"
                  "<ClientIP>10.1.2.3</ClientIP><ADPageUrl /></info></GetMiscInfoResponse>"),
         true,
         "0/-1 GetMiscInfoResponse=\n1/0 GetMiscInfoResult=0\n2/0 info=\n3/2 ClientIP=10.1.2.3\n"},
        {"white space condensed, entities decoded",
         Envelope("<R>\n  <RResult>  0  </RResult>\n  <v>a   &amp;\n b &lt;c&gt;</v></R>"), true,
         "0/-1 R=\n1/0 RResult=0\n2/0 v=a & b <c>\n"},
        {"text before the first child element is the value", Envelope("<R>lead<x>1</x></R>"), true,
         "0/-1 R=lead\n1/0 x=1\n"},
        {"nested records number in document order",
         Envelope("<R><RResult>0</RResult><L><i><n>a</n></i><i><n>b</n><m>c</m></i></L></R>"), true,
         "0/-1 R=\n1/0 RResult=0\n2/0 L=\n3/2 i=\n4/3 n=a\n5/2 i=\n6/5 n=b\n7/5 m=c\n"},
        {"fault analysed like any reply",
         Envelope("<soap:Fault><faultcode>soap:Server</faultcode><faultstring>boom</faultstring></soap:Fault>"), true,
         "0/-1 soap:Fault=\n1/0 faultcode=soap:Server\n2/0 faultstring=boom\n"},
        {"comment before the reply element", Envelope("<!-- c --><R><RResult>0</RResult></R>"), false, ""},
        {"reply element without children", Envelope("<R />"), false, ""},
        {"empty body", Envelope(""), false, ""},
        {"body with another prefix", "<s:Envelope><s:Body><R><x>1</x></R></s:Body></s:Envelope>", false, ""},
        {"no element at all", "just text", false, ""},
        {"empty document", "", false, ""},
        {"unclosed reply", "<soap:Envelope><soap:Body><R><RResult>0</RResult>", false, ""},
        {"nesting too deep to parse", deep, false, ""},
        {"more elements than a reply may have", Envelope(wide), false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CHttpSoap soap;
        SOAP_RESULT r;
        // Each case gets a fresh object and result, so nothing carries over between cases.
        EXPECT_EQ(soap.AnalyzeResponseXML(c.xml.c_str(), &r), c.ok);
        EXPECT_EQ(Flatten(r), c.nodes);
        // nInvokeResult is 1 after a successful analysis and -1 otherwise; szRet is set only on
        // success.
        EXPECT_EQ(r.nInvokeResult, c.ok ? 1 : -1);
        EXPECT_EQ(r.szRet != nullptr, c.ok);
    }
}

TEST(HttpSoapAnalyze, ReplyTextAndFreshNumbering)
{
    CHttpSoap soap;
    const std::string xml = Envelope("<R a=\"1\"><RResult> 0 </RResult><e></e><t>x&lt;y</t></R>");
    SOAP_RESULT first;
    SOAP_RESULT second;
    ASSERT_TRUE(soap.AnalyzeResponseXML(xml.c_str(), &first));
    // Analysing twice with one object must restart numbering at 0, which the equal flattenings
    // below confirm.
    ASSERT_TRUE(soap.AnalyzeResponseXML(xml.c_str(), &second));
    // szRet keeps the reply element re-serialised. The attribute stays, text is trimmed, the empty
    // e is written self-closed and "<" is escaped again, while the node list drops e altogether.
    EXPECT_STREQ(first.szRet, "<R a=\"1\"><RResult>0</RResult><e /><t>x&lt;y</t></R>");
    EXPECT_EQ(Flatten(first), "0/-1 R=\n1/0 RResult=0\n2/0 t=x<y\n");
    EXPECT_EQ(Flatten(second), Flatten(first));
}
