/*
 * Answers the status server's file requests on a worker thread. The server thread calls putread,
 * which queues a FILE_REQUEST holding a session reference and posts the semaphore. process waits
 * on the semaphore, drains the whole list under its lock and hands each request to sendfile.
 * sendfile joins the web root and the request path, gets the contents through FileCache::ReadFile,
 * and queues a header and a body (or an escaped not-found page) with Put2Send. The cache is a list
 * that lives for the whole process, guarded by cacheMutex, and an entry is read again when the
 * file's modification second changes.
 */
#include "httpd/httpfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "PtrList.h"
#include "QMGlobal.h"
#include "httpd/httpd.h"
#include "httpd/utils.h"
#include "log.h"
#include "strutil.h"

// Takes one %d, the body length in bytes; header lines are separated by single newlines.
#define FILE_HEADER                                                                                \
    "HTTP/1.1 200 OK\nServer: Vesper /1.0 pre3\nCache-Control: no-cache\nPragma: no-cache\n"      \
    "Keep-Alive: timeout=1, max=5\nContent-length: %d\nContent-Type: text/html\n\n"

namespace
{
// The cache lives until the process ends; its entries are freed with it.
class CacheList : public PtrList
{
public:
    CacheList() = default;
    ~CacheList()
    {
        // Runs at static destruction and deletes every remaining entry; each entry's destructor
        // also frees its contents.
        for (void* p : *this)
            delete static_cast<FILE_CACHE_ITEM*>(p);
    }
    CacheList(const CacheList&) = delete;
    CacheList& operator=(const CacheList&) = delete;
};

// Holds FILE_REQUEST pointers, guarded by listMutex; listSem gets one post per putread and one per
// requestStop.
PtrList requestList;
Mutex listMutex;
Semaphore listSem;
CacheList memCacheList;
Mutex cacheMutex;
std::atomic<bool> g_stopRequested{false};

// Reads up to size bytes of the file; null when it cannot be opened or yields no byte.
// A file that shrank since its stat gives only what could be read: *got says how much.
char* readContents(const char* name, off_t size, off_t* got)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // With nothrow, a failed allocation leaves data null, so the loop is skipped, have stays 0 and
    // the function returns null.
    char* data = new (std::nothrow) char[size_t(size)];
    off_t have = 0;
    while (data != nullptr && have < size)
    {
        ssize_t n = read(fd, data + have, size_t(size - have));
        if (n < 0 && errno == EINTR)
            continue;
        // A read of 0 means end of file, for example a file that shrank after it was stat'ed; what
        // was read so far is kept.
        if (n <= 0)
            break;
        have += n;
    }
    close(fd);
    if (have == 0)
    {
        delete[] data;
        return nullptr;
    }
    *got = have;
    return data;
}

// Unlinks under the cache lock and deletes outside it.
void dropEntry(FILE_CACHE_ITEM* entry)
{
    {
        MutexGuard guard(cacheMutex);
        memCacheList.Remove(entry);
    }
    delete entry;
}

// "<h1>File %s NOT FOUND!" with the request path written as HTML.
std::string notFoundBody(const char* file)
{
    std::string body = "<h1>File ";
    // Escapes the five HTML special characters, so "/a<b" becomes "/a&lt;b".
    for (const char* p = file; *p != '\0'; ++p)
    {
        switch (*p)
        {
        case '&': body += "&amp;"; break;
        case '<': body += "&lt;"; break;
        case '>': body += "&gt;"; break;
        case '"': body += "&quot;"; break;
        case '\'': body += "&#39;"; break;
        default: body += *p;
        }
    }
    body += " NOT FOUND!";
    return body;
}
}

char HttpFile::szDataRoot[1024];
HttpFile httpFile[5];

void Semaphore::down()
{
    // Retries only when a signal interrupted the wait; any other failure returns without taking a
    // count.
    while (sem_wait(&m_sem) != 0 && errno == EINTR)
    {
    }
}

FILE_REQUEST::FILE_REQUEST(Httpd* session, const char* file) : httpd(session)
{
    memset(szFile, 0, sizeof(szFile));
    qm_copy(szFile, file);
    // The reference keeps the session alive until the worker deletes the request, even if the
    // server thread has closed it by then.
    httpd->addRef();
}

FILE_REQUEST::~FILE_REQUEST()
{
    httpd->release();
}

FILE_CACHE_ITEM::FILE_CACHE_ITEM(const char* name, const struct stat& st) : statbuf(st), data(nullptr)
{
    qm_copy(szFilename, name);
}

FILE_CACHE_ITEM::~FILE_CACHE_ITEM()
{
    delete[] data;
}

void FILE_CACHE_ITEM::setdata(char* contents)
{
    delete[] data;
    data = contents;
}

