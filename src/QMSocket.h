// QMSocket.h: CQMSocket, the thin owner of one IPv4 socket handle through which every
// outgoing connection goes: the update session's TCP and UDP sockets and the HTTP client's.
// Used by one thread at a time; it logs nothing and keeps the last error in m_LastError.
#ifndef QM_QMSOCKET_H
#define QM_QMSOCKET_H

#include <netinet/in.h>

class CQMSocket
{
public:
    CQMSocket();
    virtual ~CQMSocket();
    CQMSocket(const CQMSocket&) = delete;
    CQMSocket& operator=(const CQMSocket&) = delete;

    virtual bool Accept(CQMSocket& rConnectSocket, sockaddr_in* lpsockaddr_in, int* lpsockaddr_inLen);
    virtual bool Attach(int s);
    virtual int Detach();
    virtual bool Bind(unsigned short nSocketPort, char* lpszSocketAddress);
    virtual void Close();
    virtual bool Connect(char* lpszHostAddress, unsigned short nHostPort, int* nAddressIndex,
                         char* szSelectedAddress);
    virtual bool Connect(sockaddr_in* psockaddr_in, int nsockaddr_inLen);
    virtual bool Listen(int nConnectionBacklog);
    virtual int Receive(void* lpBuf, int nBufLen, int nFlag);
    virtual int ReceiveFrom(void* lpBuf, int nBufLen, char* rSocketAddress, unsigned short& rSocketPort,
                            int nFlags);
    virtual int ReceiveFrom(void* lpBuf, int nBufLen, sockaddr_in* psockaddr_in, int* pnsockaddr_inLen,
                            int nFlags);
    virtual int Send(void* lpBuf, int nBufLen, int nFlag);
    virtual int SendTo(const void* lpBuf, int nBufLen, unsigned short nHostPort, char* lpszHostAddress,
                       int nFlags);
    virtual int SendTo(const void* lpBuf, int nBufLen, sockaddr_in* psockaddr_in, int nsockaddr_inLen,
                       int nFlags);
    virtual bool Create(unsigned short nSocketPort, int nSocketType, char* lpszSocketAddress);
    virtual int DataReadable(int nTimeout);

    int GetLastError() const { return m_LastError; }
    int ReadOneLine(char* lpszBuf, int nBufLen);
    void SetBlockingMode(bool bBlocking);
    static int SendTo(int s, const void* lpBuf, int nBufLen, unsigned short nHostPort, char* lpszHostAddress,
                      int nFlags);

protected:
    int m_hSocket;
    int m_LastError;
};

// Name resolution goes through one replaceable function, so tests can make a name resolve to
// chosen loopback addresses without outside DNS. A resolver writes up to maxAddrs IPv4 addresses
// of name in the resolver's order and returns how many it wrote; 0 means the name does not resolve.
typedef int (*QMResolver)(const char* name, in_addr* addrs, int maxAddrs);

// At most this many addresses of one name are considered when choosing by index.
const int QM_MAX_RESOLVED = 32;

// The system resolver (gethostbyname_r).
int QMSystemResolve(const char* name, in_addr* addrs, int maxAddrs);
// Installs a resolver (tests); nullptr puts the system resolver back. Returns the previous one.
QMResolver SetResolver(QMResolver resolver);

// Installs a resolver for the lifetime of a scope.
class ScopedResolver
{
public:
    explicit ScopedResolver(QMResolver resolver) : m_prev(SetResolver(resolver)) {}
    ~ScopedResolver() { SetResolver(m_prev); }
    ScopedResolver(const ScopedResolver&) = delete;
    ScopedResolver& operator=(const ScopedResolver&) = delete;

private:
    QMResolver m_prev;
};

#endif
