#include "QMSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "clock.h"
#include "support/testutil.h"

namespace
{
const int kStream = SOCK_STREAM;   // 1, as the callers pass it
const int kDgram = SOCK_DGRAM;     // 2

// A writable array, because Create and Connect take char*.
char kLoopback[] = "127.0.0.1";

// Waits of 30 protocol seconds last 30 * 200 ms here: long enough for a loaded machine to deliver
// loopback bytes, short enough for a time-out test to lower it.
class SocketTest : public ::testing::Test
{
protected:
    // m_clock is declared before m_scoped, so it exists when its address is installed.
    SocketTest() : m_scoped(&m_clock) { m_clock.SetNetWaitMillis(200); }

    std::unique_ptr<CQMSocket> ConnectTo(unsigned short port, int type = kStream)
    {
        std::unique_ptr<CQMSocket> s(new CQMSocket);
        EXPECT_TRUE(s->Create(0, type, kLoopback));
        // EXPECT rather than ASSERT lets the socket be returned even on failure; GetLastError
        // holds an errno value here, which strerror turns into text.
        EXPECT_TRUE(s->Connect(kLoopback, port, nullptr, nullptr)) << strerror(s->GetLastError());
        return s;
    }

    FakeClock m_clock;
    ScopedClock m_scoped;
};

bool HandleOpen(int fd)
{
    // F_GETFD fails on a descriptor that is no longer open, so this tells a live handle from a
    // closed one.
    return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

std::string LocalAddress(int fd, bool peer)
{
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    // With peer set this uses getpeername, otherwise getsockname; the result is "" when the call
    // fails.
    int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    if (rc != 0)
        return "";
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text));
    return text;
}
}

TEST_F(SocketTest, CreateTwiceKeepsTheFirstHandle)
{
    CQMSocket s;
    ASSERT_TRUE(s.Create(0, kStream, nullptr));
    // Detach returns the handle, but the object keeps it. A second Create fails with last error
    // -1, Detach still returns the same fd, and only Close releases it.
    int fd = s.Detach();
    EXPECT_FALSE(s.Create(0, kStream, nullptr));
    EXPECT_EQ(s.GetLastError(), -1);
    EXPECT_EQ(s.Detach(), fd);
    EXPECT_TRUE(HandleOpen(fd));
    s.Close();
    EXPECT_EQ(s.Detach(), -1);
    EXPECT_FALSE(HandleOpen(fd));
}

TEST_F(SocketTest, BindAddresses)
{
    struct Case
    {
        const char* address;
        int type;
        bool ok;
        int lastError;   // checked when !ok
    };
    // Malformed addresses fail before any system call and leave last error -1, while a well-formed
    // address this host lacks fails in bind with EADDRNOTAVAIL; in both cases no handle is kept.
    const Case cases[] = {
        {"0.0.0.0", kStream, true, 0},
        {"127.0.0.1", kDgram, true, 0},
        {"", kStream, false, -1},             // not a dotted address: refused before the system sees it
        {"localhost", kStream, false, -1},    // names are not resolved for binding
        {"127.0.0.300", kStream, false, -1},
        {"192.0.2.1", kStream, false, EADDRNOTAVAIL},   // well-formed but not ours
    };
    for (const Case& c : cases)
    {
        std::string address = c.address;
        CQMSocket s;
        // &address[0] is passed because Create takes a mutable char*.
        EXPECT_EQ(s.Create(0, c.type, &address[0]), c.ok) << c.address;
        if (c.ok)
        {
            EXPECT_TRUE(HandleOpen(s.Detach())) << c.address;
        }
        else
        {
            EXPECT_EQ(s.GetLastError(), c.lastError) << c.address;
            EXPECT_EQ(s.Detach(), -1) << c.address;
        }
    }
}

