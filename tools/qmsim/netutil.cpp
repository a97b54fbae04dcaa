/*
 * Socket and stream helpers for the simulator. ParseAddrPort, IpText and AddrText convert between
 * ADDR:PORT text and sockaddr_in. ListenTcp and BindUdp create the sockets. BindUdp enables
 * IP_PKTINFO, so RecvDatagram can report the local address a datagram arrived on and SendDatagram
 * can send the reply from that address. SendAll, LingeringClose and MonoMillis serve the stream
 * handlers. PeerStream buffers one socket: m_buf holds received bytes and m_pos is the next unread
 * one. ReadLine, ReadBytes and WaitData consume from the buffer and call Fill, which polls until a
 * fixed deadline.
 */
#include "netutil.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

bool ParseAddrPort(const std::string& text, sockaddr_in* out, std::string* why)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos)
    {
        *why = "\"" + text + "\" is not ADDR:PORT";
        return false;
    }
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
    {
        *why = "\"" + host + "\" is not a dotted IPv4 address";
        return false;
    }
    char* end = nullptr;
    // "80x" fails because end stops at 'x'. A negative number or one above 65535 fails the range
    // check.
    long n = port.empty() ? -1 : strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || n < 0 || n > 65535)
    {
        *why = "\"" + port + "\" is not a port number (0-65535)";
        return false;
    }
    sa.sin_port = htons(static_cast<uint16_t>(n));
    *out = sa;
    return true;
}

std::string IpText(const sockaddr_in& sa)
{
    // The buffer starts empty, so a failed inet_ntop yields "".
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof(buf));
    return buf;
}

std::string AddrText(const sockaddr_in& sa)
{
    return IpText(sa) + ":" + std::to_string(ntohs(sa.sin_port));
}

