// httpd.h: the status web server ("MiniHttp"): one listening socket, one select loop on its
// own thread, one reference-counted Httpd session per connection. The server thread owns the
// session list and every session's receive side; the file worker holds session references and
// queues its answers through Put2Send, which wakes the loop so they go out at once.
#ifndef QM_HTTPD_HTTPD_H
#define QM_HTTPD_HTTPD_H

#include <pthread.h>
#include <sys/select.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <vector>

#include "PtrList.h"
#include "httpd/list.h"

// Base of objects shared between threads: a new object has one holder; the last release()
// deletes it. The count is atomic because the server thread and the file worker both change it.
class RefObject
{
public:
    RefObject() : refCount(1) {}
    virtual ~RefObject() {}
    RefObject(const RefObject&) = delete;
    RefObject& operator=(const RefObject&) = delete;

    int addRef() { return refCount.fetch_add(1) + 1; }
    int release()
    {
        int left = refCount.fetch_sub(1) - 1;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    std::atomic<int> refCount;
};

class Mutex
{
public:
    Mutex() { pthread_mutex_init(&m_mutex, nullptr); }
    ~Mutex() { pthread_mutex_destroy(&m_mutex); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { pthread_mutex_lock(&m_mutex); }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

// Holds a Mutex for the life of a scope.
class MutexGuard
{
public:
    explicit MutexGuard(Mutex& m) : m_mutex(m) { m_mutex.lock(); }
    ~MutexGuard() { m_mutex.unlock(); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    Mutex& m_mutex;
};

// One piece of queued output: a private copy of the bytes. After a partial send only the
// unsent rest is kept.
struct SOCK_SEND
{
    SOCK_SEND(int sock, const char* data, long len);
    SOCK_SEND(char priority, int sock, const char* data, long len);
    ~SOCK_SEND();
    SOCK_SEND(const SOCK_SEND&) = delete;
    SOCK_SEND& operator=(const SOCK_SEND&) = delete;

    char priority;
    int sock;
    char* data;
    long len;
};

struct GET_PARAM
{
    char szName[128];
    char szValue[128];
};

typedef std::vector<GET_PARAM> GetParamList;

class Httpd : public RefObject
{
public:
    Httpd();
    ~Httpd() override;

    // Server-wide; init and destroy run before the server thread starts (or after it ended).
    static bool init();
    static void destroy();
    static int generateFds(fd_set& readfds, fd_set& writefds);
    static void examineFds(fd_set& readfds, fd_set& writefds);
    // Makes the select loop run a pass at once. Any thread.
    static void wake();
    // Ends the select loop: it closes every session and the listening socket. Any thread.
    static void requestStop();
    // Closes every open session (the loop's end).
    static void closeAll();

    // Per session, server thread.
    void onReceive();
    void OnPacketReceived(char* data, int len);
    static bool analyzerequest(const char* request, char (&method)[256], char (&path)[256],
                               GetParamList& paramlist);
    void GetSend();
    void onClose();
    void Report();
    void ReportError();

    // Any thread.
    void Put2Send(int sock, const char* data, long len);
    bool HasDataQueued();
    // The session's socket as the file worker sees it: -1 once the session is closed.
    int currentSocket();

    PtrList sendlist;
    Mutex mutex_send;
    int nCachePackets;
    uint32_t ip;
    uint16_t port;
    int sock;
    time_t expire;
    unsigned int sessionCount;
    bool isAccepted;
    bool bKeepAlive;
    bool bHeaderSent;
    ListHead listItem;
    ListHead hashItem;
    char buf[8192];
    int bufSize;
    ListHead sessionList;
    ListHead sendQueue;

    static ListHead httpdList;
    static int reportcount;
    static int lastreport_ip;
    static time_t lastreport_tm;
    static time_t start_tm;
    static int sessioncount;
    static int trackcount;

private:
    static Httpd* fromListItem(ListHead* item);
    static void acceptOne();
    void languageSwitch(const GetParamList& params);
};

extern int listenSock;

// The select loop; returns only when select fails or requestStop() was called.
void handleHttpdPacket();
// Thread entry of the status server.
void* dbHandleHttpRequestThread(void*);

#endif
