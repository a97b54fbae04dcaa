/*
 * Serves the local status pages from one thread. handleHttpdPacket runs a select() loop over the
 * listening socket, an eventfd and each session, accepting connections, reading requests and
 * writing queued output. Each Httpd links itself into the static httpdList when constructed.
 * onClose unlinks a session and drops a reference, and examineFds holds its own reference across
 * each visit. Put2Send queues output under mutex_send from any thread and writes the eventfd so
 * that select() returns. init must run before the loop; after requestStop, the loop closes every
 * session and the listening socket.
 */
#include "httpd/httpd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "QMGlobal.h"
#include "clock.h"
#include "httpd/httpfile.h"
#include "httpd/utils.h"
#include "log.h"
#include "strutil.h"

// The listening socket, -1 while none is open.
int listenSock = -1;

ListHead Httpd::httpdList;
int Httpd::reportcount = 0;
int Httpd::lastreport_ip = 0;
time_t Httpd::lastreport_tm = 0;
time_t Httpd::start_tm = 0;
int Httpd::sessioncount = 0;
int Httpd::trackcount = 0;

namespace
{
// Idle limits: a new connection gets 5 s for its first bytes, then 10 s after every read or write.
const int kAcceptIdleSeconds = 5;
const int kActivityIdleSeconds = 10;

// The loop's wake-up: an eventfd in the read set, written when another thread queues output.
// Created once and kept for the life of the process, so a late writer never hits a reused fd.
std::atomic<int> g_wakeFd{-1};
// Set by requestStop and cleared by init; the loop tests it once per pass.
std::atomic<bool> g_stopRequested{false};
// Put2Send on the loop's own thread needs no wake-up: the next pass sees the queue anyway.
thread_local bool t_onServerThread = false;

// select() can mark only descriptors below FD_SETSIZE; any other descriptor is left out of the
// sets.
bool inSelectRange(int fd)
{
    return fd >= 0 && fd < FD_SETSIZE;
}
}

SOCK_SEND::SOCK_SEND(int s, const char* bytes, long n) : SOCK_SEND(0, s, bytes, n)
{
}

SOCK_SEND::SOCK_SEND(char prio, int s, const char* bytes, long n)
    : priority(prio), sock(s), data(nullptr), len(0)
{
    // A non-positive length, or a failed allocation, leaves an empty item with len 0 and no data.
    if (n > 0)
    {
        data = new (std::nothrow) char[size_t(n)];
        if (data != nullptr)
        {
            memcpy(data, bytes, size_t(n));
            len = n;
        }
        else if (Log::logLevel > 0)
            Log::print("httpd out of memory for %ld bytes of output\n", n);
    }
}

SOCK_SEND::~SOCK_SEND()
{
    delete[] data;
}

Httpd::Httpd()
    : nCachePackets(0), ip(0xFFFFFFFFu), port(0), sock(-1), expire(0), sessionCount(0),
      isAccepted(false), bKeepAlive(false), bHeaderSent(false), bufSize(0)
{
    buf[0] = '\0';
    // Each session joins httpdList when it is constructed; the loop finds sessions only through
    // this list.
    httpdList.add(&listItem);
}

Httpd::~Httpd()
{
    if (sock != -1)
    {
        shutdown(sock, SHUT_RDWR);
        close(sock);
        sock = -1;
    }
    listItem.remove();
    hashItem.remove();
    while (!sendlist.IsEmpty())
        delete static_cast<SOCK_SEND*>(sendlist.RemoveHead());
}

// Recovers the session from its embedded list node by subtracting the member's offset.
Httpd* Httpd::fromListItem(ListHead* item)
{
    // Sessions are threaded on httpdList through their listItem member.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
    return reinterpret_cast<Httpd*>(reinterpret_cast<char*>(item) - offsetof(Httpd, listItem));
#pragma GCC diagnostic pop
}

