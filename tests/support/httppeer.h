// httppeer.h: a scripted HTTP server for the web-service client's tests. It serves one
// connection on a LoopbackPeer, records every request (header and announced body) and answers
// each with canned bytes, sent in pieces, held open or closed as the test says. Test code only.
#ifndef QM_TEST_HTTPPEER_H
#define QM_TEST_HTTPPEER_H

#include <string>
#include <vector>

#include "support/testutil.h"

struct HttpAnswer
{
    std::vector<std::string> pieces;   // sent in order, pauseMs apart
    int pauseMs = 0;
    bool closeAfter = false;           // close at once; otherwise hold until the client closes
};

// One answer made of a whole reply.
HttpAnswer Reply(const std::string& bytes, bool closeAfter = false);
// "HTTP/1.1 <status>" with "Content-Length:" and the body.
std::string HttpResponse(const std::string& body, const std::string& status = "200 OK");
// Reads one request: the header up to the blank line and the body its "Content-Length: " announces.
std::string ReadHttpRequest(int fd, int timeoutMs = 5000);

class HttpPeer
{
public:
    HttpPeer() = default;
    ~HttpPeer() { Join(); }
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    // "127.0.0.1:<port>", the form the client's host setting takes for a test deployment.
    std::string HostPort() const;
    unsigned short Port() const { return m_peer.Port(); }
    // Serves the next connection: answers[i] goes back for its i-th request.
    void Serve(std::vector<HttpAnswer> answers);
    void Join() { m_peer.Join(); }
    // The requests received; call after Join().
    const std::vector<std::string>& Requests() const { return m_requests; }

private:
    LoopbackPeer m_peer;
    std::vector<std::string> m_requests;
};

#endif
