/*
 * A minimal HTTP/1.1 client on one CQMSocket. Connect opens the socket, optionally bound to a
 * local address. HttpGet and HttpPost build the request header through ConstructHeader, and
 * Request sends header and body, then reads one response. The body lands in szResponse, a heap
 * buffer the object owns, which the next request or ReleaseResponse frees; callers get that
 * pointer, not a copy. A body is returned only for responses that carry Content-Length.
 */
#include "soap/HttpBase.h"

#include <sys/socket.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "QMSocket.h"
#include "strutil.h"

namespace
{
// Empty 300-second waits tolerated while neither a body byte nor its length is known.
const int kIdleWaits = 2;
// Header lines (interim responses included) before a response is given up as endless.
const int kMaxHeaderLines = 100;

// "name:port" with one colon and a port of 1..65535 is split; anything else is a plain host.
void SplitHostPort(const char* szText, char (&szName)[256], unsigned short* pPort)
{
    // szName gets the whole text first, so every early return leaves the plain host and *pPort
    // untouched: "example.org:8080" splits into "example.org" and 8080, while "a:b:1" stays whole.
    qm_copy(szName, szText);
    const char* colon = strchr(szText, ':');
    if (colon == nullptr || colon == szText || strchr(colon + 1, ':') != nullptr)
        return;
    const char* digits = colon + 1;
    size_t n = strlen(digits);
    if (n == 0 || n > 5 || strspn(digits, "0123456789") != n)
        return;
    long port = strtol(digits, nullptr, 10);
    if (port < 1 || port > 65535)
        return;
    szName[colon - szText < 256 ? colon - szText : 255] = '\0';
    *pPort = (unsigned short)port;
}

// The length is read where it stands after "Content-Length: " at the start of the line.
long ContentLength(const char* szLine)
{
    // 16 is the length of "Content-Length: "; a line no longer than that holds no digits and gives
    // 0.
    if (strlen(szLine) <= 16)
        return 0;
    return strtol(szLine + 16, nullptr, 10);
}
}

CHttpBase::CHttpBase() : bConnected(false), nPort(0), m_sock(nullptr), szResponse(nullptr)
{
    szHost[0] = '\0';
}

CHttpBase::~CHttpBase()
{
    Close();
    ReleaseResponse();
}

bool CHttpBase::Connect(const char* Host, short Port, const char* BindAddr)
{
    // An open connection is kept and reported as success without looking at Host; otherwise any
    // earlier socket object is deleted first.
    if (bConnected)
        return true;
    delete m_sock;
    m_sock = new CQMSocket;
    char szBind[256];
    qm_copy(szBind, BindAddr);
    if (!m_sock->Create(0, SOCK_STREAM, BindAddr != nullptr ? szBind : nullptr))
    {
        printf("CHttpBase::Connect() m_sock->Create Failed\n");
        fflush(stdout);
        delete m_sock;
        m_sock = nullptr;
        return false;
    }
    qm_copy(szHost, Host);
    nPort = Port;

    char szConnectHost[256];
    unsigned short nConnectPort = (unsigned short)Port;
    // A port written in Host overrides Port and nPort records the one used: "host:8080" with Port
    // 80 connects to 8080, while szHost keeps the whole text for the Host header.
    SplitHostPort(szHost, szConnectHost, &nConnectPort);
    nPort = short(nConnectPort);
    if (m_sock->Connect(szConnectHost, nConnectPort, nullptr, nullptr))
    {
        bConnected = true;
        return true;
    }
    printf("CHttpBase::Connect() m_sock->Connect Failed\n");
    fflush(stdout);
    delete m_sock;
    m_sock = nullptr;
    bConnected = false;
    return false;
}

void CHttpBase::Close()
{
    if (m_sock != nullptr)
    {
        m_sock->Close();
        delete m_sock;
        m_sock = nullptr;
    }
    bConnected = false;
}

void CHttpBase::ReleaseResponse()
{
    delete[] szResponse;
    szResponse = nullptr;
}

void CHttpBase::ConstructHeader(char* szHeader, size_t nHeaderSize, const char* URL, short nVerb,
                                const char* szProtocolLines)
{
    // Any other verb writes nothing; the blank line that ends the header is left for the caller to
    // append.
    if (nVerb == HTTP_VERB_GET)
        qm_snprintf(szHeader, nHeaderSize,
                    "GET %s HTTP/1.1\r\nAccept: */*\r\nConnection: Keep-Alive\r\nHost: %s\r\n"
                    "User-Agent: QM3.0 Client(MultiPoint)\r\n",
                    URL, szHost);
    else if (nVerb == HTTP_VERB_POST)
        qm_snprintf(szHeader, nHeaderSize, "POST %s HTTP/1.1\r\nHost: %s\r\n%s", URL, szHost,
                    szProtocolLines != nullptr ? szProtocolLines : "");
}

char* CHttpBase::HttpGet(const char* URL)
{
    char szHeader[1024];
    szHeader[0] = '\0';
    ConstructHeader(szHeader, sizeof(szHeader), URL, HTTP_VERB_GET, "");
    // A header that did not fit is not sent cut.
    if (qm_append(szHeader, "\r\n") >= sizeof(szHeader))
        return nullptr;
    return Request(szHeader, "", 0);
}

