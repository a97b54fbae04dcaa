/*
 * Sends SOAP 1.1 calls and flattens their replies. SoapInvoke parses the fixed envelope into
 * pXmlDocument. SetDomXML then appends an optional soap:Header, built from the stored header
 * values, and a soap:Body holding the method element. The serialised text, with the XML
 * declaration in front, is posted through CHttpBase. The ConstructHeader override reads nPostLen
 * and szCurrentMethod, so SoapInvoke and HttpPost set both before the base post runs. The reply is
 * counted, parsed into the same pXmlDocument slot and walked by FillResultList, and each step
 * frees the document before it returns.
 */
#include "soap/HttpSoap.h"

#include <tinyxml.h>

#include <cstring>
#include <new>
#include <sstream>
#include <string>

#include "qmconst.h"
#include "strutil.h"

namespace
{
const char kEnvelope[] =
    "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"></soap:Envelope>";

const char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

// Returns a new[] copy of n bytes plus a NUL, which the holder releases with delete[]; NUL bytes
// inside the range are copied as they are.
char* DupText(const char* s, size_t n)
{
    char* p = new char[n + 1];
    memcpy(p, s, n);
    p[n] = '\0';
    return p;
}

// A null string becomes an empty one, so the RESULT_NODE name and value are never null.
char* DupText(const char* s)
{
    return DupText(s != nullptr ? s : "", s != nullptr ? strlen(s) : 0);
}

// Compact serialisation: TinyXML's stream printer writes no indentation and no line breaks.
std::string Serialise(const TiXmlNode& node)
{
    std::ostringstream os;
    os << node;
    return os.str();
}

// Every element the parser can open starts with '<' and a letter, '_' or a byte from 0x7F up,
// so this count bounds both the elements of the tree and its depth.
bool TooManyElements(const char* p)
{
    int n = 0;
    for (; *p != '\0'; ++p)
    {
        if (p[0] != '<')
            continue;
        // At the end of the text p[1] is the terminating NUL, which passes none of the tests, and
        // the loop stops on the next step. The count runs on raw text, so a '<' and a letter
        // inside a comment or CDATA also counts, which can only make the refusal come earlier.
        unsigned char c = (unsigned char)p[1];
        // OR-ing 0x20 folds ASCII upper case onto lower case: 'A' (0x41) becomes 'a' (0x61), while
        // '[' (0x5B) becomes '{' (0x7B) and stays outside the range.
        if (((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c >= 0x7F)
            if (++n > QM_SOAP_MAX_ELEMENTS)
                return true;
    }
    return false;
}
}

SOAP_PARAM::SOAP_PARAM()
{
    szName[0] = '\0';
    szValue[0] = '\0';
}

SOAP_PARAM::SOAP_PARAM(const char* name, const char* value)
{
    qm_copy(szName, name);
    qm_copy(szValue, value);
}

RESULT_NODE::RESULT_NODE(short id, short parentID, const char* name, const char* value)
    : nID(id), nParentID(parentID), szName(DupText(name)), szValue(DupText(value))
{
}

RESULT_NODE::~RESULT_NODE()
{
    delete[] szName;
    delete[] szValue;
}

SOAP_RESULT::SOAP_RESULT() : nInvokeResult(-1), szRet(nullptr)
{
}

SOAP_RESULT::~SOAP_RESULT()
{
    delete[] szRet;
    // The result owns its nodes and frees each one here.
    for (RESULT_NODE* node : resultlist)
        delete node;
}

CHttpSoap::CHttpSoap() : nPostLen(0), xmldata(nullptr), pXmlDocument(nullptr)
{
    szHeaderType[0] = '\0';
    szCurrentMethod[0] = '\0';
}

CHttpSoap::~CHttpSoap()
{
    delete[] xmldata;
    ReleaseDocument();
}

void CHttpSoap::ReleaseDocument()
{
    delete pXmlDocument;
    pXmlDocument = nullptr;
}

void CHttpSoap::SetSoapHead(const char* headertype, SPList* splist)
{
    qm_copy(szHeaderType, headertype);
    // splice moves the caller's nodes without copying and appends them, so values from an earlier
    // call stay in the list while the header type is replaced.
    if (splist != nullptr)
        lsHeadList.splice(lsHeadList.end(), *splist);
}

char* CHttpSoap::HttpPost(const char* URL, const char* DATA, int LEN)
{
    // ConstructHeader's signature carries no body length, so the length is kept here for its
    // Content-Length line.
    nPostLen = LEN;
    return CHttpBase::HttpPost(URL, DATA, LEN);
}

void CHttpSoap::ConstructHeader(char* szHeader, size_t nHeaderSize, const char* URL, short nVerb,
                                const char* szProtocolLines)
{
    CHttpBase::ConstructHeader(szHeader, nHeaderSize, URL, nVerb, szProtocolLines);
    // Only POST carries a body, so GET keeps the base header lines unchanged.
    if (nVerb != HTTP_VERB_POST)
        return;
    char szLines[1024];
    // For a 300-byte post of method Login this adds "Content-Length: 300" and a SOAPAction holding
    // the service namespace followed by "Login"; qm_format and qm_strlcat cut the text rather than
    // write past szLines or szHeader.
    qm_format(szLines,
              "Content-Type: text/xml; charset=utf-8\r\nContent-Length: %d\r\nSOAPAction: \"%s%s\"\r\n",
              nPostLen, QM_SERVICE_NAMESPACE, szCurrentMethod);
    qm_strlcat(szHeader, szLines, nHeaderSize);
}

bool CHttpSoap::OpenXML(const char* szXML)
{
    // Any earlier document is freed first, so only one parsed tree is held at a time.
    ReleaseDocument();
    pXmlDocument = new TiXmlDocument;
    // The return value is always true, so callers check pXmlDocument->Error() for parse failures.
    pXmlDocument->Parse(szXML != nullptr ? szXML : "", nullptr, TIXML_ENCODING_UTF8);
    return true;
}

TiXmlElement* CHttpSoap::CreateMethodNode(const char* Method, SPList* splist)
{
    // The element is returned unlinked and belongs to whichever parent it is then linked to with
    // LinkEndChild.
    TiXmlElement* method = new TiXmlElement(Method != nullptr ? Method : "");
    method->SetAttribute("xmlns", QM_SERVICE_NAMESPACE);
    if (splist != nullptr)
        for (const SOAP_PARAM& param : *splist)
        {
            // The text child is always there, so an empty value is written <name></name>.
            TiXmlElement* child = new TiXmlElement(param.szName);
            child->LinkEndChild(new TiXmlText(param.szValue));
            method->LinkEndChild(child);
        }
    return method;
}

char* CHttpSoap::SetDomXML(const char* Method, SPList* splist)
{
    TiXmlElement* root = pXmlDocument != nullptr ? pXmlDocument->RootElement() : nullptr;
    // Without a parsed root there is nothing to fill, and the caller gets null.
    if (root == nullptr)
        return nullptr;
    if (szHeaderType[0] != '\0')
    {
        TiXmlElement* header = new TiXmlElement("soap:Header");
        // lsHeadList is read, not consumed, so the same header values go into every later call.
        header->LinkEndChild(CreateMethodNode(szHeaderType, &lsHeadList));
        root->LinkEndChild(header);
    }
    TiXmlElement* body = new TiXmlElement("soap:Body");
    body->LinkEndChild(CreateMethodNode(Method, splist));
    root->LinkEndChild(body);

    std::string text = Serialise(*pXmlDocument);
    delete[] xmldata;
    // xmldata holds the serialised envelope without the XML declaration; SoapInvoke frees it again
    // once the post is done.
    xmldata = DupText(text.data(), text.size());
    return xmldata;
}

bool CHttpSoap::SoapInvoke(const char* URL, const char* Method, SPList* splist, SOAP_RESULT* result)
{
    OpenXML(kEnvelope);
    const char* xml = SetDomXML(Method, splist);
    // Set before HttpPost so the SOAPAction line names this method; a null Method is copied as an
    // empty name.
    qm_copy(szCurrentMethod, Method);
    std::string body = kDeclaration;
    if (xml != nullptr)
        body += xml;
    // The request tree is no longer needed once its text is in body, and the reply is parsed into
    // the same slot later.
    ReleaseDocument();

    bool ok = false;
    // The length is passed on as an int, so text of 0x7fffffff bytes or more is not sent.
    if (xml != nullptr && body.size() < size_t(0x7fffffff))
    {
        // The response buffer belongs to CHttpBase and stays valid only until its next request, so
        // it is analysed at once.
        char* response = HttpPost(URL, body.c_str(), int(body.size()));
        if (response != nullptr && result != nullptr)
            ok = AnalyzeResponseXML(response, result);
    }
    delete[] xmldata;
    xmldata = nullptr;
    return ok;
}

bool CHttpSoap::AnalyzeResponseXML(const char* Xml, SOAP_RESULT* result)
{
    // The element count runs before any parsing, so an oversized reply is refused without building
    // a tree.
    if (Xml == nullptr || result == nullptr || TooManyElements(Xml))
        return false;
    // The parser may step up to three bytes past the NUL inside a cut UTF-8 sequence;
    // the padding keeps that inside the copy.
    std::string text(Xml);
    text.append(4, '\0');
    OpenXML(text.c_str());

    bool ok = false;
    if (!pXmlDocument->Error())
    {
        // The declaration is not an element, so this is the envelope itself.
        TiXmlElement* envelope = pXmlDocument->FirstChildElement();
        // The body is looked up by the exact name "soap:Body", prefix included.
        TiXmlNode* body = envelope != nullptr ? envelope->FirstChild("soap:Body") : nullptr;
        // The reply element is taken by position: a fault is analysed like any reply.
        TiXmlNode* reply = body != nullptr ? body->FirstChild() : nullptr;
        // A method element without children yields no result, and ok stays false.
        if (reply != nullptr && reply->FirstChild() != nullptr)
        {
            std::string ret = Serialise(*reply);
            delete[] result->szRet;
            result->szRet = DupText(ret.data(), ret.size());
            result->nInvokeResult = 1;
            // The list is not cleared first, so ids continue from its current size; the method
            // element gets parent -1.
            FillResultList(reply, result->resultlist, -1);
            ok = true;
        }
    }
    ReleaseDocument();
    return ok;
}

void CHttpSoap::FillResultList(TiXmlNode* pNode, RESULTList& resultlist, short nparentID)
{
    // Nodes without children are not recorded, so text nodes and empty elements such as <a/> end
    // the recursion here.
    if (pNode == nullptr || pNode->FirstChild() == nullptr)
        return;
    // Ids are positions in the list, given in pre-order. For <R><a>1</a><b><c>2</c></b></R> the
    // records are R (0, parent -1, ""), a (1, parent 0, "1"), b (2, parent 0, "") and c (3, parent
    // 2, "2").
    short nID = short(resultlist.size());
    TiXmlNode* first = pNode->FirstChild();
    // Only a first child that is text gives a value; an element whose first child is another
    // element records "".
    const char* value = first->Type() == TiXmlNode::TINYXML_TEXT ? first->Value() : "";
    resultlist.push_back(new RESULT_NODE(nID, nparentID, pNode->Value(), value));
    for (TiXmlNode* child = first; child != nullptr; child = child->NextSibling())
        FillResultList(child, resultlist, nID);
}
