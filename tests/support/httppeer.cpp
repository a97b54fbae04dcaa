/*
 * Scripts one HTTP connection for the web-service tests. Serve hands LoopbackPeer a script that,
 * for each answer in turn, reads a whole request, records it in m_requests and sends that answer's
 * pieces. The answers are copied into the script. m_requests is filled on the peer's thread, so it
 * is read only after Join.
 */
#include "support/httppeer.h"

#include <cstdlib>
#include <thread>

HttpAnswer Reply(const std::string& bytes, bool closeAfter)
{
    HttpAnswer a;
    a.pieces.push_back(bytes);
    a.closeAfter = closeAfter;
    return a;
}

std::string HttpResponse(const std::string& body, const std::string& status)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string ReadHttpRequest(int fd, int timeoutMs)
{
    std::string head = RecvUntil(fd, "\r\n\r\n", timeoutMs);
    size_t pos = head.find("Content-Length: ");
    if (pos == std::string::npos)
        return head;
    // 16 is the length of "Content-Length: ", so "Content-Length: 42" means 42 more bytes are
    // awaited after the header.
    size_t len = size_t(atol(head.c_str() + pos + 16));
    return head + RecvExactly(fd, len, timeoutMs);
}

std::string HttpPeer::HostPort() const
{
    return "127.0.0.1:" + std::to_string(m_peer.Port());
}

void HttpPeer::Serve(std::vector<HttpAnswer> answers)
{
    m_peer.Serve([this, answers](int fd) {
        for (const HttpAnswer& a : answers)
        {
            std::string request = ReadHttpRequest(fd);
            if (request.empty())
                return;
            m_requests.push_back(request);
            for (size_t i = 0; i < a.pieces.size(); ++i)
            {
                if (i > 0 && a.pauseMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(a.pauseMs));
                if (!SendAll(fd, a.pieces[i]))
                    return;
            }
            if (a.closeAfter)
                return;
        }
        RecvUntilClose(fd, 20000);
    });
}
