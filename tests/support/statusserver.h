// statusserver.h: runs the client's status server in the test process: the select loop and the
// file worker on their own threads, on an ephemeral loopback port, plus an HTTP client side
// that reads the server's LF-ended responses. Test code only; needs qmglobal to exist.
#ifndef QM_TEST_STATUSSERVER_H
#define QM_TEST_STATUSSERVER_H

#include <pthread.h>

#include <string>

#include "support/testutil.h"

class StatusServer
{
public:
    StatusServer() = default;
    ~StatusServer();   // Stop()
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Points qmglobal at an unused port and the web root, initialises both services and
    // starts the two threads.
    bool Start(const std::string& webroot);
    // Ends the select loop (closing every session), then the worker, and joins both.
    void Stop();
    unsigned short Port() const { return m_port; }

    // A client socket connected to the server, -1 on failure.
    int Connect() const { return ConnectLoopback(m_port); }

private:
    unsigned short m_port = 0;
    bool m_running = false;
    pthread_t m_server{};
    pthread_t m_worker{};
};

struct HttpReply
{
    std::string header;   // up to and including the empty line
    std::string body;     // exactly Content-length bytes, when they arrived
    long contentLength = -1;
};

// Reads one response (header, then the body that its "Content-length" announces).
HttpReply ReadReply(int fd, int timeoutMs = 5000);
// Sends request on a new connection, reads one response and closes.
HttpReply Fetch(unsigned short port, const std::string& request);
inline HttpReply Fetch(const StatusServer& server, const std::string& request)
{
    return Fetch(server.Port(), request);
}
// True when the peer has closed or reset the connection within timeoutMs.
bool PeerClosed(int fd, int timeoutMs);

#endif
