// netutil.h: the simulator's socket plumbing: address texts, listening sockets, whole sends,
// and PeerStream, a buffered reader of lines and byte runs with time-outs.
// Used by main (listeners) and by every connection thread (one PeerStream per connection).
#ifndef QMSIM_NETUTIL_H
#define QMSIM_NETUTIL_H

#include <netinet/in.h>

#include <cstddef>
#include <string>

// "ADDR:PORT" with a dotted IPv4 address and a port 0-65535 (0: any free port).
bool ParseAddrPort(const std::string& text, sockaddr_in* out, std::string* why);
std::string IpText(const sockaddr_in& sa);     // "127.0.0.1"
std::string AddrText(const sockaddr_in& sa);   // "127.0.0.1:6060"

// Socket descriptors, or -1 with the reason in *why. The listener gets SO_REUSEADDR.
int ListenTcp(const sockaddr_in& at, std::string* why);
int BindUdp(const sockaddr_in& at, std::string* why);
bool LocalAddress(int fd, sockaddr_in* out);

// One datagram, without waiting: its real length (MSG_TRUNC, may exceed size) or -1; *local
// gets the address it was sent to (the socket from BindUdp reports it).
long RecvDatagram(int fd, unsigned char* buf, size_t size, sockaddr_in* from, in_addr* local);
// Sends from `local`, so that an answer leaves from the address its request came to even on a
// socket bound to all addresses (a client's connected UDP socket takes nothing else).
bool SendDatagram(int fd, const void* data, size_t len, const sockaddr_in& to, const in_addr& local);

// Sends every byte (MSG_NOSIGNAL: a peer that went away never raises SIGPIPE).
bool SendAll(int fd, const std::string& data);

// Ends our side after a final answer but reads (and drops) what the peer still sends, for up
// to a second: closing with unread input would reset the connection and could destroy the
// answer before the peer reads it. The caller still closes fd.
void LingeringClose(int fd);

// Monotonic milliseconds, for deadlines.
long long MonoMillis();

class PeerStream
{
public:
    enum Result { Ok, Closed, Timeout, TooLong };

    explicit PeerStream(int fd) : m_fd(fd) {}   // the fd stays owned by the caller
    PeerStream(const PeerStream&) = delete;
    PeerStream& operator=(const PeerStream&) = delete;

    // One line without its LF (and CR before it). skipNul drops NUL bytes that come before
    // the line's first character: the client ends two of its commands with CR LF NUL.
    // TooLong when maxLen bytes arrive without a line end. timeoutMs bounds the whole line.
    Result ReadLine(std::string* line, size_t maxLen, int timeoutMs, bool skipNul = false);
    // Exactly n bytes, all within timeoutMs.
    Result ReadBytes(std::string* out, size_t n, int timeoutMs);
    // Waits up to timeoutMs for at least one byte to be buffered (for keep-alive idling).
    Result WaitData(int timeoutMs);

private:
    Result Fill(long long deadline);

    int m_fd;
    std::string m_buf;
    size_t m_pos = 0;   // first unread byte of m_buf
};

#endif
