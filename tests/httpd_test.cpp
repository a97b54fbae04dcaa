/*
 * Tests the status web server: request-line parsing, the send queue, the listener, and routing,
 * timers and language switching through a running server thread. It also runs the real client
 * binary and a headless browser against the page. HttpdServerTest gives each test a fresh
 * qmglobal, a private szConfigFile, a temporary site and log, and a fake clock, then starts a
 * StatusServer that tests reach over loopback sockets. AdvanceSeconds moves the fake time on and
 * wakes the loop, so timeouts are driven by the test rather than by real time. Each test puts back
 * the globals it touched (qmglobal, szConfigFile, the log, resource limits) before it ends.
 */
#include "httpd/httpd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QMGlobal.h"
#include "clock.h"
#include "httpd/httpfile.h"
#include "log.h"
#include "strutil.h"
#include "support/process.h"
#include "support/statusserver.h"
#include "support/testutil.h"

namespace
{
// Report answers and the "Specified file NOT FOUND" error go out under the first server name,
// files and file-not-found pages under the second; the tests match these as prefixes with
// rfind(..., 0).
const char kReportHeaderStart[] = "HTTP/1.1 200 OK\nServer: Quillmoor minihttpd /1.0 pre3\n";
const char kFileHeaderStart[] = "HTTP/1.1 200 OK\nServer: Vesper /1.0 pre3\n";
// Written as root/index.html and expected both for "/" and for "/index.html".
const char kIndex[] = "<html><body>status page</body></html>";

// Writes each entry as "[name=value]", so empty names or values stay visible: "?=v&flag" gives
// "[=v][flag=]".
std::string Params(const GetParamList& list)
{
    std::string out;
    for (const GET_PARAM& p : list)
        out += std::string("[") + p.szName + "=" + p.szValue + "]";
    return out;
}
}

TEST(HttpdRequestLine, SplitsMethodPathAndParameters)
{
    struct Case
    {
        const char* request;
        bool ok;
        const char* method;
        const char* path;
        const char* params;
    };
    // From the rows: a line of fewer than two words is refused, and a missing version is accepted.
    // Text after '?' splits on '&', each piece at its first '=', and anything after a second '='
    // is dropped. A bare trailing '?' keeps the raw path. A doubled blank makes the path the empty
    // second word.
    const Case cases[] = {
        {"GET /index.html HTTP/1.1\r", true, "GET", "/index.html", ""},
        {"GET /index.html?lang=cn HTTP/1.1", true, "GET", "/index.html", "[lang=cn]"},
        {"GET /p?a=1&&b=2 HTTP/1.1", true, "GET", "/p", "[a=1][=][b=2]"},   // empty parameter between "&&"
        {"GET /p?a=b=c HTTP/1.1", true, "GET", "/p", "[a=b]"},
        {"GET /p?=v&flag HTTP/1.1", true, "GET", "/p", "[=v][flag=]"},
        {"GET /report? HTTP/1.1", true, "GET", "/report?", ""},               // one token: the raw path
        {"GET  /x HTTP/1.1", true, "GET", "", ""},                            // two blanks: empty path
        {"GET /x", true, "GET", "/x", ""},
        {"GET", false, "", "", ""},
        {"", false, "", "", ""},
    };
    for (const Case& c : cases)
    {
        char method[256] = "";
        char path[256] = "";
        GetParamList params;
        // A refused line leaves its outputs unchecked; the continue skips to the next row.
        ASSERT_EQ(Httpd::analyzerequest(c.request, method, path, params), c.ok) << c.request;
        if (!c.ok)
            continue;
        EXPECT_STREQ(method, c.method) << c.request;
        EXPECT_STREQ(path, c.path) << c.request;
        EXPECT_EQ(Params(params), c.params) << c.request;
    }

    // Words are cut to 250 characters, names and values to 127.
    std::string longPath = "/" + std::string(300, 'p') + "?" + std::string(200, 'n') + "=" + std::string(200, 'v');
    char method[256];
    char path[256];
    GetParamList params;
    // The path word is 1 + 300 + 1 + 200 + 1 + 200 = 703 characters and comes back cut to 250.
    ASSERT_TRUE(Httpd::analyzerequest(("GET " + longPath).c_str(), method, path, params));
    EXPECT_EQ(strlen(path), 250u);
    // Worked: this word is 3 + 200 + 1 + 200 = 404 characters. The cut to 250 keeps "/p?", all 200
    // name characters and "=", leaving 46 for the value; the name is then cut to 127.
    std::string shortPath = "/p?" + std::string(200, 'n') + "=" + std::string(200, 'v');
    ASSERT_TRUE(Httpd::analyzerequest(("GET " + shortPath).c_str(), method, path, params));
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(strlen(params[0].szName), 127u);
    EXPECT_EQ(strlen(params[0].szValue), 46u);   // what is left of the 250 after "/p?", the name and "="
}

