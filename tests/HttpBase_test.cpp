// CHttpBase against a scripted loopback server: the request bytes, and how each shape of
// response (interim, in pieces, without length, stalled, cut short, oversized) ends a request.
// A FakeClock turns the 300-second waits into 300 ms and the 30-second line waits into 30 ms.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "clock.h"
#include "soap/HttpBase.h"
#include "strutil.h"
#include "support/httppeer.h"

namespace
{
// Each test gets its own FakeClock for its whole run; clock is declared before scoped, so it is
// built first and outlives the ScopedClock that points at it.
class HttpBaseTest : public ::testing::Test
{
protected:
    FakeClock clock;
    ScopedClock scoped{&clock};
};

// Exposes the host field so the header templates can be checked for a plain host name.
class HeaderProbe : public CHttpBase
{
public:
    // szHost is protected, so the probe sets it without connecting, and ConstructHeader runs with
    // no socket.
    void SetHost(const char* host) { qm_copy(szHost, host); }
};

struct ResponseCase
{
    const char* name;
    HttpAnswer answer;
    const char* body;   // expected body, or nullptr for none
};

HttpAnswer Pieces(std::vector<std::string> pieces, int pauseMs, bool closeAfter = false)
{
    HttpAnswer a;
    a.pieces = std::move(pieces);
    a.pauseMs = pauseMs;
    a.closeAfter = closeAfter;
    return a;
}

const std::string kOk = "HTTP/1.1 200 OK\r\n";
}

// Both requests go over one connection, in order; the Host line carries the peer's "host:port" as
// given to Connect, because a port in Host overrides the 80 passed.
TEST_F(HttpBaseTest, GetAndPostRequestBytes)
{
    HttpPeer peer;
    peer.Serve({Reply(HttpResponse("a")), Reply(HttpResponse("b"))});
    CHttpBase http;
    ASSERT_TRUE(http.Connect(peer.HostPort().c_str(), 80, "0.0.0.0"));
    ASSERT_NE(http.HttpGet("/status?x=1"), nullptr);
    ASSERT_NE(http.HttpPost("/post.asmx", "body<&>", 7), nullptr);
    http.Close();
    peer.Join();

    const std::string host = "Host: " + peer.HostPort() + "\r\n";
    ASSERT_EQ(peer.Requests().size(), 2u);
    EXPECT_EQ(peer.Requests()[0], "GET /status?x=1 HTTP/1.1\r\nAccept: */*\r\nConnection: Keep-Alive\r\n" + host +
                                      "User-Agent: QM3.0 Client(MultiPoint)\r\n\r\n");
    // The base POST has no length line of its own; the peer reads only its header here.
    EXPECT_EQ(peer.Requests()[1], "POST /post.asmx HTTP/1.1\r\n" + host + "\r\n");
}

TEST_F(HttpBaseTest, PlainHostKeepsTheTemplates)
{
    HeaderProbe probe;
    probe.SetHost("ws.quillmoor.example");
    char header[1024] = "untouched";
    probe.ConstructHeader(header, sizeof(header), "/x", 7, "");
    EXPECT_STREQ(header, "untouched");
    // GET ignores szProtocolLines; the POST below places them after its Host line and sends none
    // of the GET template's other lines.
    probe.ConstructHeader(header, sizeof(header), "/x", HTTP_VERB_GET, "ignored\r\n");
    EXPECT_STREQ(header, "GET /x HTTP/1.1\r\nAccept: */*\r\nConnection: Keep-Alive\r\nHost: ws.quillmoor.example\r\n"
                         "User-Agent: QM3.0 Client(MultiPoint)\r\n");
    probe.ConstructHeader(header, sizeof(header), "/x", HTTP_VERB_POST, "A: b\r\n");
    EXPECT_STREQ(header, "POST /x HTTP/1.1\r\nHost: ws.quillmoor.example\r\nA: b\r\n");
}

