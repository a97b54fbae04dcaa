/*
 * Answers one SOAP POST. It bounds the nesting depth before TinyXML sees the body, parses it, and
 * requires a SOAP 1.1 Envelope with a Body. It then matches the first element of that Body against
 * kMethods by path, local name and namespace, and checks SOAPAction. Malformed XML gets a plain
 * 400; a wrong method or action gets a 500 soap:Client fault. Otherwise the AuthHeader is checked
 * against the AccountBook, and the records kept for that account are written as escaped elements
 * in a Response envelope.
 */
#include "soapservice.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "md5.h"
#include "qmconst.h"
#include "simlog.h"

namespace {

const char kSoapEnvNs[] = "http://schemas.xmlsoap.org/soap/envelope/";
// TinyXML parses recursively; a request is a few levels deep, so anything deeper is refused
// before it is parsed.
const int kMaxNesting = 64;

// Result codes the client reads from the <name>Result element; records follow only with kOk.
enum Code { kOk = 0, kAuthFailed = 1, kServiceFailed = 2 };

// One row of the dispatch table. A call matches it only when the lower-cased path, the method's
// local name and its namespace all agree.
struct Method
{
    const char* path;   // lower case
    const char* name;
    const char* outName;           // the record or array element after the result element
    const RecordKind* kind;        // what one record holds (null: GetMiscInfo's own record)
    bool list;
};

// kind picks how records are written: null gives GetMiscInfo's fixed field list, list=false gives
// one field map, and list=true gives one element per row.
const Method kMethods[] = {
    {"/userinfo.asmx", "GetMiscInfo", "miscInfo", nullptr, false},
    {"/userinfo.asmx", "GetUserInfo", "userInfo", &kUserInfo, false},
    {"/userinfo.asmx", "GetUserExtInfo", "userExtInfo", &kUserExtInfo, false},
    {"/domainrootinfo.asmx", "GetDomainRoots", "domainRoots", &kDomainRoot, true},
    {"/domaininfo.asmx", "GetDomains", "domains", &kDomainEntry, true},
    {"/serviceinfo.asmx", "GetDomainService", "services", &kService, true},
    {"/serviceinfo.asmx", "GetServiceList", "serviceTypes", &kServiceType, true},
};

std::string Lower(std::string s)
{
    for (char& c : s)
        c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Escapes the five XML specials. Any other byte below 0x20, except tab, LF and CR, becomes a
// character reference, so 0x01 becomes "&#x01;". Bytes from 0x80 up pass through unchanged.
std::string Escape(const std::string& text)
{
    std::string out;
    for (unsigned char c : text)
    {
        switch (c)
        {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            {
                const char* hex = "0123456789ABCDEF";
                out += "&#x";
                out += hex[c >> 4];
                out += hex[c & 15];
                out += ';';
            }
            else
                out += char(c);
        }
    }
    return out;
}

// The element name is not escaped, so only fixed names from the tables or the request's own method
// name go here.
std::string Element(const std::string& name, const std::string& text)
{
    return "<" + name + ">" + Escape(text) + "</" + name + ">";
}

std::string Envelope(const std::string& body)
{
    return std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n") +
           "<soap:Envelope xmlns:soap=\"" + kSoapEnvNs +
           "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>" +
           body + "</soap:Body></soap:Envelope>";
}

// Fault answers keep the default text/xml type and leave why empty; the reason travels in
// faultstring, escaped.
WebAnswer Fault(const char* faultCode, const std::string& why)
{
    WebAnswer a;
    a.status = 500;
    a.body = Envelope("<soap:Fault><faultcode>" + std::string(faultCode) + "</faultcode>" +
                      Element("faultstring", why) + "<detail /></soap:Fault>");
    return a;
}

// Used where no SOAP body could be trusted, so the answer is plain text and why carries the reason
// to the caller's log.
WebAnswer BadRequest(const std::string& why)
{
    WebAnswer a;
    a.status = 400;
    a.contentType = "text/plain; charset=utf-8";
    a.body = "400 Bad Request: " + why + "\n";
    a.why = why;
    return a;
}

// The deepest element nesting of a document, counted without parsing it. Markup inside
// comments, CDATA, declarations and quoted attribute values is skipped, so the count never
// comes out lower than a parser's; it may come out higher for odd but valid documents.
int Nesting(const std::string& xml)
{
    // Trace for "<a><!--<x>--><b/></a>": <a> sets depth 1, the comment is skipped whole, <b/>
    // rises to 2 and drops back on "/>", and </a> returns to 0, so the result is 2. A close tag is
    // skipped up to its '>', and depth may go negative on stray closers without lowering deepest.
    int depth = 0, deepest = 0;
    size_t i = 0, n = xml.size();
    auto skipPast = [&](const char* end) {
        size_t at = xml.find(end, i);
        i = at == std::string::npos ? n : at + strlen(end);
    };
    while (i < n)
    {
        if (xml[i] != '<')
        {
            ++i;
            continue;
        }
        if (xml.compare(i, 4, "<!--") == 0)
            skipPast("-->");
        else if (xml.compare(i, 9, "<![CDATA[") == 0)
            skipPast("]]>");
        else if (xml.compare(i, 2, "<?") == 0)
            skipPast("?>");
        else if (xml.compare(i, 2, "<!") == 0)
            skipPast(">");
        else if (xml.compare(i, 2, "</") == 0)
        {
            --depth;
            skipPast(">");
        }
        else
        {
            deepest = std::max(deepest, ++depth);
            char quote = 0;
            for (++i; i < n; ++i)
            {
                char c = xml[i];
                if (quote)
                    quote = c == quote ? 0 : quote;
                else if (c == '"' || c == '\'')
                    quote = c;
                else if (c == '>')
                {
                    // A '/' just before the closing '>' marks a self-closing tag, so it adds no
                    // lasting depth.
                    if (xml[i - 1] == '/')
                        --depth;
                    ++i;
                    break;
                }
            }
        }
    }
    return deepest;
}

// Drops any prefix: "soap:Body" becomes "Body" and "Body" stays "Body".
std::string LocalName(const char* name)
{
    const char* colon = strchr(name, ':');
    return colon ? colon + 1 : name;
}

// The namespace URI of an element: its prefix (or none) looked up on it and its ancestors.
std::string NamespaceOf(const TiXmlElement* e)
{
    std::string name = e->Value();
    size_t colon = name.find(':');
    // "soap:Envelope" looks for xmlns:soap and an unprefixed name looks for xmlns. The nearest
    // declaring ancestor wins, and the result is "" when none declares it.
    std::string attr = colon == std::string::npos ? "xmlns" : "xmlns:" + name.substr(0, colon);
    for (const TiXmlNode* n = e; n; n = n->Parent())
    {
        const TiXmlElement* el = n->ToElement();
        if (el && el->Attribute(attr.c_str()))
            return el->Attribute(attr.c_str());
    }
    return "";
}

// Returns the first child element whose local name and resolved namespace both match; later
// duplicates are ignored.
const TiXmlElement* Child(const TiXmlElement* parent, const char* localName, const char* ns)
{
    for (const TiXmlElement* c = parent->FirstChildElement(); c; c = c->NextSiblingElement())
        if (LocalName(c->Value()) == localName && NamespaceOf(c) == ns)
            return c;
    return nullptr;
}

// A missing element and an element without text both give "", so an absent Account or Password
// simply fails authentication.
std::string TextOf(const TiXmlElement* e)
{
    const char* t = e ? e->GetText() : nullptr;
    return t ? t : "";
}

// The Password element must equal this text made from the stored password; it is read back from
// the buffer as a C string.
std::string Md5Hex(const std::string& text)
{
    std::vector<unsigned char> data(text.begin(), text.end());
    unsigned char hex[33] = "";
    MD5(data.data(), int(data.size()), hex);
    return reinterpret_cast<char*>(hex);
}

// Writes fields in kind's order, not the map's order, and leaves out any field the map lacks.
std::string Fields(const RecordKind& kind, const FieldValues& values)
{
    std::string out;
    for (const char* f : kind.fields)
    {
        auto it = values.find(f);
        if (it != values.end())
            out += Element(f, it->second);
    }
    return out;
}

// Pairs values with field names by position. Values beyond the field list are dropped, and a short
// row leaves out its trailing fields.
std::string Row(const RecordKind& kind, const RecordRow& row)
{
    std::string out = "<" + std::string(kind.element) + ">";
    for (size_t i = 0; i < kind.fields.size() && i < row.size(); ++i)
        out += Element(kind.fields[i], row[i]);
    return out + "</" + kind.element + ">";
}

// Reached only for list methods, so each kind that is not one of the first three falls to
// serviceTypes.
const std::vector<RecordRow>& Rows(const Account& a, const RecordKind* kind)
{
    if (kind == &kDomainRoot)
        return a.domainRoots;
    if (kind == &kDomainEntry)
        return a.domainEntries;
    if (kind == &kService)
        return a.services;
    return a.serviceTypes;
}

}  // namespace

SoapService::SoapService(const AccountBook& accounts, SwitchBoard& switches, const std::string& serverAddress)
    : m_accounts(accounts), m_switches(switches), m_serverAddress(serverAddress)
{
}

// Lower-cases the request path on every comparison because the table's paths are stored in lower
// case.
bool SoapService::KnowsPath(const std::string& path) const
{
    for (const Method& m : kMethods)
        if (Lower(path) == m.path)
            return true;
    return false;
}

WebAnswer SoapService::Call(const std::string& path, const std::string& soapAction, const std::string& body,
                            const std::string& clientIp)
{
    // Checked before parsing so a deeply nested body never reaches TinyXML's recursion.
    if (Nesting(body) > kMaxNesting)
        return BadRequest("XML nested deeper than " + std::to_string(kMaxNesting) + " levels");
    TiXmlDocument doc;
    doc.Parse(body.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error())
        return BadRequest(std::string("body is not XML: ") + doc.ErrorDesc());
    const TiXmlElement* envelope = doc.RootElement();
    // Both the local name and the namespace are checked, so an Envelope under another prefix still
    // passes if that prefix maps to the SOAP namespace.
    if (!envelope || LocalName(envelope->Value()) != "Envelope" || NamespaceOf(envelope) != kSoapEnvNs)
        return BadRequest("body is not a SOAP 1.1 envelope");
    const TiXmlElement* soapBody = Child(envelope, "Body", kSoapEnvNs);
    // The method is the first element in Body, whatever follows it.
    const TiXmlElement* call = soapBody ? soapBody->FirstChildElement() : nullptr;
    if (!call)
        return BadRequest("SOAP envelope without a method in its Body");

    std::string name = LocalName(call->Value());
    const TiXmlElement* header = Child(envelope, "Header", kSoapEnvNs);
    // With no Header or no AuthHeader, the account name and password stay "", and the log shows
    // "-" as the caller.
    const TiXmlElement* auth = header ? Child(header, "AuthHeader", QM_SERVICE_NAMESPACE) : nullptr;
    std::string accountName = TextOf(auth ? Child(auth, "Account", QM_SERVICE_NAMESPACE) : nullptr);
    std::string password = TextOf(auth ? Child(auth, "Password", QM_SERVICE_NAMESPACE) : nullptr);
    std::string who = auth ? Printable(accountName) : "-";

    const Method* method = nullptr;
    // The namespace is the method element's own resolved one, so a default xmlns on the method or
    // on any ancestor both count.
    for (const Method& m : kMethods)
        if (Lower(path) == m.path && name == m.name && NamespaceOf(call) == QM_SERVICE_NAMESPACE)
            method = &m;
    std::string action = soapAction;
    // SOAPAction usually arrives quoted, e.g. "\"NS" + "GetUserInfo\"". Only one pair of
    // surrounding quotes is stripped before comparing with the namespace joined to the method
    // name.
    if (action.size() >= 2 && action.front() == '"' && action.back() == '"')
        action = action.substr(1, action.size() - 2);
    std::string why;
    if (!method)
        why = "no method " + name + " in namespace \"" + NamespaceOf(call) + "\" at " + path;
    else if (action != QM_SERVICE_NAMESPACE + name)
        why = "SOAPAction \"" + soapAction + "\" does not name the method " + name;
    if (!why.empty())
    {
        SimLog::Line("web fault method=%s account=%s path=%s: %s", Printable(name).c_str(), who.c_str(),
                     Printable(path).c_str(), Printable(why).c_str());
        return Fault("soap:Client", why);
    }

    Switches sw = m_switches.Current();
    const Account* account = m_accounts.Find(accountName);
    int code = kOk;
    // ws-fail is tested before the password, so GetMiscInfo answers code 2 even for a bad login.
    // Other methods ignore the switch.
    if (method->kind == nullptr && sw.wsFail)
        code = kServiceFailed;
    else if (!account || password != Md5Hex(account->password))
        code = kAuthFailed;

    // The Result element is always written, so a failed login still gets a 200 answer that carries
    // code 1.
    std::string out = Element(std::string(name) + "Result", std::to_string(code));
    if (code == kOk)
    {
        std::string record;
        if (!method->kind)
        {
            // Starts from the shared page settings, then overwrites three per-request fields.
            // operator[] on this local copy gives "" for any listed field the book leaves unset.
            FieldValues misc = m_accounts.MiscPages();
            misc["ClientIP"] = clientIp;
            misc["QMServer"] = m_serverAddress;
            misc["UserType"] = std::to_string(account->userType);
            // The eight elements are always written in this fixed order, present or empty.
            for (const char* f : {"LastClientVersion", "ClientIP", "QMServer", "ADPageUrl", "QuillBaPageUrl",
                                  "NoticePageUrl", "QMDownLoadPageUrl", "UserType"})
                record += Element(f, misc[f]);
        }
        else if (!method->list)
            record = Fields(*method->kind, method->kind == &kUserInfo ? account->userInfo : account->userExtInfo);
        else
            for (const RecordRow& row : Rows(*account, method->kind))
                record += Row(*method->kind, row);
        // An account with no records for the method yields an empty self-closing outName element
        // rather than omitting it.
        out += record.empty() ? "<" + std::string(method->outName) + " />"
                              : "<" + std::string(method->outName) + ">" + record + "</" + method->outName + ">";
    }
    SimLog::Line("web %s account=%s result=%d", method->name, who.c_str(), code);

    // Status stays 200 and the type text/xml for every answer that got this far, whatever the
    // result code.
    WebAnswer a;
    a.body = Envelope("<" + name + "Response xmlns=\"" + QM_SERVICE_NAMESPACE + "\">" + out + "</" + name +
                      "Response>");
    return a;
}
