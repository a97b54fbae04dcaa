// HttpSoap.h: CHttpSoap, the SOAP 1.1 layer over CHttpBase: builds the request envelope with
// TinyXML, posts it, and flattens the reply's method element into numbered RESULT_NODE records.
// Used on the main thread by the service session (CQMService); owns its request text, its
// SOAP header values and the documents it parses.
#ifndef QM_HTTPSOAP_H
#define QM_HTTPSOAP_H

#include <list>

#include "soap/HttpBase.h"

class TiXmlDocument;
class TiXmlElement;
class TiXmlNode;

// Replies with more elements than this are refused unparsed: the XML parser recurses once per
// nesting level, and this bounds the depth a hostile reply can reach (and keeps node ids in 16 bits).
#define QM_SOAP_MAX_ELEMENTS 4096

struct SOAP_PARAM
{
    SOAP_PARAM();
    SOAP_PARAM(const char* name, const char* value);

    char szName[256];
    char szValue[256];
};
typedef std::list<SOAP_PARAM> SPList;

struct RESULT_NODE
{
    RESULT_NODE(short id, short parentID, const char* name, const char* value);
    ~RESULT_NODE();
    RESULT_NODE(const RESULT_NODE&) = delete;
    RESULT_NODE& operator=(const RESULT_NODE&) = delete;

    short nID;
    short nParentID;
    char* szName;
    char* szValue;
};
// Owns nothing by itself: whoever holds the list deletes the nodes.
typedef std::list<RESULT_NODE*> RESULTList;

struct SOAP_RESULT
{
    SOAP_RESULT();
    ~SOAP_RESULT();
    SOAP_RESULT(const SOAP_RESULT&) = delete;
    SOAP_RESULT& operator=(const SOAP_RESULT&) = delete;

    signed char nInvokeResult;   // -1 as constructed, 1 once a reply was analysed
    char* szRet;                 // the reply's method element as XML text, or null
    RESULTList resultlist;
};

class CHttpSoap : public CHttpBase
{
public:
    CHttpSoap();
    ~CHttpSoap() override;

    // Every later call carries headertype with these values; the caller's list is emptied.
    void SetSoapHead(const char* headertype, SPList* splist);
    bool SoapInvoke(const char* URL, const char* Method, SPList* splist, SOAP_RESULT* result);

    char* HttpPost(const char* URL, const char* DATA, int LEN) override;
    void ConstructHeader(char* szHeader, size_t nHeaderSize, const char* URL, short nVerb,
                         const char* szProtocolLines) override;

    bool OpenXML(const char* szXML);
    char* SetDomXML(const char* Method, SPList* splist);
    TiXmlElement* CreateMethodNode(const char* Method, SPList* splist);
    bool AnalyzeResponseXML(const char* Xml, SOAP_RESULT* result);
    void FillResultList(TiXmlNode* pNode, RESULTList& resultlist, short nparentID);

protected:
    void ReleaseDocument();

    char szHeaderType[256];
    SPList lsHeadList;
    int nPostLen;
    char* xmldata;
    char szCurrentMethod[256];
    TiXmlDocument* pXmlDocument;
};

#endif