TEST_F(SocketTest, ReadOneLine)
{
    struct Case
    {
        std::string sent;     // the peer closes after sending
        int bufLen;
        int result;
        std::string line;
    };
    // The result counts bytes taken from the socket, terminators included, while the line holds
    // neither the LF nor a CR just before it; e.g. "abc\r\n" gives 5 and "abc". A close before the
    // LF gives -1 with the bytes read so far. A full buffer stops after nBufLen - 1 bytes, so
    // "0123456789\n" with 8 gives 7, and a 1-byte buffer gives 0 and an empty string.
    const Case cases[] = {
        {"abc\n", 64, 4, "abc"},
        {"abc\r\n", 64, 5, "abc"},
        {"\n", 64, 1, ""},
        {"\r\n", 64, 2, ""},
        {"a\rb\n", 64, 4, "a\rb"},        // a lone CR does not end a line
        {"250 ok\r\n", 64, 8, "250 ok"},
        {"ab", 64, -1, "ab"},             // closed before the line feed
        {"", 64, -1, ""},
        {"0123456789\n", 8, 7, "0123456"},   // one byte is kept for the NUL
        {"x\n", 1, 0, ""},
    };
    for (const Case& c : cases)
    {
        LoopbackPeer peer;
        std::string sent = c.sent;
        peer.Serve([sent](int fd) { SendAll(fd, sent); });
        std::unique_ptr<CQMSocket> s = ConnectTo(peer.Port());

        char buf[80];
        // The Z fill exposes any byte written past bufLen, and the string comparison relies on the
        // terminating NUL being written in every case.
        memset(buf, 'Z', sizeof(buf));
        EXPECT_EQ(s->ReadOneLine(buf, c.bufLen), c.result) << '"' << c.sent << '"';
        EXPECT_EQ(std::string(buf), c.line) << '"' << c.sent << '"';
        for (size_t i = size_t(c.bufLen); i < sizeof(buf); ++i)
            ASSERT_EQ(buf[i], 'Z') << '"' << c.sent << "\" written past nBufLen at " << i;
    }
}

// Nothing past the line feed leaves the socket: the caller goes on with Receive or the next line.
TEST_F(SocketTest, ReadOneLineLeavesTheRestInTheSocket)
{
    LoopbackPeer peer;
    peer.Serve([](int fd) { SendAll(fd, "0123456789\nHTTP/1.1 200 OK\r\n\r\nbody"); });
    std::unique_ptr<CQMSocket> s = ConnectTo(peer.Port());

    char line[8];
    // The 8-byte buffer fills after 7 bytes, so the rest of that line, "789\n", comes back from
    // the next call as 4.
    EXPECT_EQ(s->ReadOneLine(line, sizeof(line)), 7);
    EXPECT_STREQ(line, "0123456");
    EXPECT_EQ(s->ReadOneLine(line, sizeof(line)), 4);
    EXPECT_STREQ(line, "789");
    char big[64];
    EXPECT_EQ(s->ReadOneLine(big, sizeof(big)), 17);
    EXPECT_STREQ(big, "HTTP/1.1 200 OK");
    EXPECT_EQ(s->ReadOneLine(big, sizeof(big)), 2);
    EXPECT_STREQ(big, "");

    char body[16] = {0};
    int got = 0;
    // Receive may return fewer bytes than asked for, so the read loops, and one byte of body stays
    // free for the terminating NUL.
    while (got < 4)
    {
        ASSERT_GT(s->DataReadable(30), 0);
        int n = s->Receive(body + got, int(sizeof(body)) - 1 - got, 0);
        ASSERT_GT(n, 0);
        got += n;
    }
    EXPECT_STREQ(body, "body");
    // A 0 from Receive means the peer closed after sending "body".
    EXPECT_EQ(s->Receive(body, sizeof(body), 0), 0);
}

