/*
 * Helpers the scripted tests share: a temporary directory, blocking socket reads and writes, a
 * loopback listener that runs a script on its own thread, and hex text. Each receive loop takes
 * what remains of its RealClock deadline and polls before every recv. A silent peer therefore
 * costs at most timeoutMs, a closed peer ends the wait at once, and the caller gets whatever
 * arrived.
 */
#include "support/testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "clock.h"

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp fills in the X's and creates the directory
    // owner-only; on failure m_path stays empty, so the destructor removes nothing.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qmtest.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr)
        m_path = buf.data();
}

TempDir::~TempDir()
{
    if (!m_path.empty())
    {
        std::string cmd = "rm -rf '" + m_path + "'";
        if (system(cmd.c_str()) != 0)
        {
        }
    }
}

std::string TempDir::Write(const std::string& name, const std::string& content, int mode) const
{
    std::string path = File(name);
    // The temporary stream is closed at the end of this statement, before chmod runs, and chmod
    // sets the mode regardless of the umask.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode_t(mode));
    return path;
}

std::string ReadFileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

int FileMode(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

static bool WaitReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0;
}

bool SendAll(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size())
    {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE
        // in the test process. After a short send, the loop resumes at off.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

std::string RecvExactly(int fd, size_t n, int timeoutMs)
{
    std::string out;
    int64_t deadline = RealClock().NowMillis() + timeoutMs;
    while (out.size() < n)
    {
        int64_t left = deadline - RealClock().NowMillis();
        if (left <= 0 || !WaitReadable(fd, int(left)))
            break;
        char buf[4096];
        // Asks for no more than is still owed, so bytes after the n-th stay in the socket.
        size_t want = n - out.size() < sizeof(buf) ? n - out.size() : sizeof(buf);
        ssize_t got = recv(fd, buf, want, 0);
        if (got <= 0)
            break;
        out.append(buf, size_t(got));
    }
    return out;
}

std::string RecvUntil(int fd, const std::string& terminator, int timeoutMs)
{
    std::string out;
    int64_t deadline = RealClock().NowMillis() + timeoutMs;
    // Reads one byte per recv so nothing past the terminator is consumed: after "\r\n\r\n" the
    // body is still in the socket for RecvExactly.
    while (out.size() < terminator.size() ||
           out.compare(out.size() - terminator.size(), terminator.size(), terminator) != 0)
    {
        int64_t left = deadline - RealClock().NowMillis();
        if (left <= 0 || !WaitReadable(fd, int(left)))
            break;
        char c;
        if (recv(fd, &c, 1, 0) != 1)
            break;
        out.push_back(c);
    }
    return out;
}

std::string RecvUntilClose(int fd, int timeoutMs)
{
    std::string out;
    int64_t deadline = RealClock().NowMillis() + timeoutMs;
    for (;;)
    {
        int64_t left = deadline - RealClock().NowMillis();
        if (left <= 0 || !WaitReadable(fd, int(left)))
            break;
        char buf[4096];
        ssize_t got = recv(fd, buf, sizeof(buf), 0);
        if (got <= 0)
            break;
        out.append(buf, size_t(got));
    }
    return out;
}

std::string RecvAvailable(int fd, int timeoutMs)
{
    std::string out;
    // Each poll waits the full timeoutMs again, so data that keeps arriving keeps the loop going.
    while (WaitReadable(fd, timeoutMs))
    {
        char buf[4096];
        ssize_t got = recv(fd, buf, sizeof(buf), 0);
        if (got <= 0)
            break;
        out.append(buf, size_t(got));
    }
    return out;
}

LoopbackPeer::LoopbackPeer(bool udp)
{
    m_fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port 0 lets the kernel choose the port, which getsockname reads back. Connections
    // queue in the backlog of 16 until Serve accepts them.
    bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    m_port = ntohs(sa.sin_port);
    if (!udp)
        listen(m_fd, 16);
}

LoopbackPeer::~LoopbackPeer()
{
    Join();
    if (m_fd >= 0)
        close(m_fd);
}

void LoopbackPeer::Serve(std::function<void(int fd)> script, int connections)
{
    Join();
    int lfd = m_fd;
    // The thread captures the listening fd and the script by value, not this. Joining any earlier
    // script first keeps one serving thread at a time.
    m_thread = std::thread([lfd, script, connections]() {
        for (int i = 0; i < connections; ++i)
        {
            // After 20 s without a connection the thread ends, so Join does not wait forever for a
            // client that never connects.
            if (!WaitReadable(lfd, 20000))
                return;
            int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0)
                return;
            script(fd);
            close(fd);
        }
    });
}

void LoopbackPeer::Join()
{
    if (m_thread.joinable())
        m_thread.join();
}

unsigned short UnusedPort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // The socket is closed at once, so nothing listens on the returned port.
    close(fd);
    return ntohs(sa.sin_port);
}

std::string ToHex(const void* data, size_t n)
{
    static const char kDigits[] = "0123456789abcdef";
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::string s;
    for (size_t i = 0; i < n; ++i)
    {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

std::vector<unsigned char> FromHex(const std::string& hex)
{
    std::vector<unsigned char> out;
    // Takes two digits per byte, so "a5" gives 0xA5; an odd trailing digit is dropped.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((unsigned char)std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

int ConnectLoopback(unsigned short port)
{
    // SOCK_CLOEXEC keeps this descriptor out of the programs that later forked children exec.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}
