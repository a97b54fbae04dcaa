// HttpBase.h: CHttpBase, the small HTTP/1.1 client of the web-service calls: one TCP connection,
// requests built from fixed header templates, responses read by their "Content-Length:".
// Used on the main thread by the SOAP layer (CHttpSoap derives from it); owns its socket and
// the body buffer of the last response, which stays readable until the next request.
#ifndef QM_HTTPBASE_H
#define QM_HTTPBASE_H

#include <cstddef>

class CQMSocket;

#define HTTP_VERB_GET 0
#define HTTP_VERB_POST 1

// A response body announced larger than this is refused before anything is allocated.
#define QM_HTTP_MAX_BODY (1024 * 1024)

class CHttpBase
{
public:
    CHttpBase();
    virtual ~CHttpBase();
    CHttpBase(const CHttpBase&) = delete;
    CHttpBase& operator=(const CHttpBase&) = delete;

    // Host may be "name" or "name:port"; with a port it overrides Port and is sent as written
    // in the "Host:" line, so a local deployment on another port can be reached.
    bool Connect(const char* Host, short Port, const char* BindAddr);
    void Close();
    char* GetHost() { return szHost; }
    bool IsConnected() const { return bConnected; }

    virtual char* HttpGet(const char* URL);
    virtual char* HttpPost(const char* URL, const char* DATA, int LEN);
    // Writes the request line and fixed header lines (without the closing blank line) into
    // szHeader[nHeaderSize], replacing what was there; an unknown verb leaves it untouched.
    virtual void ConstructHeader(char* szHeader, size_t nHeaderSize, const char* URL, short nVerb,
                                 const char* szProtocolLines);
    // Sends header and body, then reads the response; returns the body (owned by this object)
    // or null.
    virtual char* Request(const char* szHeader, const char* szData, int size);

protected:
    bool SendAll(const char* pData, size_t nLen);
    void ReleaseResponse();

    bool bConnected;
    char szHost[256];
    short nPort;
    CQMSocket* m_sock;
    char* szResponse;
};

#endif