TEST_F(SocketTest, SilenceTimesOut)
{
    // At 1 ms per protocol second the waits end quickly, while the peer keeps the connection open.
    m_clock.SetNetWaitMillis(1);
    LoopbackPeer peer;
    peer.Serve([](int fd) {
        SendAll(fd, "ab");
        RecvUntilClose(fd, 10000);   // stays open until the client has given up
    });
    std::unique_ptr<CQMSocket> s = ConnectTo(peer.Port());

    char buf[32];
    // No line feed arrives before the wait expires, so the result is 0, unlike the -1 of a close,
    // and the partial "ab" is still stored.
    EXPECT_EQ(s->ReadOneLine(buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(s->DataReadable(0), 0);
    s->Close();
    // After Close the wait reports -1 rather than a time-out.
    EXPECT_EQ(s->DataReadable(30), -1);
}

TEST_F(SocketTest, DataReadablePollsAndWaits)
{
    LoopbackPeer peer;
    peer.Serve([](int fd) {
        RecvExactly(fd, 1);
        SendAll(fd, "x");
        RecvUntilClose(fd, 10000);
    });
    std::unique_ptr<CQMSocket> s = ConnectTo(peer.Port());
    // The peer sends nothing until it has received one byte, so the first poll must report 0.
    EXPECT_EQ(s->DataReadable(0), 0);
    char go = 'g';
    EXPECT_EQ(s->Send(&go, 1, 0), 1);
    EXPECT_EQ(s->DataReadable(30), 1);
    EXPECT_EQ(s->DataReadable(0), 1);   // still unread
}

TEST_F(SocketTest, SendToAGonePeerFailsWithoutSigpipe)
{
    LoopbackPeer peer;
    peer.Serve([](int) {});   // accepts and closes at once
    std::unique_ptr<CQMSocket> s = ConnectTo(peer.Port());
    char buf[8];
    // The result is -1 because the peer closed without sending a line.
    EXPECT_EQ(s->ReadOneLine(buf, sizeof(buf)), -1);

    // The first send after the close draws a reset; a later one meets the broken pipe.
    char data[1024];
    memset(data, 'd', sizeof(data));
    int result = 0;
    // Up to 50 sends are made, stopping at the first failure; the test process survives only if
    // Send keeps SIGPIPE from being raised.
    for (int i = 0; i < 50 && result >= 0; ++i)
        result = s->Send(data, sizeof(data), 0);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(s->GetLastError() == EPIPE || s->GetLastError() == ECONNRESET) << s->GetLastError();
}

TEST_F(SocketTest, ConnectFailureRecordsErrno)
{
    CQMSocket s;
    ASSERT_TRUE(s.Create(0, kStream, nullptr));
    EXPECT_FALSE(s.Connect(kLoopback, UnusedPort(), nullptr, nullptr));
    EXPECT_EQ(s.GetLastError(), ECONNREFUSED);
    // Both Connect forms refuse a null destination.
    EXPECT_FALSE(s.Connect(nullptr, 80, nullptr, nullptr));
    EXPECT_FALSE(s.Connect(static_cast<sockaddr_in*>(nullptr), 0));
}

namespace
{
// Test names resolve to 127.0.0.1 .. 127.0.0.n, in that order.
int TestResolve(const char* name, in_addr* addrs, int maxAddrs)
{
    static const struct
    {
        const char* name;
        int count;
    } kNames[] = {{"one.test", 1}, {"three.test", 3}, {"four.test", 4}, {"five.test", 5}};
    for (const auto& entry : kNames)
    {
        if (strcmp(name, entry.name) != 0)
            continue;
        int n = entry.count < maxAddrs ? entry.count : maxAddrs;
        for (int i = 0; i < n; ++i)
            addrs[i].s_addr = htonl(INADDR_LOOPBACK + uint32_t(i));
        return n;
    }
    return 0;
}

// Every 127.0.0.x reaches a listener on the any-address, so one listener serves all test names.
class RotationTest : public SocketTest
{
protected:
    RotationTest() : m_resolver(&TestResolve)
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // sa is zeroed, so port 0 lets the system choose a free port, which getsockname reads back
        // into m_port.
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        bind(m_listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        listen(m_listener, 32);
        socklen_t len = sizeof(sa);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&sa), &len);
        m_port = ntohs(sa.sin_port);
    }
    ~RotationTest() override { close(m_listener); }

    // Connects by name; returns the address the connection really reached ("" when it failed).
    std::string Reach(const char* host, int* index, char* selected = nullptr)
    {
        CQMSocket s;
        EXPECT_TRUE(s.Create(0, kStream, nullptr));
        std::string name = host;
        // Returns "" on failure; on success Detach only reads the handle, which s still holds.
        if (!s.Connect(&name[0], m_port, index, selected))
            return "";
        return LocalAddress(s.Detach(), true);
    }

    ScopedResolver m_resolver;
    int m_listener = -1;
    unsigned short m_port = 0;
};
}