// Closing the peer end first makes the first write on sv[0] fail with EPIPE.
TEST(HttpdSend, ABrokenPeerClosesTheSessionWithoutSigpipe)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Httpd* session = new Httpd();
    session->sock = sv[0];
    session->isAccepted = true;
    close(sv[1]);
    session->Put2Send(session->sock, "HTTP/1.1 200 OK\n", 16);
    // A reference is taken before GetSend and dropped last with release, after the session's
    // fields have been read.
    session->addRef();
    session->GetSend();   // EPIPE: without MSG_NOSIGNAL this process would die here
    // After the failed send the session has given up its socket, cleared isAccepted and emptied
    // its queue.
    EXPECT_EQ(session->sock, -1);
    EXPECT_FALSE(session->isAccepted);
    EXPECT_FALSE(session->HasDataQueued());
    session->release();
}

TEST(HttpdSend, APartialSendKeepsTheRestAtTheHead)
{
    int sv[2];
    // A non-blocking pair with a 4096-byte send buffer cannot take 1 MiB at once, so GetSend has
    // to stop part way.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    Httpd* session = new Httpd();
    session->sock = sv[0];
    std::string big(1 << 20, '\0');
    // The repeating a..z pattern makes any lost, doubled or reordered bytes show in the final
    // comparison.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 26);
    session->Put2Send(session->sock, big.data(), long(big.size()));
    session->Put2Send(session->sock, "tail", 4);

    session->GetSend();
    ASSERT_EQ(session->sendlist.GetCount(), 2);   // one item per call; the first only partly sent
    // The head item's len has shrunk to the unsent remainder, while "tail" waits behind it.
    EXPECT_LT(static_cast<SOCK_SEND*>(session->sendlist.GetHead())->len, long(big.size()));
    std::string received;
    // Each round drains the receiver and lets GetSend push more; 100000 rounds bound a queue that
    // never empties.
    for (int rounds = 0; session->HasDataQueued() && rounds < 100000; ++rounds)
    {
        char buf[65536];
        ssize_t n = recv(sv[1], buf, sizeof(buf), 0);
        if (n > 0)
            received.append(buf, size_t(n));
        session->GetSend();
    }
    // Picks up what the last GetSend wrote after the loop's final recv.
    received += RecvAvailable(sv[1], 100);
    EXPECT_EQ(received, big + "tail");
    EXPECT_EQ(session->nCachePackets, 0);
    close(sv[1]);
    session->onClose();
}

TEST(HttpdInit, APortInUseFailsWithTheBindLine)
{
    TempDir dir;
    FakeClock clock;
    ScopedClock scoped(&clock);
    // init reads its port from qmglobal, and the log must be open to read the BIND line back.
    qmglobal = new QMGlobal();
    Log::open(dir.File("log").c_str(), 1);

    LoopbackPeer taken;   // listens on 127.0.0.1; the server wants every address of that port
    qmglobal->httpdPort = short(taken.Port());
    EXPECT_FALSE(Httpd::init());
    EXPECT_EQ(listenSock, -1);
    EXPECT_NE(ReadFileText(dir.File("log")).find("| httpd listensock BIND failed.\n"), std::string::npos);

    qmglobal->httpdPort = short(UnusedPort());
    ASSERT_TRUE(Httpd::init());
    EXPECT_GE(listenSock, 0);
    // start_tm comes from the fake clock, so it equals the clock's Now exactly.
    EXPECT_EQ(Httpd::start_tm, clock.Now());
    EXPECT_EQ(Httpd::reportcount, 0);
    Httpd::destroy();
    EXPECT_EQ(listenSock, -1);
    // With listenSock already -1, the second destroy runs with nothing open.
    Httpd::destroy();   // nothing left to release
    Log::closeLog();
    // The global is deleted and nulled so the next test starts from nothing.
    delete qmglobal;
    qmglobal = nullptr;
}

class HttpdServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // TZ is fixed to UTC so any local time the server formats is the same on every host.
        setenv("TZ", "UTC", 1);
        tzset();
        qmglobal = new QMGlobal();
        qm_copy(qmglobal->szUserID, "alice");
        // szConfigFile is a global path; it is saved here, pointed into the temporary directory so
        // language switches rewrite a private file, and restored in TearDown.
        qm_copy(m_savedConfig, szConfigFile);
        qm_copy(szConfigFile, m_dir.File("qmlinux.conf").c_str());
        mkdir(m_dir.File("root").c_str(), 0755);
        m_dir.Write("root/index.html", kIndex);
        m_dir.Write("root/other.html", "other");
        // This file sits beside the root with the root's name as a prefix, so a request path
        // joined to the root without a '/' would find it; RoutesRequests expects "index.html" to
        // be not found instead.
        m_dir.Write("rootindex.html", "beside the root");
        Log::open(m_dir.File("log").c_str(), 3);
        // Started last, once qmglobal, szConfigFile, the site and the log are ready.
        ASSERT_TRUE(m_server.Start(m_dir.File("root")));
    }
    void TearDown() override
    {
        m_server.Stop();
        Log::closeLog();
        qm_copy(szConfigFile, m_savedConfig);
        delete qmglobal;
        qmglobal = nullptr;
    }
    std::string Log() { return ReadFileText(m_dir.File("log")); }
    // Moves the fake time on and has the loop run a pass at it.
    void AdvanceSeconds(int seconds)
    {
        // The fake clock counts milliseconds: AdvanceSeconds(5) moves it 5000 ms.
        m_clock.Advance(int64_t(seconds) * 1000);
        Httpd::wake();
    }

    // Members are destroyed in reverse order, so the ScopedClock and FakeClock outlive m_server.
    FakeClock m_clock;
    ScopedClock m_scoped{&m_clock};
    TempDir m_dir;
    char m_savedConfig[256];
    StatusServer m_server;
};

TEST_F(HttpdServerTest, RoutesRequests)
{
    enum Kind { Report, Error, File, NotFound, Nothing };
    struct Case
    {
        std::string request;
        Kind kind;
        std::string body;   // File: the contents; NotFound: the path shown
    };
    // GET must be upper case and followed by a path; POST, "get" and a bare GET get no answer and
    // the connection stays open. Paths with ".." or a backslash get the report-style error.
    // Percent escapes are not decoded, so "/%2e%2e/index.html" is merely not found. "/" serves
    // index.html, the query is ignored when looking up files, and a not-found path is shown
    // HTML-escaped.
    const Case cases[] = {
        {"GET /report HTTP/1.1\r\nHost: x\r\n\r\n", Report, ""},
        {"GET /report?x=1&y HTTP/1.1\r\n\r\n", Report, ""},
        {"GET /report HTTP/1.0\n\n", Report, ""},
        {"GET /report HTTP/1.1\r\n\r\nGET /index.html HTTP/1.1\r\n\r\n", Report, ""},   // only the first
        {"POST /report HTTP/1.1\r\n\r\n", Nothing, ""},
        {"get /report HTTP/1.1\r\n\r\n", Nothing, ""},
        {"GET\r\n\r\n", Nothing, ""},
        {"GET /a..b HTTP/1.1\r\n\r\n", Error, ""},
        {"GET /..%2fetc/passwd HTTP/1.1\r\n\r\n", Error, ""},
        {"GET /a\\b.html HTTP/1.1\r\n\r\n", Error, ""},
        {"GET /%2e%2e/index.html HTTP/1.1\r\n\r\n", NotFound, "/%2e%2e/index.html"},
        {"GET / HTTP/1.1\r\n\r\n", File, kIndex},
        {"GET /index.html HTTP/1.1\r\n\r\n", File, kIndex},
        {"GET /other.html?lang=cn HTTP/1.1\r\n\r\n", File, "other"},
        {"GET /nothere.html HTTP/1.1\r\n\r\n", NotFound, "/nothere.html"},
        {"GET  /index.html HTTP/1.1\r\n\r\n", NotFound, ""},
        {"GET index.html HTTP/1.1\r\n\r\n", NotFound, "index.html"},   // not glued to the root's name
        {"GET /<b>\"'.html HTTP/1.1\r\n\r\n", NotFound, "/&lt;b&gt;&quot;&#39;.html"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.request);
        // A new connection per row, so one row's leftovers cannot reach the next.
        int fd = m_server.Connect();
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, c.request));
        if (c.kind == Nothing)
        {
            // 300 ms of silence with the connection still open is how an ignored request shows.
            EXPECT_EQ(RecvAvailable(fd, 300), "");
            EXPECT_FALSE(PeerClosed(fd, 0));
            close(fd);
            continue;
        }
        HttpReply reply = ReadReply(fd);
        // The body length must equal Content-Length, so neither side is cut short.
        ASSERT_EQ(reply.body.size(), size_t(reply.contentLength)) << reply.header;
        switch (c.kind)
        {
        case Report:
            EXPECT_EQ(reply.header.rfind(kReportHeaderStart, 0), 0u);
            EXPECT_EQ(reply.body.rfind("var arrInfoKey = Array(\"Passport\"", 0), 0u);
            EXPECT_NE(reply.body.find("Array(\"alice\""), std::string::npos);
            break;
        case Error:
            EXPECT_EQ(reply.header.rfind(kReportHeaderStart, 0), 0u);
            EXPECT_EQ(reply.body, "<h1>Specified file NOT FOUND!");
            break;
        case File:
            EXPECT_EQ(reply.header.rfind(kFileHeaderStart, 0), 0u);
            EXPECT_NE(reply.header.find("\nContent-Type: text/html\n\n"), std::string::npos);
            EXPECT_EQ(reply.body, c.body);
            break;
        case NotFound:
            EXPECT_EQ(reply.header.rfind(kFileHeaderStart, 0), 0u);
            EXPECT_EQ(reply.body, "<h1>File " + c.body + " NOT FOUND!");
            break;
        case Nothing:
            break;
        }
        EXPECT_EQ(RecvAvailable(fd, 100), "");   // nothing follows the one answer
        close(fd);
    }
    m_server.Stop();   // the statistics belong to the server thread
    // 4 is the number of Report rows: the three Error answers, though sent under the report
    // header, add nothing to the count.
    EXPECT_EQ(Httpd::reportcount, 4);
}

