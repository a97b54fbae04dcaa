/*
 * Wraps one IPv4 socket handle per CQMSocket object: creating and binding it, connecting by dotted
 * address or by resolved name, sending and receiving stream and datagram data, waiting for
 * readability and reading text lines. Names are resolved through one resolver pointer that tests
 * can swap; the system resolver is the default. Connect can choose among a name's addresses with
 * an index the caller keeps between attempts. Most failures store errno, or -1 when there is no
 * errno, in m_LastError. Socket waits take their length from qmclock()->NetWaitMillis().
 */
#include "QMSocket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "clock.h"
#include "strutil.h"

namespace
{
// Atomic, so a test can swap the resolver on one thread while another thread resolves.
std::atomic<QMResolver> g_resolver{&QMSystemResolve};

// Dotted-address parsing with inet_addr's rules, but without its confusion of
// "255.255.255.255" with failure.
bool ParseDotted(const char* text, in_addr* addr)
{
    return inet_aton(text, addr) != 0;
}

// Uses the monotonic clock, which wall-clock changes do not move; DataReadable uses it for its
// deadline directly, not through qmclock().
int64_t MonotonicMillis()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}

// gethostbyname_r is reentrant, so lookups on different threads do not share one static result.
// Returns 0 for an unknown name, an answer that is not IPv4, or any error.
int QMSystemResolve(const char* name, in_addr* addrs, int maxAddrs)
{
    hostent he;
    hostent* result = nullptr;
    int herr = 0;
    std::vector<char> work(8192);
    for (;;)
    {
        int rc = gethostbyname_r(name, &he, work.data(), work.size(), &result, &herr);
        // ERANGE means the work buffer is too small. It doubles from 8192 bytes up to 1 MiB (8192
        // * 2^7 = 1048576); an ERANGE at that size falls through to the error return, 0.
        if (rc == ERANGE && work.size() < (1u << 20))
        {
            work.resize(work.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr)
            return 0;
        break;
    }
    if (he.h_addrtype != AF_INET || he.h_length != int(sizeof(in_addr)))
        return 0;
    int n = 0;
    // At most maxAddrs addresses are copied, in the resolver's order; the rest are dropped.
    for (char** p = he.h_addr_list; *p != nullptr && n < maxAddrs; ++p)
        memcpy(&addrs[n++], *p, sizeof(in_addr));
    return n;
}

QMResolver SetResolver(QMResolver resolver)
{
    // A null argument installs the system resolver, so the stored pointer is never null and
    // Resolve calls it without a check.
    return g_resolver.exchange(resolver ? resolver : &QMSystemResolve);
}

static int Resolve(const char* name, in_addr* addrs, int maxAddrs)
{
    return g_resolver.load()(name, addrs, maxAddrs);
}

CQMSocket::CQMSocket() : m_hSocket(-1), m_LastError(0)
{
}

CQMSocket::~CQMSocket()
{
    if (m_hSocket != -1)
        close(m_hSocket);
}

// Fails with m_LastError -1 when the object already holds a handle. If binding fails, the new
// socket is closed again, so the object is left empty and Create may be retried.
bool CQMSocket::Create(unsigned short nSocketPort, int nSocketType, char* lpszSocketAddress)
{
    if (m_hSocket != -1)
    {
        m_LastError = -1;
        return false;
    }
    m_hSocket = socket(AF_INET, nSocketType, 0);
    if (m_hSocket == -1)
    {
        m_LastError = errno;
        return false;
    }
    if (!Bind(nSocketPort, lpszSocketAddress))
    {
        Close();
        return false;
    }
    return true;
}

bool CQMSocket::Bind(unsigned short nSocketPort, char* lpszSocketAddress)
{
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(nSocketPort);
    // With no address the socket binds to every interface. Text that is not a dotted IPv4 address
    // fails with -1, because names are not resolved here.
    if (lpszSocketAddress == nullptr)
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
    else if (!ParseDotted(lpszSocketAddress, &sa.sin_addr))
    {
        m_LastError = -1;
        return false;
    }
    if (bind(m_hSocket, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    {
        m_LastError = errno;
        return false;
    }
    return true;
}

void CQMSocket::Close()
{
    if (m_hSocket != -1)
    {
        close(m_hSocket);
        m_hSocket = -1;
    }
}

// A dotted address is used as given and *nAddressIndex is left unchanged. A name is resolved and
// one of its addresses is chosen through nAddressIndex; with a null index pointer the first
// address is used. When szSelectedAddress is given, it receives the chosen address in dotted form.
bool CQMSocket::Connect(char* lpszHostAddress, unsigned short nHostPort, int* nAddressIndex,
                        char* szSelectedAddress)
{
    if (lpszHostAddress == nullptr)
        return false;

    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    if (!ParseDotted(lpszHostAddress, &sa.sin_addr))
    {
        in_addr addrs[QM_MAX_RESOLVED];
        int n = Resolve(lpszHostAddress, addrs, QM_MAX_RESOLVED);
        if (n <= 0)
        {
            m_LastError = -1;
            return false;
        }
        int index = 0;
        if (nAddressIndex != nullptr)
        {
            if (*nAddressIndex == -1)
            {
                // A fresh start picks a time-based address, so clients spread over the servers.
                if (n > 1)
                {
                    long now = qmclock()->Now();
                    // The double modulo keeps the index within 0..n-1 even when the time is
                    // negative. For example, now 1700000005 with 3 addresses gives index 1. With a
                    // single address the index stays -1 and address 0 is used.
                    index = int(((now % n) + n) % n);
                    *nAddressIndex = index;
                }
            }
            else if (*nAddressIndex >= n || *nAddressIndex < 0)
            {
                // The caller advances the index after a failure; past the end it wraps to the first.
                *nAddressIndex = 0;
            }
            else
            {
                // An index within range picks that address, so the caller can step through a
                // name's addresses one by one.
                index = *nAddressIndex;
            }
        }
        sa.sin_addr = addrs[index];
    }

    if (szSelectedAddress != nullptr)
    {
        char dotted[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &sa.sin_addr, dotted, sizeof(dotted)) == nullptr)
            dotted[0] = '\0';
        // An address that inet_ntop cannot format is reported as empty text.
        qm_strlcpy(szSelectedAddress, dotted, sizeof(dotted));
    }

    sa.sin_port = htons(nHostPort);
    if (connect(m_hSocket, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    {
        m_LastError = errno;
        return false;
    }
    return true;
}

bool CQMSocket::Connect(sockaddr_in* psockaddr_in, int nsockaddr_inLen)
{
    if (psockaddr_in == nullptr)
        return false;
    if (connect(m_hSocket, reinterpret_cast<sockaddr*>(psockaddr_in), socklen_t(nsockaddr_inLen)) != 0)
    {
        m_LastError = errno;
        return false;
    }
    return true;
}

bool CQMSocket::Listen(int nConnectionBacklog)
{
    if (listen(m_hSocket, nConnectionBacklog) != 0)
    {
        m_LastError = errno;
        return false;
    }
    return true;
}

bool CQMSocket::Accept(CQMSocket& rConnectSocket, sockaddr_in* lpsockaddr_in, int* lpsockaddr_inLen)
{
    // accept gets a length only when both the address and its length are supplied; the updated
    // length is written back only on success.
    socklen_t len = lpsockaddr_inLen != nullptr ? socklen_t(*lpsockaddr_inLen) : 0;
    int s = accept(m_hSocket, reinterpret_cast<sockaddr*>(lpsockaddr_in),
                   lpsockaddr_in != nullptr && lpsockaddr_inLen != nullptr ? &len : nullptr);
    if (s == -1)
    {
        m_LastError = errno;
        return false;
    }
    if (lpsockaddr_in != nullptr && lpsockaddr_inLen != nullptr)
        *lpsockaddr_inLen = int(len);
    // rConnectSocket takes the accepted handle, and its destructor closes it.
    return rConnectSocket.Attach(s);
}

bool CQMSocket::Attach(int s)
{
    m_hSocket = s;
    return true;
}

int CQMSocket::Detach()
{
    return m_hSocket;
}

int CQMSocket::Send(void* lpBuf, int nBufLen, int nFlag)
{
    // MSG_NOSIGNAL: a peer that has gone yields -1 (EPIPE) instead of killing the process.
    int n = int(send(m_hSocket, lpBuf, size_t(nBufLen < 0 ? 0 : nBufLen), nFlag | MSG_NOSIGNAL));
    if (n < 0)
        m_LastError = errno;
    return n;
}

int CQMSocket::Receive(void* lpBuf, int nBufLen, int nFlag)
{
    // Returns 0 when the peer has closed, and -1 with m_LastError set on error; a negative length
    // reads nothing.
    int n = int(recv(m_hSocket, lpBuf, size_t(nBufLen < 0 ? 0 : nBufLen), nFlag));
    if (n < 0)
        m_LastError = errno;
    return n;
}

// Destination of a SendTo: a dotted address, else the first address of the name; null means broadcast.
static bool SendToAddress(char* lpszHostAddress, unsigned short nHostPort, sockaddr_in* sa)
{
    // Host and port are stored in network order. A name that does not resolve makes the send fail
    // before any byte is sent.
    memset(sa, 0, sizeof(*sa));
    sa->sin_family = AF_INET;
    sa->sin_port = htons(nHostPort);
    if (lpszHostAddress == nullptr)
    {
        sa->sin_addr.s_addr = htonl(INADDR_BROADCAST);
        return true;
    }
    if (ParseDotted(lpszHostAddress, &sa->sin_addr))
        return true;
    in_addr addrs[QM_MAX_RESOLVED];
    if (Resolve(lpszHostAddress, addrs, QM_MAX_RESOLVED) <= 0)
        return false;
    sa->sin_addr = addrs[0];
    return true;
}

int CQMSocket::SendTo(const void* lpBuf, int nBufLen, unsigned short nHostPort, char* lpszHostAddress,
                      int nFlags)
{
    sockaddr_in sa;
    if (!SendToAddress(lpszHostAddress, nHostPort, &sa))
    {
        m_LastError = -1;
        return -1;
    }
    return SendTo(lpBuf, nBufLen, &sa, int(sizeof(sa)), nFlags);
}

int CQMSocket::SendTo(const void* lpBuf, int nBufLen, sockaddr_in* psockaddr_in, int nsockaddr_inLen,
                      int nFlags)
{
    int n = int(sendto(m_hSocket, lpBuf, size_t(nBufLen < 0 ? 0 : nBufLen), nFlags | MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(psockaddr_in), socklen_t(nsockaddr_inLen)));
    if (n < 0)
        m_LastError = errno;
    return n;
}

// Static form for a caller's own handle. It resolves the address like the member form, but no
// object is involved, so no error is recorded.
int CQMSocket::SendTo(int s, const void* lpBuf, int nBufLen, unsigned short nHostPort, char* lpszHostAddress,
                      int nFlags)
{
    sockaddr_in sa;
    if (!SendToAddress(lpszHostAddress, nHostPort, &sa))
        return -1;
    return int(sendto(s, lpBuf, size_t(nBufLen < 0 ? 0 : nBufLen), nFlags | MSG_NOSIGNAL,
                      reinterpret_cast<sockaddr*>(&sa), sizeof(sa)));
}

int CQMSocket::ReceiveFrom(void* lpBuf, int nBufLen, sockaddr_in* psockaddr_in, int* pnsockaddr_inLen,
                           int nFlags)
{
    // The address is cleared and its length preset before the call, so on error the caller sees a
    // zeroed address and the full length. The real length is written back only after a successful
    // receive.
    socklen_t len = sizeof(sockaddr_in);
    if (psockaddr_in != nullptr)
        memset(psockaddr_in, 0, sizeof(*psockaddr_in));
    if (pnsockaddr_inLen != nullptr)
        *pnsockaddr_inLen = int(sizeof(sockaddr_in));
    int n = int(recvfrom(m_hSocket, lpBuf, size_t(nBufLen < 0 ? 0 : nBufLen), nFlags,
                         reinterpret_cast<sockaddr*>(psockaddr_in), psockaddr_in != nullptr ? &len : nullptr));
    if (n < 0)
        m_LastError = errno;
    else if (psockaddr_in != nullptr && pnsockaddr_inLen != nullptr)
        *pnsockaddr_inLen = int(len);
    return n;
}

int CQMSocket::ReceiveFrom(void* lpBuf, int nBufLen, char* rSocketAddress, unsigned short& rSocketPort,
                           int nFlags)
{
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    socklen_t len = sizeof(sa);
    int n = int(recvfrom(m_hSocket, lpBuf, size_t(nBufLen < 0 ? 0 : nBufLen), nFlags,
                         reinterpret_cast<sockaddr*>(&sa), &len));
    if (n < 0)
    {
        m_LastError = errno;
        return n;
    }
    rSocketPort = ntohs(sa.sin_port);
    // rSocketAddress must hold INET_ADDRSTRLEN (16) bytes.
    if (rSocketAddress != nullptr && inet_ntop(AF_INET, &sa.sin_addr, rSocketAddress, INET_ADDRSTRLEN) == nullptr)
        rSocketAddress[0] = '\0';
    return n;
}

// Returns poll's result: 1 when the socket is readable (or closed or in error), 0 on time-out, and
// -1 with errno set on failure. A negative nTimeout polls without waiting.
int CQMSocket::DataReadable(int nTimeout)
{
    if (m_hSocket < 0)
    {
        errno = EBADF;
        return -1;
    }
    // poll rather than select: a handle numbered past FD_SETSIZE must not be written into an fd_set.
    int64_t waitMs = qmclock()->NetWaitMillis(nTimeout < 0 ? 0 : nTimeout);
    int64_t deadline = MonotonicMillis() + waitMs;
    for (;;)
    {
        pollfd p;
        p.fd = m_hSocket;
        p.events = POLLIN;
        p.revents = 0;
        // poll takes an int count of milliseconds, so longer waits are capped at INT_MAX.
        int rc = poll(&p, 1, int(waitMs > 0x7fffffff ? 0x7fffffff : waitMs));
        if (rc >= 0 || errno != EINTR)
            return rc;
        // A signal is not a time-out: wait out the rest.
        waitMs = deadline - MonotonicMillis();
        if (waitMs < 0)
            waitMs = 0;
    }
}

// Returns the number of bytes read, counting the line end: 10 for "HTTP/1.0\r\n", which leaves
// "HTTP/1.0" in the buffer. Returns the length read if the buffer fills first, 0 if no byte
// arrives within 30 protocol seconds, and -1 if the peer closes or recv fails.
int CQMSocket::ReadOneLine(char* lpszBuf, int nBufLen)
{
    if (lpszBuf == nullptr || nBufLen <= 0)
        return 0;
    lpszBuf[0] = '\0';
    int count = 0;
    // One byte is kept for the NUL: a line that fills the buffer stops at nBufLen - 1 bytes.
    while (count < nBufLen - 1)
    {
        if (DataReadable(30) <= 0)
            return 0;
        // One byte at a time: nothing past the line feed leaves the socket.
        int n = int(recv(m_hSocket, &lpszBuf[count], 1, 0));
        if (n <= 0)
        {
            lpszBuf[count] = '\0';
            m_LastError = n < 0 ? errno : 0;
            return -1;
        }
        ++count;
        lpszBuf[count] = '\0';
        if (lpszBuf[count - 1] == '\n')
        {
            if (count >= 2 && lpszBuf[count - 2] == '\r')
                lpszBuf[count - 2] = '\0';
            else
                lpszBuf[count - 1] = '\0';
            return count;
        }
    }
    return count;
}

void CQMSocket::SetBlockingMode(bool bBlocking)
{
    int nonBlocking = bBlocking ? 0 : 1;
    // For FIONBIO a nonzero int means non-blocking, which is the reverse of bBlocking.
    ioctl(m_hSocket, FIONBIO, &nonBlocking);
}
