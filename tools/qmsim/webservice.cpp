/*
 * Serves HTTP requests on one connection in turn. ReadHead parses the request line and headers
 * into a Request, CheckBody takes the body length from Content-Length, and ServeConnection reads
 * the body, routes the path to the SOAP service and writes the answer through Respond. A fault
 * before routing becomes a Refusal carrying a status and a reason, while a Refusal marked closed
 * means the peer left and nothing is sent. The connection stays open between requests unless the
 * version, the Connection header or a 400 answer ends it, and error answers end with a lingering
 * close.
 */
#include "webservice.h"

#include <cctype>
#include <cstring>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "accounts.h"
#include "netutil.h"
#include "simlog.h"

namespace {

const int kIdleMs = 30000;        // keep-alive: how long a connection may wait for its next request
const int kReadMs = 30000;        // a started request must be complete within this
// A request or header line longer than this comes back as TooLong and is answered with 400.
const size_t kMaxLine = 8192;
// Checked before each header is stored, so at most this many are kept and the next header line
// gets a 400.
const size_t kMaxHeaderLines = 100;
// A larger announced length is refused with 413 before any body byte is read.
const size_t kMaxBody = 64 * 1024;   // the client's requests are well under 2 KiB

struct Request
{
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;   // names in lower case

    // Linear scan that returns the first header with this name, or nullptr when there is none. The
    // name must be passed in lower case because ReadHead stores names lowered.
    const std::string* Header(const char* lowerName) const
    {
        for (const auto& h : headers)
            if (h.first == lowerName)
                return &h.second;
        return nullptr;
    }
};

// Why a request cannot be served, and the status that says so.
struct Refusal
{
    int status = 0;        // 0 and not closed: the head is complete
    bool closed = false;   // the peer went away mid-request: nothing to answer
    std::string why;
};

Refusal Closed()
{
    Refusal r;
    r.closed = true;
    return r;
}

std::string Lower(std::string s)
{
    for (char& c : s)
        c = char(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Rejects empty strings, controls, space, non-ASCII bytes and separators. For example, "Content
// Type" fails because of its space.
bool IsToken(const std::string& s)
{
    if (s.empty())
        return false;
    for (unsigned char c : s)
        if (c <= 0x20 || c >= 0x7f || strchr("()<>@,;:\\\"/[]?={}", c))
            return false;
    return true;
}

// Any status not listed here still gets a reason phrase, "Error".
const char* Reason(int status)
{
    switch (status)
    {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 417: return "Expectation Failed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
    }
}

// Content-Length always comes from body.size(). Each line in extraHeaders must end in CRLF because
// it is spliced in just before Connection. Returns false when SendAll fails.
bool Respond(int fd, int status, const std::string& contentType, const std::string& body, bool keepAlive,
             const std::string& extraHeaders = "")
{
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n" +
                       "Server: qmsim\r\n" + "Content-Type: " + contentType + "\r\n" +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n" + extraHeaders +
                       "Connection: " + (keepAlive ? "keep-alive" : "close") + "\r\n\r\n";
    return SendAll(fd, head + body);
}

Refusal Refuse(int status, const std::string& why)
{
    Refusal r;
    r.status = status;
    r.why = why;
    return r;
}

// Reads the request line and header lines; an empty refusal status means success.
Refusal ReadHead(PeerStream& in, Request* req)
{
    std::string line;
    PeerStream::Result r;
    // A client may send a stray line end before the request line.
    for (int blank = 0;; ++blank)
    {
        r = in.ReadLine(&line, kMaxLine, kReadMs);
        if (r != PeerStream::Ok || !line.empty() || blank == 2)
            break;
    }
    if (r == PeerStream::Closed)
        return Closed();
    if (r == PeerStream::Timeout)
        return Refuse(408, "no complete request line");
    if (r == PeerStream::TooLong)
        return Refuse(400, "request line too long");

    // Exactly two spaces are required. "POST /svc HTTP/1.1" splits at 4 and 9, and any third space
    // is refused.
    size_t s1 = line.find(' '), s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
    if (s2 == std::string::npos || line.find(' ', s2 + 1) != std::string::npos)
        return Refuse(400, "malformed request line \"" + Printable(line) + "\"");
    req->method = line.substr(0, s1);
    req->target = line.substr(s1 + 1, s2 - s1 - 1);
    req->version = line.substr(s2 + 1);
    if (!IsToken(req->method) || req->target.empty())
        return Refuse(400, "malformed request line \"" + Printable(line) + "\"");
    for (unsigned char c : req->target)
        if (c <= 0x20 || c == 0x7f)
            return Refuse(400, "control characters in the request target");
    // The prefix is tested first so that "FOO" gets 400 while "HTTP/2.0" gets 505.
    if (req->version.compare(0, 5, "HTTP/") != 0)
        return Refuse(400, "malformed request line \"" + Printable(line) + "\"");
    if (req->version != "HTTP/1.1" && req->version != "HTTP/1.0")
        return Refuse(505, "version " + Printable(req->version) + " not supported");

    for (;;)
    {
        r = in.ReadLine(&line, kMaxLine, kReadMs);
        if (r == PeerStream::Closed)
            return Closed();
        if (r == PeerStream::Timeout)
            return Refuse(408, "incomplete header");
        if (r == PeerStream::TooLong)
            return Refuse(400, "header line too long");
        // An empty line ends the head, and the default Refusal's status 0 signals success.
        if (line.empty())
            return Refusal();
        if (req->headers.size() >= kMaxHeaderLines)
            return Refuse(400, "more than " + std::to_string(kMaxHeaderLines) + " header lines");
        // Obsolete line folding is refused, not joined onto the previous value.
        if (line[0] == ' ' || line[0] == '\t')
            return Refuse(400, "folded header line");
        size_t colon = line.find(':');
        if (colon == std::string::npos || !IsToken(line.substr(0, colon)))
            return Refuse(400, "malformed header line \"" + Printable(line) + "\"");
        // Names are lowered so that Header lookups match, and values are trimmed.
        req->headers.emplace_back(Lower(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
}

// The body the head announces: its length in *length, or why it cannot be read.
Refusal CheckBody(const Request& req, size_t* length)
{
    // Several Content-Length lines are accepted only when they agree.
    bool hasLength = false;
    for (const auto& h : req.headers)
    {
        if (h.first != "content-length")
            continue;
        const std::string& v = h.second;
        // Nine digits at most keeps the value below one billion, so strtoul cannot overflow.
        // Leading zeros pass, so "0012" reads as 12.
        if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos)
            return Refuse(400, "bad Content-Length \"" + Printable(v) + "\"");
        size_t n = size_t(strtoul(v.c_str(), nullptr, 10));
        if (hasLength && n != *length)
            return Refuse(400, "conflicting Content-Length lines");
        hasLength = true;
        *length = n;
    }
    // Transfer-Encoding is refused even when Content-Length is also present.
    if (const std::string* te = req.Header("transfer-encoding"))
        return Refuse(501, "Transfer-Encoding \"" + Printable(*te) + "\" not supported; send Content-Length");
    // Without any Content-Length, *length keeps the caller's value, so the caller must set it to 0
    // first.
    if (*length > kMaxBody)
        return Refuse(413, "body of " + std::to_string(*length) + " bytes, more than " + std::to_string(kMaxBody));
    if (req.method == "POST" && !hasLength)
        return Refuse(411, "POST without Content-Length");
    return Refusal();
}

}  // namespace

void WebService::ServeConnection(int fd, const sockaddr_in& peer)
{
    // One PeerStream lasts the whole connection, so bytes it has already buffered carry over to
    // the next request.
    PeerStream in(fd);
    std::string who = AddrText(peer);
    for (;;)
    {
        // An idle timeout or a close between requests ends the connection without an answer.
        if (in.WaitData(kIdleMs) != PeerStream::Ok)
            return;

        Request req;
        Refusal bad = ReadHead(in, &req);
        if (bad.closed)
            return;

        size_t length = 0;
        // The body is checked only when the head parsed completely.
        if (bad.status == 0)
            bad = CheckBody(req, &length);
        if (bad.status)
        {
            SimLog::Line("web bad request from %s: %s -> %d", who.c_str(), bad.why.c_str(), bad.status);
            Respond(fd, bad.status, "text/plain; charset=utf-8",
                    std::to_string(bad.status) + " " + Reason(bad.status) + ": " + bad.why + "\n", false);
            LingeringClose(fd);
            return;
        }

        // An HTTP/1.0 client cannot read an interim answer, so its Expect is ignored.
        const std::string* expect = req.Header("expect");
        // The interim 100 Continue is sent only when a body is still to come.
        if (expect && length > 0 && req.version == "HTTP/1.1")
        {
            if (Lower(*expect) != "100-continue")
            {
                SimLog::Line("web bad request from %s: Expect \"%s\" -> 417", who.c_str(), Printable(*expect).c_str());
                Respond(fd, 417, "text/plain; charset=utf-8", "417 Expectation Failed\n", false);
                LingeringClose(fd);
                return;
            }
            if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
                return;
        }

        std::string body;
        if (length > 0)
        {
            // Reads exactly length bytes. A timeout or an early close drops the connection without
            // an answer.
            PeerStream::Result r = in.ReadBytes(&body, length, kReadMs);
            if (r != PeerStream::Ok)
            {
                SimLog::Line("web %s from %s: body of %zu bytes %s", req.method.c_str(), who.c_str(), length,
                             r == PeerStream::Timeout ? "timed out" : "cut short");
                return;
            }
        }

        const std::string* connection = req.Header("connection");
        std::string conn = connection ? Lower(*connection) : "";
        // HTTP/1.1 keeps the connection unless the header contains "close", and HTTP/1.0 closes it
        // unless the header contains "keep-alive". Both tests match substrings, so "Keep-Alive,
        // Upgrade" also counts.
        bool keepAlive = req.version == "HTTP/1.1" ? conn.find("close") == std::string::npos
                                                    : conn.find("keep-alive") != std::string::npos;

        std::string path = req.target;
        if (Lower(path.substr(0, 7)) == "http://")
        {
            size_t slash = path.find('/', 7);
            path = slash == std::string::npos ? "/" : path.substr(slash);
        }
        path = path.substr(0, path.find('?'));

        WebAnswer answer;
        std::string extra;
        // An unknown path gets 404 before the method is looked at.
        if (!m_soap.KnowsPath(path))
        {
            answer.status = 404;
            answer.contentType = "text/plain; charset=utf-8";
            answer.body = "404 Not Found: no service at " + Printable(path) + "\n";
            SimLog::Line("web %s %s from %s -> 404", Printable(req.method).c_str(), Printable(path).c_str(),
                         who.c_str());
        }
        else if (req.method != "POST")
        {
            answer.status = 405;
            answer.contentType = "text/plain; charset=utf-8";
            answer.body = "405 Method Not Allowed: SOAP calls are POSTed\n";
            extra = "Allow: POST\r\n";
            SimLog::Line("web %s %s from %s -> 405", Printable(req.method).c_str(), Printable(path).c_str(),
                         who.c_str());
        }
        else
        {
            const std::string* action = req.Header("soapaction");
            // A missing SOAPAction is passed on as an empty string.
            answer = m_soap.Call(path, action ? *action : "", body, IpText(peer));
            if (answer.status == 400)
                SimLog::Line("web bad request from %s: %s -> 400", who.c_str(), answer.why.c_str());
        }
        // After a 400 the peer is not speaking our language; do not wait for more from it.
        keepAlive = keepAlive && answer.status != 400;
        // If the send fails the loop ends without a lingering close, and the caller still closes
        // fd.
        if (!Respond(fd, answer.status, answer.contentType, answer.body, keepAlive, extra))
            return;
        if (!keepAlive)
        {
            LingeringClose(fd);
            return;
        }
    }
}