TEST_F(HttpdServerTest, ReportsStayWholeWhileTheMainThreadChangesTheState)
{
    std::atomic<bool> done{false};
    // The writer flips between two states, each written whole under StateMutex, for as long as the
    // reports are fetched.
    std::thread writer([&] {
        for (int i = 0; !done.load(); ++i)
        {
            QMStateLock lock(QMGlobal::StateMutex());
            qm_copy(qmglobal->szUserID, i % 2 ? "alice" : "bob.with.a.longer.name");
            qm_copy(qmglobal->szActiveDomains[0], i % 2 ? "a.example" : ".");
            qmglobal->cLastResult = i % 2 ? okKeepAliveRecved : okRetrievingMisc;
            qmglobal->bTcpUpdateSuccessed = i % 2 == 1;
        }
    });
    int fd = m_server.Connect();
    for (int i = 0; i < 200; ++i)
    {
        SendAll(fd, "GET /report HTTP/1.1\r\n\r\n");
        HttpReply reply = ReadReply(fd);
        ASSERT_EQ(reply.body.size(), size_t(reply.contentLength));
        // Exactly one of the two user names in each report, and a closing ')' at the end, can only
        // come from a report built from one whole state.
        bool a = reply.body.find("Array(\"alice\",") != std::string::npos;
        bool b = reply.body.find("Array(\"bob.with.a.longer.name\",") != std::string::npos;
        EXPECT_TRUE(a != b) << reply.body;
        EXPECT_EQ(reply.body.back(), ')');
    }
    done.store(true);
    writer.join();
    close(fd);
}