TEST_F(RotationTest, IndexChoosesAndWraps)
{
    struct Case
    {
        const char* host;
        int index;
        std::string reached;
        int indexAfter;
    };
    // An in-range index picks that address, e.g. five.test with 2 reaches 127.0.0.3. An index at
    // or past the count, or a negative one, falls back to 0 and is written back as 0. A dotted
    // host and a name with one address leave the index as given, and selected receives the address
    // tried.
    const Case cases[] = {
        {"127.0.0.2", 7, "127.0.0.2", 7},        // a dotted host ignores the index
        {"three.test", 3, "127.0.0.1", 0},       // past the end: back to the first
        {"five.test", 5, "127.0.0.1", 0},
        {"five.test", 9, "127.0.0.1", 0},
        {"five.test", 2, "127.0.0.3", 2},
        {"four.test", 3, "127.0.0.4", 3},
        {"one.test", -1, "127.0.0.1", -1},       // a single address keeps the fresh-start mark
        {"five.test", -7, "127.0.0.1", 0},       // a negative index is out of range too
    };
    for (const Case& c : cases)
    {
        int index = c.index;
        char selected[32];
        memset(selected, 'Z', sizeof(selected));
        EXPECT_EQ(Reach(c.host, &index, selected), c.reached) << c.host << " " << c.index;
        EXPECT_EQ(std::string(selected), c.reached) << c.host << " " << c.index;
        EXPECT_EQ(index, c.indexAfter) << c.host << " " << c.index;
    }
    // A null index is allowed and takes the first address.
    EXPECT_EQ(Reach("three.test", nullptr), "127.0.0.1");
}

TEST_F(RotationTest, CallerWalksEveryAddressInTurn)
{
    int index = 0;
    std::string walk;
    for (int attempt = 0; attempt < 7; ++attempt)
    {
        walk += Reach("five.test", &index) + " ";
        ++index;   // as the update session does after a failure
    }
    EXPECT_EQ(walk, "127.0.0.1 127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.1 127.0.0.2 ");
}

TEST_F(RotationTest, FreshStartPicksByTheClock)
{
    for (int k = 0; k < 4; ++k)
    {
        int index = -1;
        long now = m_clock.Now();
        // Index -1 with several addresses picks Now() % count and writes that back; e.g. a clock
        // at 1002 gives index 2 and 127.0.0.3.
        EXPECT_EQ(Reach("four.test", &index), "127.0.0." + std::to_string(now % 4 + 1));
        EXPECT_EQ(index, int(now % 4));
        m_clock.Advance(1000);
    }
}

TEST_F(RotationTest, UnknownNameFailsWithoutTouchingTheIndex)
{
    CQMSocket s;
    ASSERT_TRUE(s.Create(0, kStream, nullptr));
    char host[] = "nowhere.test";
    char selected[32] = "unchanged";
    int index = 2;
    EXPECT_FALSE(s.Connect(host, m_port, &index, selected));
    // An unresolvable name fails with last error -1 and leaves both index and selected untouched.
    EXPECT_EQ(s.GetLastError(), -1);
    EXPECT_EQ(index, 2);
    EXPECT_STREQ(selected, "unchanged");

    // A refused destination is still reported, so the caller can log it.
    CQMSocket refused;
    ASSERT_TRUE(refused.Create(0, kStream, nullptr));
    char three[] = "three.test";
    index = 1;
    EXPECT_FALSE(refused.Connect(three, UnusedPort(), &index, selected));
    EXPECT_EQ(refused.GetLastError(), ECONNREFUSED);
    EXPECT_STREQ(selected, "127.0.0.2");
}