FILE_CACHE_ITEM* FileCache::ReadFile(const char* szFilename)
{
    struct stat st;
    // The header announces the size as an int, so larger files are not served.
    if (stat(szFilename, &st) != 0 || st.st_size <= 0 || (st.st_mode & S_IFDIR) != 0 || st.st_size > INT_MAX)
        return nullptr;

    FILE_CACHE_ITEM* entry = nullptr;
    {
        MutexGuard guard(cacheMutex);
        for (void* p : memCacheList)
        {
            FILE_CACHE_ITEM* item = static_cast<FILE_CACHE_ITEM*>(p);
            if (strcmp(item->szFilename, szFilename) == 0)
            {
                entry = item;
                break;
            }
        }
    }
    // Only the modification second decides; a change within the cached second goes unseen.
    if (entry != nullptr && entry->statbuf.st_mtime == st.st_mtime)
        return entry;

    // A stale entry is reused in place: its stat is replaced and its old contents are freed before
    // the new read.
    bool cached = entry != nullptr;
    if (cached)
    {
        entry->statbuf = st;
        entry->setdata(nullptr);
    }
    else
        entry = new FILE_CACHE_ITEM(szFilename, st);

    off_t got = 0;
    char* contents = readContents(szFilename, st.st_size, &got);
    if (contents == nullptr)
    {
        // A listed entry must leave the list before it is freed; a new one was never listed, so
        // deleting it is enough.
        if (cached)
            dropEntry(entry);
        else
            delete entry;
        return nullptr;
    }
    // The real byte count wins: if stat said 500 bytes but only 300 could be read, the header
    // announces 300.
    entry->statbuf.st_size = got;
    entry->setdata(contents);
    if (!cached)
    {
        MutexGuard guard(cacheMutex);
        memCacheList.AddTail(entry);
    }
    return entry;
}

bool HttpFile::init()
{
    // At most 255 bytes of the configured root are copied.
    qm_strlncpy(szDataRoot, qmglobal->httproot, 255, sizeof(szDataRoot));
    g_stopRequested.store(false);
    return true;
}

void HttpFile::destroy()
{
}

void HttpFile::putread(Httpd* httpd, const char* file)
{
    FILE_REQUEST* req = new FILE_REQUEST(httpd, file);
    {
        MutexGuard guard(listMutex);
        requestList.AddTail(req);
    }
    listSem.up();
}

void HttpFile::requestStop()
{
    g_stopRequested.store(true);
    listSem.up();
}

void HttpFile::process()
{
    for (;;)
    {
        // Each post is consumed once. Posts for requests that an earlier drain already answered
        // make the loop run once with an empty list.
        listSem.down();
        {
            // Held for the whole drain: a putread meanwhile waits behind the requests ahead of it.
            MutexGuard guard(listMutex);
            while (!requestList.IsEmpty())
            {
                FILE_REQUEST* req = static_cast<FILE_REQUEST*>(requestList.RemoveHead());
                char shown[1024 * 4];
                printf("processing file %s...\n", escapeControlBytes(req->szFile, shown, sizeof(shown)));
                fflush(stdout);
                sendfile(req);
                delete req;
            }
        }
        // The flag is checked only after a drain, so requests queued before requestStop are still
        // answered.
        if (g_stopRequested.load())
            return;
    }
}

void sendfile(FILE_REQUEST* req)
{
    Httpd* session = req->httpd;
    // Read once, so the header and the body are queued with the same socket value.
    int sock = session->currentSocket();
    FILE_CACHE_ITEM* item = nullptr;
    // A path must start at the root; gluing "x" to the root's last component reads beside it.
    if (req->szFile[0] == '/')
    {
        char full[1024];
        // A length as long as the buffer or longer means the joined path did not fit, so the
        // request falls through to the not-found page.
        if (size_t(qm_format(full, "%s%s", HttpFile::szDataRoot, req->szFile)) < sizeof(full))
            item = FileCache::ReadFile(full);
    }

    char header[1024];
    if (item != nullptr)
    {
        // Cannot overflow: ReadFile refuses files above INT_MAX.
        int size = int(item->statbuf.st_size);
        qm_format(header, FILE_HEADER, size);
        session->Put2Send(sock, header, long(strlen(header)));
        session->Put2Send(sock, item->data, size);
        if (Log::logLevel > 2)
        {
            char shown[1024 * 4];
            Log::print("sent file:%s, size:%d.\n", escapeControlBytes(req->szFile, shown, sizeof(shown)), size);
        }
        return;
    }
    std::string body = notFoundBody(req->szFile);
    qm_format(header, FILE_HEADER, int(body.size()));
    session->Put2Send(sock, header, long(strlen(header)));
    session->Put2Send(sock, body.data(), long(body.size()));
}

void handleHttpFile(int i)
{
    // An index outside the 5 workers returns at once, so that thread simply ends.
    if (i >= 0 && i < int(sizeof(httpFile) / sizeof(httpFile[0])))
        httpFile[i].process();
}

void* httpFileThread(void* data)
{
    // The index travels through the thread argument as a pointer-sized integer.
    handleHttpFile(int(reinterpret_cast<intptr_t>(data)));
    return nullptr;
}