bool Httpd::init()
{
    listenSock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenSock < 0)
    {
        listenSock = -1;
        if (Log::logLevel > 0)
            Log::print("httpd listensock create failed.\n");
        return false;
    }
    sockaddr_in sa;
    memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(uint16_t(qmglobal->httpdPort));
    if (bind(listenSock, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    {
        close(listenSock);
        listenSock = -1;
        if (Log::logLevel > 0)
            Log::print("httpd listensock BIND failed.\n");
        return false;
    }
    // Allows a backlog of 5. Each failure closes the socket and resets listenSock to -1, so a
    // later init can retry.
    if (listen(listenSock, 5) != 0)
    {
        close(listenSock);
        listenSock = -1;
        if (Log::logLevel > 0)
            Log::print("httpd listensock listen failed.\n");
        return false;
    }
    trackcount = 0;
    sessioncount = 0;
    lastreport_tm = 0;
    lastreport_ip = 0;
    reportcount = 0;
    start_tm = qmclock()->Now();
    // A later init reuses the eventfd; destroy does not close it.
    if (g_wakeFd.load() < 0)
        g_wakeFd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    g_stopRequested.store(false);
    return true;
}

// Closes only the listening socket; closeAll closes the sessions.
void Httpd::destroy()
{
    if (listenSock != -1)
    {
        shutdown(listenSock, SHUT_RDWR);
        close(listenSock);
        listenSock = -1;
    }
}

void Httpd::wake()
{
    int fd = g_wakeFd.load();
    if (fd >= 0)
    {
        uint64_t one = 1;
        // A full counter (never in practice) still leaves the fd readable, which is all we need.
        ssize_t ignored = write(fd, &one, sizeof(one));
        (void)ignored;
    }
}

void Httpd::requestStop()
{
    g_stopRequested.store(true);
    wake();
}

// Each session is watched for reading, but for writing only while it has queued output, so idle
// writable sockets do not wake select() at once. Returns the highest descriptor added, or -1 when
// there is none.
int Httpd::generateFds(fd_set& readfds, fd_set& writefds)
{
    int maxfd = -1;
    if (inSelectRange(listenSock))
    {
        FD_SET(listenSock, &readfds);
        maxfd = listenSock;
    }
    int wfd = g_wakeFd.load();
    if (inSelectRange(wfd))
    {
        FD_SET(wfd, &readfds);
        if (wfd > maxfd)
            maxfd = wfd;
    }
    for (ListHead* l = httpdList.next; l != &httpdList; l = l->next)
    {
        Httpd* s = fromListItem(l);
        if (!inSelectRange(s->sock))
            continue;
        FD_SET(s->sock, &readfds);
        if (s->HasDataQueued())
            FD_SET(s->sock, &writefds);
        if (s->sock > maxfd)
            maxfd = s->sock;
    }
    return maxfd;
}

void Httpd::acceptOne()
{
    sockaddr_in sa;
    socklen_t salen = sizeof(sa);
    int fd = accept4(listenSock, reinterpret_cast<sockaddr*>(&sa), &salen, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // A reset on close: unsent output is dropped rather than lingering after the session ends.
    linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    if (fd >= FD_SETSIZE)
    {
        // select() cannot watch it; refuse the connection rather than mark outside the sets.
        if (Log::logLevel > 1)
            Log::print("%s refused: descriptor %d beyond the select() range\n",
                       httpd_inet_ntoa(sa.sin_addr.s_addr), fd);
        close(fd);
        return;
    }
    int on = 1;
    // Header and body leave in separate sends; without this the body waits for the peer's
    // delayed ACK of the header (about 40 ms on Linux).
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    if (ioctl(fd, FIONBIO, &on) != 0)
    {
        shutdown(fd, SHUT_RDWR);
        close(fd);
        return;
    }
    // The new session links itself into httpdList, which then holds it. It gets kAcceptIdleSeconds
    // to send its first bytes.
    Httpd* s = new Httpd();
    s->ip = sa.sin_addr.s_addr;
    s->port = sa.sin_port;
    s->sock = fd;
    s->isAccepted = true;
    s->bHeaderSent = false;
    s->bKeepAlive = false;
    s->expire = qmclock()->Now() + kAcceptIdleSeconds;
}

void Httpd::examineFds(fd_set& readfds, fd_set& writefds)
{
    int wfd = g_wakeFd.load();
    if (inSelectRange(wfd) && FD_ISSET(wfd, &readfds))
    {
        uint64_t count;
        // Reading an eventfd returns its count and resets it to zero, so select() blocks again
        // until the next wake().
        ssize_t ignored = read(wfd, &count, sizeof(count));
        (void)ignored;
    }
    if (inSelectRange(listenSock) && FD_ISSET(listenSock, &readfds))
        acceptOne();

    for (ListHead* l = httpdList.next; l != &httpdList;)
    {
        Httpd* s = fromListItem(l);
        // The next node is taken before the visit, because onClose unlinks this session's node.
        l = l->next;
        if (s->sock == -1)
            continue;
        // Our own reference keeps the session readable after a close inside this pass.
        s->addRef();
        int fd = s->sock;
        // Keep-alive sessions, and sessions whose expire is 0, never time out here.
        if (!s->bKeepAlive && s->expire != 0 && qmclock()->Now() >= s->expire)
        {
            if (Log::logLevel > 2)
                Log::print("Server %s timeouts.\n", httpd_inet_ntoa(s->ip));
            s->onClose();
        }
        else
        {
            if (FD_ISSET(fd, &readfds))
            {
                s->onReceive();
                if (s->sock != -1)
                    s->expire = qmclock()->Now() + kActivityIdleSeconds;
            }
            if (s->sock != -1 && s->HasDataQueued() && FD_ISSET(fd, &writefds))
            {
                s->GetSend();
                if (s->sock != -1)
                    s->expire = qmclock()->Now() + kActivityIdleSeconds;
            }
        }
        s->release();
    }
}

void Httpd::onReceive()
{
    // One byte is kept for the NUL that the end-of-request search relies on.
    size_t room = sizeof(buf) - 1 - size_t(bufSize);
    ssize_t got = recv(sock, buf + bufSize, room, 0);
    if (got > 0)
    {
        bufSize += int(got);
        buf[bufSize] = '\0';
        // The whole buffer is one request; anything after its first line is dropped.
        if (memmem(buf, size_t(bufSize), "\r\n\r\n", 4) != nullptr || memmem(buf, size_t(bufSize), "\n\n", 2) != nullptr)
        {
            OnPacketReceived(buf, bufSize);
            // Resetting bufSize makes the next request start at the beginning of the buffer.
            bufSize = 0;
        }
        return;
    }
    if (got < 0)
    {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        if (Log::logLevel > 1)
            Log::print("%s onReceive -1\n", httpd_inet_ntoa(ip));
    }
    // 0: the peer closed, or the buffer is full without an end of request.
    if (Log::logLevel > 1)
        Log::print("%s connection lost\n", httpd_inet_ntoa(ip));
    onClose();
}

// Splits the request line on spaces, then splits the path on '?' and '&' into the path and its
// name=value parameters. For example, "GET /index.html?lang=en HTTP/1.1" gives method GET, path
// /index.html and a parameter lang with value en; "/a?x" gives a parameter x with an empty value.
// Returns false only when the line has fewer than two words.
bool Httpd::analyzerequest(const char* request, char (&method)[256], char (&path)[256], GetParamList& paramlist)
{
    // Method and path are cut to 250 characters.
    const size_t kWordMax = 250;
    StringList words;
    if (SplitStringByChars(request, " ", words) < 2)
        return false;
    qm_strlncpy(method, words[0].c_str(), kWordMax, sizeof(method));
    char raw[256];
    qm_strlncpy(raw, words[1].c_str(), kWordMax, sizeof(raw));

    paramlist.clear();
    StringList parts;
    int count = SplitStringByChars(raw, "?&", parts);
    if (count == 0)
    {
        path[0] = '\0';
        return true;
    }
    if (count == 1)
    {
        qm_copy(path, raw);
        return true;
    }
    qm_copy(path, parts[0].c_str());
    for (size_t i = 1; i < parts.size(); ++i)
    {
        GET_PARAM param;
        StringList pair;
        if (SplitStringByChars(parts[i], "=", pair) >= 2)
        {
            qm_copy(param.szName, pair[0].c_str());
            qm_copy(param.szValue, pair[1].c_str());
        }
        else
        {
            qm_copy(param.szName, parts[i].c_str());
            qm_copy(param.szValue, "");
        }
        paramlist.push_back(param);
    }
    return true;
}

// Answers only by the request's first line: anything but GET gets no reply, /report goes to
// Report, and a path containing ".." or a backslash gets ReportError. Any other path is served
// from files through HttpFile::putread, with "/" mapped to /index.html.
void Httpd::OnPacketReceived(char* data, int len)
{
    // The request line, with the carriage return of a CR LF end still attached, cut to 1000.
    const size_t kLineMax = 1000;
    if (len < 0)
        return;
    const char* lf = static_cast<const char*>(memchr(data, '\n', size_t(len)));
    size_t lineLen = lf != nullptr ? size_t(lf - data) : size_t(len);
    if (lineLen > kLineMax)
        lineLen = kLineMax;
    char request[kLineMax + 1];
    qm_strlncpy(request, data, lineLen, sizeof(request));

    char method[256];
    char path[256];
    GetParamList params;
    if (!analyzerequest(request, method, path, params))
        return;

    if (strcmp(method, "GET") != 0)
    {
        bHeaderSent = true;
        return;
    }
    // /report is matched before the path check and the language switch. Its session is not marked
    // keep-alive, so it stays under the idle time-out.
    if (strcmp(path, "/report") == 0)
    {
        Report();
        bHeaderSent = true;
        return;
    }
    if (strstr(path, "..") != nullptr || strchr(path, '\\') != nullptr)
    {
        ReportError();
        bKeepAlive = true;
        return;
    }
    if (strcmp(path, "/") == 0)
        qm_copy(path, "/index.html");
    if (strcmp(path, "/index.html") == 0)
        languageSwitch(params);
    // Keep-alive sessions skip the idle time-out in examineFds.
    bKeepAlive = true;
    HttpFile::putread(this, path);
    bHeaderSent = true;
}

// Only the first "lang" parameter counts, and a value other than cn or en ends the search with no
// change. The configuration is rewritten only when the language actually changes.
void Httpd::languageSwitch(const GetParamList& params)
{
    for (const GET_PARAM& p : params)
    {
        if (strcmp(p.szName, "lang") != 0)
            continue;
        if (strcmp(p.szValue, "cn") != 0 && strcmp(p.szValue, "en") != 0)
            return;
        // Held across the rewrite so the file on disk always matches the language shown.
        QMStateLock lock(QMGlobal::StateMutex());
        if (strcmp(p.szValue, qmglobal->szWeblang) != 0)
        {
            qm_copy(qmglobal->szWeblang, p.szValue);
            qmglobal->Writeconfig(szConfigFile);
        }
        return;
    }
}

// May be called from any thread. The bytes are copied into the item, so the caller may reuse its
// buffer at once.
void Httpd::Put2Send(int s, const char* data, long len)
{
    SOCK_SEND* item = new SOCK_SEND(0, s, data, len);
    bool first;
    {
        MutexGuard guard(mutex_send);
        sendlist.AddTail(item);
        first = nCachePackets++ == 0;
    }
    // Items behind the first need no wake-up: the loop watches the socket until the queue is empty.
    if (first && !t_onServerThread)
        wake();
}

bool Httpd::HasDataQueued()
{
    MutexGuard guard(mutex_send);
    return nCachePackets != 0;
}

int Httpd::currentSocket()
{
    MutexGuard guard(mutex_send);
    return sock;
}

// Sends at most one queued item per writable pass. A short send keeps the unsent tail at the
// front: if 600 of 1000 bytes go out, the last 400 move to the start and len becomes 400. A
// would-block or interrupted send is retried on a later pass.
void Httpd::GetSend()
{
    bool failed = false;
    {
        MutexGuard guard(mutex_send);
        SOCK_SEND* item = static_cast<SOCK_SEND*>(sendlist.GetHead());
        if (item == nullptr)
        {
            // An empty list with a nonzero count is reset to 0, so the socket is no longer watched
            // for writing.
            nCachePackets = 0;
            return;
        }
        ssize_t sent = send(item->sock, item->data, size_t(item->len), MSG_NOSIGNAL);
        if (sent < 0)
        {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                failed = true;
        }
        else if (sent == item->len)
        {
            sendlist.RemoveHead();
            delete item;
            --nCachePackets;
        }
        else
        {
            memmove(item->data, item->data + sent, size_t(item->len - sent));
            item->len -= long(sent);
        }
    }
    // onClose runs after the guard is released, because onClose takes mutex_send itself.
    if (failed)
        onClose();
}

// The socket is swapped for -1 under mutex_send, so currentSocket and HasDataQueued see the closed
// state. The session is then unlinked, its descriptor shut down and closed, and one reference
// dropped with release().
void Httpd::onClose()
{
    int s;
    {
        MutexGuard guard(mutex_send);
        nCachePackets = 0;
        s = sock;
        sock = -1;
    }
    isAccepted = false;
    hashItem.remove();
    listItem.remove();
    if (s != -1)
    {
        shutdown(s, SHUT_RDWR);
        close(s);
    }
    release();
}

void Httpd::closeAll()
{
    // Each onClose unlinks the head session, so the loop ends once the list is empty.
    while (!httpdList.isEmpty())
        fromListItem(httpdList.next)->onClose();
}

void handleHttpdPacket()
{
    t_onServerThread = true;
    while (!g_stopRequested.load())
    {
        fd_set readfds;
        fd_set writefds;
        FD_ZERO(&readfds);
        FD_ZERO(&writefds);
        int maxfd = Httpd::generateFds(readfds, writefds);
        timeval tv;
        tv.tv_sec = 1;
        tv.tv_usec = 0;
        // The one-second time-out makes the loop recheck the stop flag at least once a second,
        // even without a wake-up.
        int n = select(maxfd + 1, &readfds, &writefds, nullptr, &tv);
        if (n > 0)
            Httpd::examineFds(readfds, writefds);
        else if (n < 0 && errno != EINTR)
        {
            if (Log::logLevel > 0)
                Log::print("httpd select() failed\n");
            return;
        }
    }
    Httpd::closeAll();
    Httpd::destroy();
}

void* dbHandleHttpRequestThread(void*)
{
    handleHttpdPacket();
    return nullptr;
}