TEST_F(HttpBaseTest, ResponseShapes)
{
    // One 2000-byte header line, and 200 extra header lines, go past the limits the reader keeps
    // on line length and line count, so both cases expect no body.
    const std::string longLine(2000, 'a');
    std::string manyLines;
    for (int i = 0; i < 200; ++i)
        manyLines += "X-Line: " + std::to_string(i) + "\r\n";
    // The length is matched only as "Content-Length:" with that case, so a lower-case header gives
    // no body. Bytes already received beyond the length are kept. A body is returned as far as it
    // arrived once at least one body byte came before a close or stall, a length of 0 gives ""
    // only after the peer closes, and 1048577 is one byte over QM_HTTP_MAX_BODY.
    const std::vector<ResponseCase> cases = {
        {"whole response", Reply(HttpResponse("hello")), "hello"},
        {"interim 100 Continue first",
         Reply("HTTP/1.1 100 Continue\r\n\r\n" + kOk + "Content-Length: 5\r\n\r\nhello"), "hello"},
        {"body in pieces", Pieces({kOk + "Content-Length: 11\r\n\r\n", "hel", "lo wor", "ld"}, 50), "hello world"},
        {"bytes past the length kept", Reply(kOk + "Content-Length: 3\r\n\r\nhello"), "hello"},
        {"status 500 with a fault body", Reply(HttpResponse("<fault>boom</fault>", "500 Internal Server Error")),
         "<fault>boom</fault>"},
        {"length with leading blanks", Reply(kOk + "Content-Length:    2\r\n\r\nok"), "ok"},
        {"no length", Reply(kOk + "\r\nhello"), nullptr},
        {"no length, then closed", Reply(kOk + "\r\nhello", true), nullptr},
        {"lower-case length header", Reply(kOk + "content-length: 5\r\n\r\nhello"), nullptr},
        {"length 0, then closed", Reply(kOk + "Content-Length: 0\r\n\r\n", true), ""},
        {"length 0, held open", Reply(kOk + "Content-Length: 0\r\n\r\n"), nullptr},
        {"closed after part of the body", Reply(kOk + "Content-Length: 10\r\n\r\nhello", true), "hello"},
        {"closed before any body byte", Reply(kOk + "Content-Length: 10\r\n\r\n", true), nullptr},
        {"closed inside the header", Reply(kOk, true), nullptr},
        {"no answer at all", HttpAnswer(), nullptr},
        {"header stalls mid-line", Reply(kOk + "Content-Len"), nullptr},
        {"header without its blank line, stalled", Reply(kOk + "Content-Length: 5\r\n"), nullptr},
        {"body stalls for good", Reply(kOk + "Content-Length: 10\r\n\r\nhello"), "hello"},
        {"body resumes after empty waits", Pieces({kOk + "Content-Length: 10\r\n\r\nhello", "world"}, 700),
         "helloworld"},
        {"header line longer than the line buffer",
         Reply(kOk + "X-Long: " + longLine + "\r\nContent-Length: 5\r\n\r\nhello"), nullptr},
        {"endless header lines", Reply(kOk + manyLines + "Content-Length: 5\r\n\r\nhello"), nullptr},
        {"negative length", Reply(kOk + "Content-Length: -5\r\n\r\nhello"), nullptr},
        {"length above 1 MiB", Reply(kOk + "Content-Length: 1048577\r\n\r\nhello"), nullptr},
        {"length past any integer", Reply(kOk + "Content-Length: 99999999999999999999999\r\n\r\nhello"), nullptr},
    };
    for (const ResponseCase& c : cases)
    {
        // Each case runs against its own peer and connection, so data or a stalled socket left by
        // one case cannot reach the next.
        SCOPED_TRACE(c.name);
        HttpPeer peer;
        peer.Serve({c.answer});
        CHttpBase http;
        ASSERT_TRUE(http.Connect(peer.HostPort().c_str(), 80, "0.0.0.0"));
        const char* body = http.HttpGet("/");
        // Mapping null to "(none)", which no case uses as a body, lets null and text compare in
        // one expectation.
        EXPECT_EQ(body != nullptr ? std::string(body) : "(none)", c.body != nullptr ? c.body : "(none)");
    }
}

TEST_F(HttpBaseTest, OneConnectionCarriesSeveralRequests)
{
    HttpPeer peer;
    peer.Serve({Reply(HttpResponse("first body")), Reply(HttpResponse("2nd"))});
    CHttpBase http;
    ASSERT_TRUE(http.Connect(peer.HostPort().c_str(), 80, "0.0.0.0"));
    const char* first = http.HttpGet("/1");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "first body");
    // The second request replaces the first body, so first is not read after this line.
    const char* second = http.HttpGet("/2");
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second, "2nd");

    // The body outlives the connection; a request without one fails at once.
    http.Close();
    EXPECT_FALSE(http.IsConnected());
    EXPECT_STREQ(second, "2nd");
    EXPECT_EQ(http.HttpGet("/3"), nullptr);
}

TEST_F(HttpBaseTest, ConnectWhileConnectedKeepsTheFirstHost)
{
    HttpPeer first;
    HttpPeer other;
    first.Serve({Reply(HttpResponse("from first"))});
    CHttpBase http;
    ASSERT_TRUE(http.Connect(first.HostPort().c_str(), 80, "0.0.0.0"));
    // A second Connect while connected returns true without reconnecting; the first host and
    // socket stay in use, and other serves nothing.
    EXPECT_TRUE(http.Connect(other.HostPort().c_str(), 80, "0.0.0.0"));
    EXPECT_EQ(std::string(http.GetHost()), first.HostPort());
    const char* body = http.HttpGet("/");
    ASSERT_NE(body, nullptr);
    EXPECT_STREQ(body, "from first");
}

TEST_F(HttpBaseTest, ConnectFailuresSayWhichStepFailed)
{
    // UnusedPort gives a port with nothing listening, so the connect step fails.
    std::string target = "127.0.0.1:" + std::to_string(UnusedPort());
    CHttpBase http;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(http.Connect(target.c_str(), 80, "0.0.0.0"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CHttpBase::Connect() m_sock->Connect Failed\n");
    EXPECT_FALSE(http.IsConnected());

    testing::internal::CaptureStdout();
    // An unusable bind address makes socket creation fail before any connect, and the message
    // names that step instead.
    EXPECT_FALSE(http.Connect(target.c_str(), 80, "not-an-address"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CHttpBase::Connect() m_sock->Create Failed\n");
    // After both failures the object stays unconnected, so a request returns null.
    EXPECT_EQ(http.HttpGet("/"), nullptr);
}