TEST(SystemResolver, NumericNamesNeedNoDns)
{
    in_addr addrs[QM_MAX_RESOLVED];
    ASSERT_EQ(QMSystemResolve("127.0.0.3", addrs, QM_MAX_RESOLVED), 1);
    EXPECT_EQ(ntohl(addrs[0].s_addr), INADDR_LOOPBACK + 2);
}

TEST_F(SocketTest, DatagramsBothWays)
{
    ScopedResolver resolver(&TestResolve);
    LoopbackPeer peer(true);
    // Connect on a datagram socket fixes its default peer, so plain Send and Receive work.
    std::unique_ptr<CQMSocket> s = ConnectTo(peer.Port(), kDgram);
    char packet[20] = "keepalive";
    // sizeof(packet) is 20, so the NUL padding after "keepalive" travels too.
    EXPECT_EQ(s->Send(packet, sizeof(packet), 0), 20);

    char in[64];
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    ASSERT_EQ(recvfrom(peer.Fd(), in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 20);
    EXPECT_STREQ(in, "keepalive");
    char reply[24] = "reply";
    ASSERT_EQ(sendto(peer.Fd(), reply, sizeof(reply), 0, reinterpret_cast<sockaddr*>(&from), fromLen), 24);
    ASSERT_GT(s->DataReadable(30), 0);
    EXPECT_EQ(s->Receive(in, 24, 0), 24);
    EXPECT_STREQ(in, "reply");

    // SendTo by name and by address; ReceiveFrom reports the sender.
    CQMSocket u;
    ASSERT_TRUE(u.Create(0, kDgram, kLoopback));
    char name[] = "one.test";
    EXPECT_EQ(u.SendTo("n", 1, peer.Port(), name, 0), 1);
    EXPECT_EQ(CQMSocket::SendTo(u.Detach(), "s", 1, peer.Port(), kLoopback, 0), 1);
    char unknown[] = "nowhere.test";
    // An unresolvable name sends nothing, returns -1 and sets the object's last error to -1.
    EXPECT_EQ(u.SendTo("x", 1, peer.Port(), unknown, 0), -1);
    EXPECT_EQ(u.GetLastError(), -1);
    EXPECT_EQ(CQMSocket::SendTo(u.Detach(), "x", 1, peer.Port(), unknown, 0), -1);
    ASSERT_EQ(recvfrom(peer.Fd(), in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 1);
    EXPECT_EQ(in[0], 'n');
    ASSERT_EQ(recvfrom(peer.Fd(), in, sizeof(in), 0, reinterpret_cast<sockaddr*>(&from), &fromLen), 1);
    EXPECT_EQ(in[0], 's');

    // from now holds u's address, taken from the last recvfrom, so both datagrams go to u.
    ASSERT_EQ(sendto(peer.Fd(), "AB", 2, 0, reinterpret_cast<sockaddr*>(&from), fromLen), 2);
    ASSERT_EQ(sendto(peer.Fd(), "CD", 2, 0, reinterpret_cast<sockaddr*>(&from), fromLen), 2);
    char sender[16];
    unsigned short senderPort = 0;
    ASSERT_GT(u.DataReadable(30), 0);
    // The text form reports the sender as a dotted address and a port comparable with peer.Port().
    EXPECT_EQ(u.ReceiveFrom(in, sizeof(in), sender, senderPort, 0), 2);
    EXPECT_STREQ(sender, "127.0.0.1");
    EXPECT_EQ(senderPort, peer.Port());
    sockaddr_in sa;
    // The 0xff fill shows that the raw form overwrites the address, and the length comes back as
    // sizeof(sockaddr_in).
    memset(&sa, 0xff, sizeof(sa));
    int saLen = 0;
    ASSERT_GT(u.DataReadable(30), 0);
    EXPECT_EQ(u.ReceiveFrom(in, sizeof(in), &sa, &saLen, 0), 2);
    EXPECT_EQ(saLen, int(sizeof(sockaddr_in)));
    EXPECT_EQ(ntohs(sa.sin_port), peer.Port());
    EXPECT_EQ(memcmp(in, "CD", 2), 0);
}

namespace
{
// Records the internal calls that must go through the virtual slots.
class SpySocket : public CQMSocket
{
public:
    // Letters record the order of overridden calls: B for bind, C for close, A for attach, W for
    // wait.
    std::string calls;
    bool Bind(unsigned short port, char* address) override
    {
        calls += "B";
        return CQMSocket::Bind(port, address);
    }
    void Close() override
    {
        calls += "C";
        CQMSocket::Close();
    }
    bool Attach(int s) override
    {
        calls += "A";
        return CQMSocket::Attach(s);
    }
    int DataReadable(int timeout) override
    {
        calls += "W";
        return CQMSocket::DataReadable(timeout);
    }
};
}

TEST_F(SocketTest, InternalCallsGoThroughTheVirtualSlots)
{
    SpySocket spy;
    char empty[] = "";
    // An empty address makes Create fail inside Bind, reached through the virtual slot, after
    // which Close cleans up, giving "BC".
    EXPECT_FALSE(spy.Create(0, kStream, empty));
    EXPECT_EQ(spy.calls, "BC");

    // Listen, Accept hands the handle to the other object's Attach.
    CQMSocket server;
    ASSERT_TRUE(server.Create(0, kStream, kLoopback));
    ASSERT_TRUE(server.Listen(4));
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    // Detach only reads the listening handle here, to learn the port the system chose.
    getsockname(server.Detach(), reinterpret_cast<sockaddr*>(&sa), &len);
    CQMSocket client;
    ASSERT_TRUE(client.Create(0, kStream, nullptr));
    ASSERT_TRUE(client.Connect(&sa, int(sizeof(sa))));

    spy.calls.clear();
    sockaddr_in peerAddr{};
    int peerLen = int(sizeof(peerAddr));
    // Accept hands the new connection to spy through its Attach and fills in the peer address.
    ASSERT_TRUE(server.Accept(spy, &peerAddr, &peerLen));
    EXPECT_EQ(spy.calls, "A");
    EXPECT_EQ(peerAddr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    // One wait for every byte of a line.
    char line[] = "ab\r\nrest";
    EXPECT_EQ(client.Send(line, int(strlen(line)), 0), int(strlen(line)));
    spy.calls.clear();
    char buf[16];
    EXPECT_EQ(spy.ReadOneLine(buf, sizeof(buf)), 4);
    // "ab\r\n" is four bytes and takes four waits, one before each byte, while "rest" stays in the
    // socket.
    EXPECT_EQ(spy.calls, "WWWW");
}

TEST_F(SocketTest, BlockingModeSwitches)
{
    LoopbackPeer peer;
    peer.Serve([](int fd) { RecvUntilClose(fd, 10000); });
    std::unique_ptr<CQMSocket> s = ConnectTo(peer.Port());
    int fd = s->Detach();
    s->SetBlockingMode(false);
    // SetBlockingMode(false) sets O_NONBLOCK on the handle, so a Receive with nothing queued fails
    // at once with EAGAIN or EWOULDBLOCK instead of waiting.
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    char c;
    EXPECT_EQ(s->Receive(&c, 1, 0), -1);
    EXPECT_TRUE(s->GetLastError() == EAGAIN || s->GetLastError() == EWOULDBLOCK);
    s->SetBlockingMode(true);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
}