char* CHttpBase::HttpPost(const char* URL, const char* DATA, int LEN)
{
    if (LEN < 0)
        return nullptr;
    size_t nSize = size_t(LEN) + 1024;
    char* szHeader = new (std::nothrow) char[nSize];
    if (szHeader == nullptr)
        return nullptr;
    szHeader[0] = '\0';
    ConstructHeader(szHeader, nSize, URL, HTTP_VERB_POST, "");
    char* ret = nullptr;
    // A header cut by the size limit is not sent.
    if (qm_strlcat(szHeader, "\r\n", nSize) < nSize)
        ret = Request(szHeader, DATA, LEN);
    delete[] szHeader;
    return ret;
}

bool CHttpBase::SendAll(const char* pData, size_t nLen)
{
    while (nLen > 0)
    {
        // Send takes an int, so each chunk is capped at INT_MAX; a short send loops on the rest,
        // and a result of 0 or less gives false.
        int nChunk = nLen > size_t(INT_MAX) ? INT_MAX : int(nLen);
        int n = m_sock->Send(const_cast<char*>(pData), nChunk, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        pData += n;
        nLen -= size_t(n);
    }
    return true;
}

char* CHttpBase::Request(const char* szHeader, const char* szData, int size)
{
    if (!bConnected || m_sock == nullptr || szHeader == nullptr)
        return nullptr;
    if (!SendAll(szHeader, strlen(szHeader)))
        return nullptr;
    if (size > 0 && (szData == nullptr || !SendAll(szData, size_t(size))))
        return nullptr;

    // Freed only once the request went out, so a failed send leaves the previous response in
    // place.
    ReleaseResponse();

    int retries = 10;
    int receivedlen = 0;
    int bodylength = 0;
    bool bHeaderRetreived = false;
    bool bIsContinueHeader = false;
    int nIdleWaits = 0;
    int nHeaderLines = 0;
    char buf[1024];

    for (;;)
    {
        if (m_sock->DataReadable(300) <= 0)
        {
            if (receivedlen > 0)
            {
                // One budget for the whole body: 11 empty waits pass, the 12th ends it.
                if (retries < 0)
                    return szResponse;
                --retries;
                continue;
            }
            // The header gave a length but no body byte came: the buffer is dropped at the first
            // empty wait.
            if (szResponse != nullptr)
            {
                ReleaseResponse();
                return nullptr;
            }
            // Before any body byte arrives, kIdleWaits empty waits (2) end the request.
            if (++nIdleWaits >= kIdleWaits)
                return nullptr;
            continue;
        }

        if (!bHeaderRetreived)
        {
            int n = m_sock->ReadOneLine(buf, int(sizeof(buf)));
            // A line that stalled half-way, or one that filled the buffer without its line feed.
            if (n == 0 || (n > 0 && buf[n - 1] != '\n' && buf[n - 1] != '\0'))
            {
                ReleaseResponse();
                return nullptr;
            }
            if (buf[0] != '\0')
            {
                if (++nHeaderLines > kMaxHeaderLines)
                {
                    ReleaseResponse();
                    return nullptr;
                }
                // The flag keeps the blank line of an interim 100 Continue from ending the real
                // header.
                if (strstr(buf, "HTTP/1.1 100 Continue") != nullptr)
                    bIsContinueHeader = true;
                if (strstr(buf, "Content-Length:") != nullptr)
                {
                    // A repeated Content-Length replaces the earlier buffer.
                    ReleaseResponse();
                    long len = ContentLength(buf);
                    // A negative length or one above QM_HTTP_MAX_BODY ends the request before
                    // anything is allocated.
                    if (len < 0 || len > QM_HTTP_MAX_BODY)
                        return nullptr;
                    bodylength = int(len);
                    // Length + 1024: the last receive of up to 1024 bytes fits with its NUL.
                    szResponse = new (std::nothrow) char[size_t(bodylength) + 1024]();
                    if (szResponse == nullptr)
                        return nullptr;
                    receivedlen = 0;
                }
                if (n < 0)
                    return nullptr;
                continue;
            }
            // The blank line after an interim "100 Continue" ends only that interim response.
            if (bIsContinueHeader)
                bIsContinueHeader = false;
            else
                bHeaderRetreived = true;
            continue;
        }

        memset(buf, 0, sizeof(buf));
        int n = m_sock->Receive(buf, int(sizeof(buf)), 0);
        if (n < 0)
        {
            if (receivedlen > 0)
                return szResponse;
            ReleaseResponse();
            return nullptr;
        }
        // No Content-Length was seen, so the body has nowhere to go.
        if (szResponse == nullptr)
            return nullptr;
        if (n == 0)
        {
            // The server closed: what arrived is all there will be.
            if (receivedlen > 0 || receivedlen >= bodylength)
                return szResponse;
            ReleaseResponse();
            return nullptr;
        }
        // receivedlen is below bodylength before this copy and n is at most 1024, so the copy and
        // its NUL fit the bodylength + 1024 buffer.
        memcpy(szResponse + receivedlen, buf, size_t(n));
        receivedlen += n;
        szResponse[receivedlen] = '\0';
        // Reading stops at the announced length; extra bytes from the same receive stay in the
        // buffer.
        if (receivedlen >= bodylength)
            return szResponse;
    }
}