TEST_F(HttpdServerTest, ARequestInTwoSegmentsIsAnsweredAfterTheSecond)
{
    int fd = m_server.Connect();
    ASSERT_TRUE(SendAll(fd, "GET /index.html HTTP/1.1\r\n"));
    // With only the request line sent, no answer comes; the blank line completes the request.
    EXPECT_EQ(RecvAvailable(fd, 300), "");
    ASSERT_TRUE(SendAll(fd, "\r\n"));
    EXPECT_EQ(ReadReply(fd).body, kIndex);
    // The connection stays for another request, handled like the first.
    ASSERT_TRUE(SendAll(fd, "GET /report HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(ReadReply(fd).body.rfind("var arrInfoKey", 0), 0u);
    close(fd);
}

TEST_F(HttpdServerTest, LanguageSwitch)
{
    struct Case
    {
        const char* target;
        const char* lang;   // szWeblang afterwards
        bool rewritten;
    };
    // Only the index page (also as "/") switches, and only on the first parameter named exactly
    // "lang" with value "cn". Other values, other spellings, other pages and the report leave the
    // language alone, and an unchanged language writes no file.
    const Case cases[] = {
        {"/index.html?lang=cn", "cn", true},
        {"/?lang=cn", "cn", true},
        {"/index.html?lang=en&lang=cn", "en", false},   // the first "lang" decides
        {"/index.html?x=1&lang=cn&lang=en", "cn", true},
        {"/index.html?lang=fr", "en", false},
        {"/index.html?LANG=cn", "en", false},
        {"/index.html?lang=en", "en", false},           // no change, no rewrite
        {"/other.html?lang=cn", "en", false},
        {"/report?lang=cn", "en", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.target);
        {
            QMStateLock lock(QMGlobal::StateMutex());
            // Each row starts from "en" and no configuration file, so a rewrite shows as the file
            // appearing with the new language.
            qm_copy(qmglobal->szWeblang, "en");
        }
        unlink(szConfigFile);
        HttpReply reply = Fetch(m_server, std::string("GET ") + c.target + " HTTP/1.1\r\n\r\n");
        EXPECT_GT(reply.contentLength, 0);
        std::string lang;
        {
            QMStateLock lock(QMGlobal::StateMutex());
            lang = qmglobal->szWeblang;
        }
        EXPECT_EQ(lang, c.lang);
        std::string config = ReadFileText(szConfigFile);
        if (c.rewritten)
            EXPECT_NE(config.find("\nszWeblang = cn\n"), std::string::npos) << config;
        else
            EXPECT_FALSE(FileExists(szConfigFile));
    }
    // The page after the switch, and its report, are in the new language.
    Fetch(m_server, "GET /?lang=cn HTTP/1.1\r\n\r\n");
    HttpReply report = Fetch(m_server, "GET /report HTTP/1.1\r\n\r\n");
    EXPECT_NE(report.body.find("'<a href=\"/index.html?lang=en\">English</a>'"), std::string::npos);
}

TEST_F(HttpdServerTest, IdleSessionsExpireUnlessTheyFetchedAFile)
{
    struct Case
    {
        const char* sent;
        int keptFor;    // seconds after which it is still open
        int closedAt;   // seconds after which it is closed
    };
    // Worked: for the first row, 4 fake seconds leave the connection open and one more (5 in all)
    // closes it; the other rows hold until 9 and close at 10.
    const Case cases[] = {
        {"", 4, 5},                                    // nothing after accept
        {"GET /rep", 9, 10},                           // part of a request
        {"GET /report HTTP/1.1\r\n\r\n", 9, 10},       // reports do not keep a session
        {"POST /index.html HTTP/1.1\r\n\r\n", 9, 10},  // unanswered
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sent);
        int fd = m_server.Connect();
        SendAll(fd, c.sent);
        // The wait lets the server accept, read and answer at the current fake second, before the
        // clock moves.
        RecvAvailable(fd, 300);   // accepted, read and answered at the current fake second
        AdvanceSeconds(c.keptFor);
        EXPECT_FALSE(PeerClosed(fd, 300));
        AdvanceSeconds(c.closedAt - c.keptFor);
        EXPECT_TRUE(PeerClosed(fd, 2000));
        close(fd);
    }
    EXPECT_NE(Log().find("| Server 127.0.0.1 timeouts.\n"), std::string::npos);

    // A session that fetched a file is never closed by the timer.
    int fd = m_server.Connect();
    SendAll(fd, "GET /index.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(ReadReply(fd).body, kIndex);
    // An hour of fake time passes, and the same connection still answers a report afterwards.
    AdvanceSeconds(3600);
    EXPECT_FALSE(PeerClosed(fd, 300));
    SendAll(fd, "GET /report HTTP/1.1\r\n\r\n");
    EXPECT_GT(ReadReply(fd).contentLength, 0);
    close(fd);
}

TEST_F(HttpdServerTest, AFullBufferWithoutAnEndClosesTheSession)
{
    int fd = m_server.Connect();
    // "GET /" is 5 bytes, so 5 + 8186 = 8191 bytes fill the buffer without a blank line.
    SendAll(fd, "GET /" + std::string(8191 - 5, 'a'));
    EXPECT_FALSE(PeerClosed(fd, 300));   // 8191 bytes are held
    SendAll(fd, "a");                     // the next readable event finds no room
    EXPECT_TRUE(PeerClosed(fd, 2000));
    close(fd);
    EXPECT_TRUE(WaitForFileText(m_dir.File("log"), "| 127.0.0.1 connection lost\n", 2000));
    // The server goes on answering others after dropping that session.
    EXPECT_GT(Fetch(m_server, "GET /report HTTP/1.1\r\n\r\n").contentLength, 0);
}

TEST_F(HttpdServerTest, APeerThatResetsWhileOutputIsQueued)
{
    // An 8 MiB file with a 4096-byte client receive buffer keeps most of the answer queued on the
    // server side.
    std::string big(8 << 20, 'x');
    m_dir.Write("root/big.html", big);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(m_server.Port());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    SendAll(fd, "GET /big.html HTTP/1.1\r\n\r\n");
    EXPECT_FALSE(RecvExactly(fd, 100, 2000).empty());   // the answer is on its way; most stays queued
    // Linger on with a zero timeout makes close send a reset instead of a normal end.
    linger lg{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    close(fd);   // reset

    // The session is gone and the server goes on serving.
    EXPECT_TRUE(WaitForFileText(m_dir.File("log"), " connection lost\n", 3000));
    HttpReply reply = Fetch(m_server, "GET /index.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.body, kIndex);
}

TEST_F(HttpdServerTest, ADescriptorBeyondTheSelectRangeIsClosedAtOnce)
{
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_max < FD_SETSIZE + 64)
        GTEST_SKIP() << "descriptor limit " << lim.rlim_max << " leaves no room above FD_SETSIZE";
    rlimit raised = lim;
    // Only the soft limit is raised, to 64 above FD_SETSIZE, so the server's accept can get a
    // descriptor number that select() cannot hold.
    raised.rlim_cur = FD_SETSIZE + 64;
    setrlimit(RLIMIT_NOFILE, &raised);

    // Made before the fillers, so the test's own socket gets a low number.
    int client = socket(AF_INET, SOCK_STREAM, 0);
    std::vector<int> fillers;   // every descriptor below FD_SETSIZE is taken
    // dup(0) takes the lowest free number each time; the loop stops at FD_SETSIZE - 1 or when dup
    // fails.
    for (int fd = dup(0); fd >= 0; fd = dup(0))
    {
        fillers.push_back(fd);
        if (fd >= FD_SETSIZE - 1)
            break;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(m_server.Port());
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_TRUE(PeerClosed(client, 3000));
    close(client);
    for (int fd : fillers)
        close(fd);
    // Fillers closed and the old limit restored before the checks, so the final fetch runs under
    // normal limits.
    setrlimit(RLIMIT_NOFILE, &lim);

    EXPECT_TRUE(WaitForFileText(m_dir.File("log"), "beyond the select() range", 2000));
    EXPECT_EQ(Fetch(m_server, "GET / HTTP/1.1\r\n\r\n").body, kIndex);
}

namespace
{
std::string FindChromium()
{
    // Returns the first of the two paths that is executable, or an empty string when neither is.
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(path, X_OK) == 0)
            return path;
    return "";
}
}

// The real status page in a headless browser, against the running server.
class HttpdBrowserTest : public HttpdServerTest
{
protected:
    void SetUp() override
    {
        m_chromium = FindChromium();
        // Skips before the base SetUp, so no server is started for a test that cannot run.
        if (m_chromium.empty())
            GTEST_SKIP() << "chromium is not installed (apt-get install chromium)";
        HttpdServerTest::SetUp();
        // The base fixture served the temporary root; the server is restarted on the real webadmin
        // site once the state is set.
        m_server.Stop();
        QMStateLock lock(QMGlobal::StateMutex());
        qm_copy(qmglobal->szHost, "update.quillmoor.example");
        qmglobal->bTcpUpdateSuccessed = true;
        qmglobal->cLastResult = okKeepAliveRecved;
        qm_copy(qmglobal->szActiveDomains[0], "home.example.net");
        qm_copy(qmglobal->szActiveDomains[1], "nas.example.org");
        qm_copy(qmglobal->szActiveDomains[2], ".");
        ASSERT_TRUE(m_server.Start(SourcePath("webadmin")));
    }
    // The page's DOM after its script has loaded the report.
    std::string Render(const std::string& target)
    {
        std::string url = "http://127.0.0.1:" + std::to_string(m_server.Port()) + target;
        // --virtual-time-budget lets the page's script fetch and render the report before
        // --dump-dom prints the DOM; a profile per fixture keeps runs apart, and the run is given
        // up to 90 s.
        RunResult r = RunCapture({m_chromium, "--headless", "--no-sandbox", "--disable-gpu",
                                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                  "--no-first-run", "--user-data-dir=" + m_profile.Path(), "--virtual-time-budget=3000",
                                  "--dump-dom", url},
                                 "", 90000);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    std::string m_chromium;
    TempDir m_profile;
};

TEST_F(HttpdBrowserTest, ShowsTheStatusInEnglishThenInChineseAfterTheLink)
{
    // The first render is in English because qmglobal's language was never switched.
    std::string en = Render("/");
    EXPECT_NE(en.find("<dt>Passport</dt><dd>alice</dd>"), std::string::npos) << en;
    EXPECT_NE(en.find(">online / okKeepAliveRecved</font>"), std::string::npos);
    EXPECT_NE(en.find("<a href=\"http://home.example.net\">home.example.net</a>"), std::string::npos);
    EXPECT_NE(en.find("<a href=\"http://nas.example.org\">nas.example.org</a>"), std::string::npos);
    EXPECT_NE(en.find("<a href=\"/index.html?lang=cn\">\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87</a>"),
              std::string::npos);   // 简体中文, decoded from GBK

    std::string cn = Render("/index.html?lang=cn");   // where the link leads
    EXPECT_NE(cn.find("<dt>\xe6\x8a\xa4\xe7\x85\xa7\xe5\x90\x8d</dt><dd>alice</dd>"), std::string::npos) << cn;  // 护照名
    EXPECT_NE(cn.find(">\xe5\x9c\xa8\xe7\xba\xbf / \xe6\x94\xb6\xe5\x88\xb0\xe5\xbf\x83\xe8\xb7\xb3\xe5\x8c\x85</font>"),
              std::string::npos);   // 在线 / 收到心跳包
    EXPECT_NE(cn.find("<a href=\"http://home.example.net\">home.example.net</a>"), std::string::npos);
    EXPECT_NE(cn.find("<a href=\"/index.html?lang=en\">English</a>"), std::string::npos);
    // Following the link also switched the language, and that was written to the private
    // configuration file.
    EXPECT_NE(ReadFileText(szConfigFile).find("szWeblang = cn"), std::string::npos);
}

TEST_F(HttpdBrowserTest, HostileValuesStayText)
{
    {
        QMStateLock lock(QMGlobal::StateMutex());
        // The quotes and angle brackets would make elements with ids pwned1 and pwned2 if the page
        // inserted them as markup.
        qm_copy(qmglobal->szUserID, "\"<img id=pwned1 src=x>");
        qm_copy(qmglobal->szActiveDomains[0], "x.example'\"><b id=pwned2>x</b>");
    }
    std::string dom = Render("/");
    EXPECT_EQ(dom.find("pwned1\""), std::string::npos) << dom;
    EXPECT_EQ(dom.find("id=\"pwned2\""), std::string::npos) << dom;
    EXPECT_NE(dom.find("<dd>\"&lt;img id=pwned1 src=x&gt;</dd>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("nas.example.org</a>"), std::string::npos);   // the list after it still renders
}

namespace
{
// A configuration for the real client: an account, the status server on, a web service that
// cannot be reached (the main loop keeps retrying), and the log in a file.
std::string WriteClientConfig(const TempDir& dir)
{
    // Written owner-only, as the client expects of a file that holds a password.
    return dir.Write("qmlinux.conf",
                     "[settings]\n"
                     "szHost = 127.0.0.1\n"
                     "szServiceHost = 127.0.0.1:1\n"
                     "szUserID = alice\n"
                     "szUserPWD = secret\n"
                     "bStartMiniHttp = 1\n"
                     "httproot = " + SourcePath("webadmin") + "\n"
                     "szWeblang = en\n"
                     "\n[log]\n"
                     "file = " + dir.File("qmlinux.log") + "\n"
                     "level = 3\n",
                     0600);
}
}

TEST(E2EStatusServer, APortTakenAtStartUpEndsWithStatusZeroAndTheFourLines)
{
    std::string why;
    // The private network namespace gives the test its own port 6160, so it can be taken without
    // touching the host.
    if (!EnterPrivateNetwork(&why))
        GTEST_SKIP() << why;
    int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(6160);
    // Bound on every address and listening, so the client's status server cannot bind port 6160.
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(taken, 1), 0);

    TempDir dir;
    RunResult r = RunCapture({BuildBinary("qmlinux"), "-c", WriteClientConfig(dir)}, "", 20000);
    close(taken);
    // The client exits with status 0 even though its start failed.
    EXPECT_EQ(r.status, 0);
    // In the foreground the log has moved to standard error for these lines.
    const char* lines[] = {"| qmStart failed!\n", "| \tPlease check if your port 6160/TCP for MiniHttp is open!\n",
                           "| \tor you can choose not to start it by editing config file.\n",
                           "| qmlinux start with alice/****** failed.\n"};
    size_t at = 0;
    // at carries forward, so the four lines must appear in this order.
    for (const char* line : lines)
    {
        at = r.err.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n--- stderr:\n" << r.err;
    }
    std::string log = ReadFileText(dir.File("qmlinux.log"));
    EXPECT_NE(log.find("| httpd listensock BIND failed.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("| Httpd::init failed\n"), std::string::npos) << log;
}

TEST(E2EStatusServer, ARunningClientServesItsPageReportAndLanguageSwitch)
{
    std::string why;
    if (!EnterPrivateNetwork(&why))
        GTEST_SKIP() << why;
    TempDir dir;
    std::string config = WriteClientConfig(dir);
    ChildProcess client;
    ASSERT_TRUE(client.Start({BuildBinary("qmlinux"), "-c", config}, dir.File("out"), dir.File("err")));
    int fd = -1;
    // Up to 100 tries 50 ms apart, about 5 s, for the client to open port 6160.
    for (int i = 0; i < 100 && fd < 0; ++i)
    {
        fd = ConnectLoopback(6160);
        if (fd < 0)
            usleep(50000);
    }
    ASSERT_GE(fd, 0) << ReadFileText(dir.File("err"));
    close(fd);

    HttpReply page = Fetch(6160, "GET / HTTP/1.1\r\n\r\n");
    // The page must be the webadmin index file, byte for byte.
    EXPECT_EQ(page.body, ReadFileText(SourcePath("webadmin/index.html")));
    HttpReply report = Fetch(6160, "GET /report HTTP/1.1\r\n\r\n");
    EXPECT_EQ(report.body.rfind("var arrInfoKey = Array(\"Passport\"", 0), 0u) << report.body;
    EXPECT_NE(report.body.find("Array(\"alice\","), std::string::npos);

    // The browser check runs only where chromium is installed; the rest of the test does not need
    // it.
    std::string chromium = FindChromium();
    if (!chromium.empty())
    {
        TempDir profile;
        RunResult r = RunCapture({chromium, "--headless", "--no-sandbox", "--disable-gpu",
                                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                                  "--no-first-run", "--user-data-dir=" + profile.Path(), "--virtual-time-budget=3000",
                                  "--dump-dom", "http://127.0.0.1:6160/"},
                                 "", 90000);
        EXPECT_NE(r.out.find("<dt>Passport</dt><dd>alice</dd>"), std::string::npos) << r.out;
    }

    // The language switch rewrites the configuration the client was started with.
    EXPECT_GT(Fetch(6160, "GET /index.html?lang=cn HTTP/1.1\r\n\r\n").contentLength, 0);
    std::string rewritten = ReadFileText(config);
    EXPECT_NE(rewritten.find("\nszWeblang = cn\n"), std::string::npos) << rewritten;
    // The rewrite keeps the other settings, the password among them.
    EXPECT_NE(rewritten.find("\nszUserPWD = secret\n"), std::string::npos);
    EXPECT_NE(Fetch(6160, "GET /report HTTP/1.1\r\n\r\n").body.find("lang=en\">English</a>"), std::string::npos);
    EXPECT_TRUE(client.Running());
}