int ListenTcp(const sockaddr_in& at, std::string* why)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        *why = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int one = 1;
    // SO_REUSEADDR lets a restarted simulator bind the port while old connections are still in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0 || listen(fd, 64) != 0)
    {
        *why = strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

int BindUdp(const sockaddr_in& at, std::string* why)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        *why = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int one = 1;
    // With IP_PKTINFO set, recvmsg delivers each datagram's destination address as a control
    // message.
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof(at)) != 0)
    {
        *why = strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

bool LocalAddress(int fd, sockaddr_in* out)
{
    socklen_t len = sizeof(*out);
    return getsockname(fd, reinterpret_cast<sockaddr*>(out), &len) == 0;
}

// MSG_DONTWAIT keeps the main loop from blocking. With MSG_TRUNC, the return value is the
// datagram's full length even when it exceeds size. *local stays INADDR_ANY when the call fails or
// carries no pktinfo.
long RecvDatagram(int fd, unsigned char* buf, size_t size, sockaddr_in* from, in_addr* local)
{
    iovec iov{buf, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr msg{};
    msg.msg_name = from;
    msg.msg_namelen = sizeof(*from);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = recvmsg(fd, &msg, MSG_TRUNC | MSG_DONTWAIT);
    local->s_addr = htonl(INADDR_ANY);
    for (cmsghdr* c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
        {
            in_pktinfo info;
            // Copied out with memcpy because CMSG_DATA need not be aligned for in_pktinfo.
            memcpy(&info, CMSG_DATA(c), sizeof(info));
            *local = info.ipi_addr;
        }
    return long(n);
}

// A non-wildcard local becomes ipi_spec_dst, the source address of the reply. INADDR_ANY leaves
// the choice to routing. Returns true only when the whole datagram was sent.
bool SendDatagram(int fd, const void* data, size_t len, const sockaddr_in& to, const in_addr& local)
{
    iovec iov{const_cast<void*>(data), len};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(&to);
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (local.s_addr != htonl(INADDR_ANY))
    {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = local;
        memcpy(CMSG_DATA(c), &info, sizeof(info));
    }
    return sendmsg(fd, &msg, MSG_NOSIGNAL) == ssize_t(len);
}

// Loops over partial sends and retries after EINTR. A result of 0 or an error ends it with false.
bool SendAll(int fd, const std::string& data)
{
    size_t sent = 0;
    while (sent < data.size())
    {
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

// Half-closes for writing, then reads and discards input for up to one second or 1 MiB. Closing
// while received data is still unread makes the kernel send a reset, which can destroy a reply the
// peer has not yet read. The caller still closes fd.
void LingeringClose(int fd)
{
    shutdown(fd, SHUT_WR);
    long long deadline = MonoMillis() + 1000;
    size_t drained = 0;
    while (drained < 1024 * 1024)
    {
        long long left = deadline - MonoMillis();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, int(left)) <= 0)
            return;
        char chunk[4096];
        ssize_t n = recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        if (n <= 0)
            return;
        drained += size_t(n);
    }
}

// CLOCK_MONOTONIC is unaffected by changes to the wall clock, so deadlines computed from it stay
// valid.
long long MonoMillis()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

PeerStream::Result PeerStream::Fill(long long deadline)
{
    // Drop what has been consumed, so a long keep-alive connection does not grow the buffer.
    if (m_pos > 0 && (m_pos == m_buf.size() || m_pos > 65536))
    {
        m_buf.erase(0, m_pos);
        m_pos = 0;
    }
    for (;;)
    {
        // The deadline is fixed by the caller, so repeated Fill calls within one ReadLine share a
        // single time limit. Fill returns Ok after the first chunk received, up to 4096 bytes. End
        // of stream and errors give Closed.
        long long left = deadline - MonoMillis();
        if (left <= 0)
            return Timeout;
        pollfd p{m_fd, POLLIN, 0};
        int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return Closed;
        if (r == 0)
            return Timeout;
        char chunk[4096];
        ssize_t n = recv(m_fd, chunk, sizeof(chunk), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return Closed;
        m_buf.append(chunk, size_t(n));
        return Ok;
    }
}

// maxLen counts the bytes before the LF, including a CR. With maxLen 5, "abcd\r\n" yields "abcd".
// "abcde\r\n" returns TooLong, because its LF is 6 bytes in and 7 bytes are waiting. skipNul drops
// NUL bytes only before a line starts. A bare LF also ends a line.
PeerStream::Result PeerStream::ReadLine(std::string* line, size_t maxLen, int timeoutMs, bool skipNul)
{
    long long deadline = MonoMillis() + timeoutMs;
    for (;;)
    {
        if (skipNul)
            while (m_pos < m_buf.size() && m_buf[m_pos] == '\0')
                ++m_pos;
        size_t lf = m_buf.find('\n', m_pos);
        if (lf != std::string::npos && lf - m_pos <= maxLen)
        {
            size_t end = lf;
            if (end > m_pos && m_buf[end - 1] == '\r')
                --end;
            line->assign(m_buf, m_pos, end - m_pos);
            m_pos = lf + 1;
            return Ok;
        }
        // A buffer holding more than maxLen unread bytes with no LF in reach cannot form an
        // acceptable line, so waiting for more data is pointless.
        if (m_buf.size() - m_pos > maxLen)
            return TooLong;
        Result r = Fill(deadline);
        if (r != Ok)
            return r;
    }
}

// Consumes nothing until all n bytes are buffered. After a timeout or close, the partial data
// stays in the buffer.
PeerStream::Result PeerStream::ReadBytes(std::string* out, size_t n, int timeoutMs)
{
    long long deadline = MonoMillis() + timeoutMs;
    while (m_buf.size() - m_pos < n)
    {
        Result r = Fill(deadline);
        if (r != Ok)
            return r;
    }
    out->assign(m_buf, m_pos, n);
    m_pos += n;
    return Ok;
}

PeerStream::Result PeerStream::WaitData(int timeoutMs)
{
    // Bytes already buffered count as data, with no poll.
    if (m_pos < m_buf.size())
        return Ok;
    return Fill(MonoMillis() + timeoutMs);
}
