/*
 * Runs the status server inside the test process and reads its replies. Start writes the port and
 * web root into the shared qmglobal before the two init calls, then starts the request and file
 * threads. Stop asks each thread to stop and joins it, the request thread first.
 */
#include "support/statusserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "QMGlobal.h"
#include "httpd/httpd.h"
#include "httpd/httpfile.h"
#include "strutil.h"
#include "support/testutil.h"

StatusServer::~StatusServer()
{
    Stop();
}

bool StatusServer::Start(const std::string& webroot)
{
    m_port = UnusedPort();
    qmglobal->httpdPort = short(m_port);
    qm_copy(qmglobal->httproot, webroot.c_str());
    if (!Httpd::init() || !HttpFile::init())
        return false;
    pthread_create(&m_server, nullptr, dbHandleHttpRequestThread, nullptr);
    pthread_create(&m_worker, nullptr, httpFileThread, nullptr);
    m_running = true;
    return true;
}

void StatusServer::Stop()
{
    if (!m_running)
        return;
    // The flag is cleared first, so a later Stop, such as the destructor's, returns at once.
    m_running = false;
    Httpd::requestStop();
    pthread_join(m_server, nullptr);
    HttpFile::requestStop();
    pthread_join(m_worker, nullptr);
}

HttpReply ReadReply(int fd, int timeoutMs)
{
    HttpReply reply;
    // Replies here end lines with a bare LF, so the header ends at "\n\n" and the key is matched
    // with its lower-case "l".
    reply.header = RecvUntil(fd, "\n\n", timeoutMs);
    const std::string key = "\nContent-length: ";
    size_t at = reply.header.find(key);
    if (at == std::string::npos)
        return reply;
    reply.contentLength = strtol(reply.header.c_str() + at + key.size(), nullptr, 10);
    if (reply.contentLength > 0)
        reply.body = RecvExactly(fd, size_t(reply.contentLength), timeoutMs);
    return reply;
}

HttpReply Fetch(unsigned short port, const std::string& request)
{
    int fd = ConnectLoopback(port);
    if (fd < 0)
        return HttpReply();
    SendAll(fd, request);
    HttpReply reply = ReadReply(fd);
    close(fd);
    return reply;
}

bool PeerClosed(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return false;
    char c;
    return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}
