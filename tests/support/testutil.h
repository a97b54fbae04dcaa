// testutil.h: small helpers shared by the tests: temporary directories, a scripted loopback
// TCP peer that runs a test's script on its own thread, and blocking socket helpers with
// time-outs. Test code only.
#ifndef QM_TEST_TESTUTIL_H
#define QM_TEST_TESTUTIL_H

#include <functional>
#include <string>
#include <thread>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at the end of the scope.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }
    std::string Write(const std::string& name, const std::string& content, int mode = 0644) const;

private:
    std::string m_path;
};

std::string ReadFileText(const std::string& path);   // "" when the file cannot be read
bool FileExists(const std::string& path);
int FileMode(const std::string& path);                // permission bits, -1 when missing

// Socket helpers for scripts; every wait is bounded by timeoutMs.
bool SendAll(int fd, const std::string& data);
std::string RecvExactly(int fd, size_t n, int timeoutMs = 5000);
std::string RecvUntil(int fd, const std::string& terminator, int timeoutMs = 5000);  // includes it
std::string RecvUntilClose(int fd, int timeoutMs = 5000);
std::string RecvAvailable(int fd, int timeoutMs);     // what arrives until a quiet gap of timeoutMs

// A TCP (or UDP) listener on 127.0.0.1 with an ephemeral port. Serve() runs the script once for
// each of the next `connections` accepted connections on a thread of its own; the destructor
// closes the listener and joins the thread. The script owns nothing: the peer closes the
// connection after the script returns.
class LoopbackPeer
{
public:
    explicit LoopbackPeer(bool udp = false);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    unsigned short Port() const { return m_port; }
    int Fd() const { return m_fd; }   // the listening (or UDP) socket
    void Serve(std::function<void(int fd)> script, int connections = 1);
    void Join();

private:
    int m_fd = -1;
    unsigned short m_port = 0;
    std::thread m_thread;
};

// Lower-case hexadecimal text of n bytes, and the bytes of such a text.
std::string ToHex(const void* data, size_t n);
std::vector<unsigned char> FromHex(const std::string& hex);

// A blocking TCP connection to 127.0.0.1:port, or -1.
int ConnectLoopback(unsigned short port);

// Stops a scripted peer's wait: a port on which nothing listens (connections are refused).
unsigned short UnusedPort();

#endif
