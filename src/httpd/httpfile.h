// httpfile.h: the status site's file service: one worker thread that answers the file
// requests the server thread queues (putread), reading files below the web root through an
// in-memory cache and queueing each answer on its session with Httpd::Put2Send.
// Owns the request list, its lock and semaphore, and the cache with its lock.
#ifndef QM_HTTPD_HTTPFILE_H
#define QM_HTTPD_HTTPFILE_H

#include <semaphore.h>
#include <sys/stat.h>

class Httpd;

// An unnamed counting semaphore, private to the process, starting at 0.
class Semaphore
{
public:
    Semaphore() { sem_init(&m_sem, 0, 0); }
    ~Semaphore() { sem_destroy(&m_sem); }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void down();
    void up() { sem_post(&m_sem); }

private:
    sem_t m_sem;
};

// One queued request; it holds a reference on the session that asked.
struct FILE_REQUEST
{
    FILE_REQUEST(Httpd* httpd, const char* file);
    ~FILE_REQUEST();
    FILE_REQUEST(const FILE_REQUEST&) = delete;
    FILE_REQUEST& operator=(const FILE_REQUEST&) = delete;

    Httpd* httpd;
    char szFile[1024];
};

// One cached file: its full path, its status when read, and its whole contents.
struct FILE_CACHE_ITEM
{
    FILE_CACHE_ITEM(const char* name, const struct stat& st);
    ~FILE_CACHE_ITEM();
    FILE_CACHE_ITEM(const FILE_CACHE_ITEM&) = delete;
    FILE_CACHE_ITEM& operator=(const FILE_CACHE_ITEM&) = delete;

    // Takes ownership of contents and frees the ones held before.
    void setdata(char* contents);

    char szFilename[1024];
    struct stat statbuf;   // st_size is the number of bytes in data
    char* data;
};

class FileCache
{
public:
    // The contents of the file at the full path szFilename, read again when its modification
    // second changed; null for a missing, empty or unreadable file or a directory.
    // Worker thread only.
    static FILE_CACHE_ITEM* ReadFile(const char* szFilename);
};

class HttpFile
{
public:
    static bool init();
    static void destroy();
    // Queues a request for file on behalf of httpd and returns at once. Server thread.
    static void putread(Httpd* httpd, const char* file);
    // Ends process() once the requests already queued are answered. Any thread.
    static void requestStop();
    // The worker loop.
    void process();

    static char szDataRoot[1024];
};

extern HttpFile httpFile[5];

// Answers one request (worker thread).
void sendfile(FILE_REQUEST* req);
void handleHttpFile(int i);
// Thread entry of the file worker; the argument is the index into httpFile.
void* httpFileThread(void* data);

#endif
