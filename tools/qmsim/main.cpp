// main.cpp: qmsim, the Quillmoor service simulator: options, the accounts file, the listeners,
// and the main loop. The main thread accepts connections (one thread each, tracked by
// ConnectionPool), answers keepalive datagrams itself and ends cleanly on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "accounts.h"
#include "netutil.h"
#include "simlog.h"
#include "soapservice.h"
#include "switches.h"
#include "updateserver.h"
#include "webservice.h"

namespace {

// The help text documents exit statuses 0 to 3. Run returns these from its startup checks in the
// same order: accounts, addresses, listeners.
const char kUsage[] =
    "Usage: qmsim --accounts FILE [--web ADDR:PORT | --no-web] [--update ADDR:PORT]\n"
    "             [--server-address TEXT] [--control FILE] [--log FILE] [switches...]\n"
    "\n"
    "Simulates the Quillmoor service for the qmlinux client: the SOAP web service (HTTP) and the\n"
    "update server (TCP login, UDP keepalives), with the accounts of FILE.\n"
    "\n"
    "  --accounts FILE        accounts, passwords, service levels, domains and query records\n"
    "  --web ADDR:PORT        where the web service listens (default 0.0.0.0:80; port 0: any free)\n"
    "  --no-web               no web service\n"
    "  --update ADDR:PORT     TCP and UDP address of the update server (default 0.0.0.0:6060)\n"
    "  --server-address TEXT  the update server GetMiscInfo reports as QMServer (default: the\n"
    "                         --update address without port; 127.0.0.1 for 0.0.0.0)\n"
    "  --control FILE         switch words (without dashes), one per line, re-read before every\n"
    "                         login, keepalive datagram and web-service call; added to the\n"
    "                         switches of the command line\n"
    "  --log FILE             append the event log to FILE instead of standard output\n"
    "  -h, --help             this text\n"
    "\n"
    "Switches:\n"
    "  --udp-silent           never answer keepalives\n"
    "  --op1000               answer keepalives with operation 1000 (the error reply)\n"
    "  --seq-jump             answer keepalives with a sequence number 10 ahead\n"
    "  --refuse-logins        answer every login with \"535 auth failed\"\n"
    "  --drop-after=STEP      close the login connection right after STEP: greeting, key, auth,\n"
    "                         domains, confirm or chatid\n"
    "  --ws-fail              answer GetMiscInfo with result code 2\n"
    "\n"
    "The accounts file is INI-like: [account NAME] sections with password, usertype, domain and\n"
    "record lines; tools/README.md describes it and the simulated service.\n"
    "\n"
    "The log has one line per event; \"listen web ADDR:PORT\", \"listen update ADDR:PORT tcp+udp\"\n"
    "and \"ready ...\" come first (with the ports actually bound). SIGTERM or SIGINT ends qmsim.\n"
    "Exit status: 0 after SIGTERM/SIGINT, 1 bad command line or log file, 2 bad accounts file,\n"
    "3 cannot listen.\n";

struct Options
{
    std::string accounts;
    std::string web = "0.0.0.0:80";
    bool noWeb = false;
    std::string update = "0.0.0.0:6060";
    std::string serverAddress;
    std::string control;
    std::string log;
    Switches switches;
};

// A self-pipe. The signal handler writes one byte to end 1, which wakes the main loop's poll on
// end 0.
int g_signalPipe[2] = {-1, -1};
// The main loop's exit condition. It holds the number of the last signal caught, or 0.
volatile sig_atomic_t g_signal = 0;

// Makes only async-signal-safe calls, and restores errno so that the interrupted code still sees
// its own error value. g_signal is set before the byte is written, so when poll wakes, the loop
// condition already sees the stop.
void OnSignal(int sig)
{
    int saved = errno;
    g_signal = sig;
    char c = 1;
    // The pipe is non-blocking (see main), so a full pipe makes write fail instead of hanging the
    // handler.
    if (write(g_signalPipe[1], &c, 1) < 0)
    {
        // the pipe is full: a stop is already pending
    }
    errno = saved;
}

// The threads that serve accepted connections. Only the main thread starts, reaps and stops
// them; each thread only reads and writes its socket, which the pool owns and closes after
// joining, so a descriptor is never reused under a running thread.
class ConnectionPool
{
public:
    // While 128 connection threads are still running, any further accepted connection is closed at
    // once.
    static const size_t kMaxConnections = 128;

    ConnectionPool() = default;
    ~ConnectionPool() { StopAll(); }
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // Runs work on a thread of its own; closes fd at once when the pool is full.
    void Start(int fd, const std::string& what, std::function<void()> work)
    {
        // Finished threads are reaped first, so they do not count against the limit.
        Reap();
        if (m_conns.size() >= kMaxConnections)
        {
            SimLog::Line("%s refused: %zu connections open", what.c_str(), m_conns.size());
            close(fd);
            return;
        }
        // Each Conn sits on the heap behind a unique_ptr, so its address stays put while the list
        // changes. The thread's pointer to done therefore stays valid until the thread is joined.
        std::unique_ptr<Conn> conn(new Conn);
        conn->fd = fd;
        std::atomic<bool>* done = &conn->done;
        try
        {
            conn->thread = std::thread([work, done, fd]() {
                work();
                // The peer sees the end now, not when the main loop next reaps (and closes) fd.
                shutdown(fd, SHUT_RDWR);
                done->store(true);
            });
        }
        catch (const std::system_error& e)
        {
            SimLog::Line("%s refused: no thread: %s", what.c_str(), e.what());
            close(fd);
            return;
        }
        m_conns.push_back(std::move(conn));
    }

    // Joins only threads that have set done. Such a join waits just for the thread's last return,
    // so the main loop does not stall on busy connections.
    void Reap()
    {
        for (auto it = m_conns.begin(); it != m_conns.end();)
        {
            if (!(*it)->done.load())
            {
                ++it;
                continue;
            }
            (*it)->thread.join();
            close((*it)->fd);
            it = m_conns.erase(it);
        }
    }

    // Wakes every connection thread by shutting its socket down, then joins them all.
    void StopAll()
    {
        for (auto& c : m_conns)
            shutdown(c->fd, SHUT_RDWR);
        for (auto& c : m_conns)
        {
            c->thread.join();
            close(c->fd);
        }
        m_conns.clear();
    }

private:
    struct Conn
    {
        int fd = -1;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<std::unique_ptr<Conn>> m_conns;
};

bool ParseOptions(int argc, char** argv, Options* opt, bool* help)
{
    enum
    {
        // The values start at 256 so they cannot clash with short option characters such as 'h'.
        // All simple switches share kSwitch and are told apart by index.
        kAccounts = 256, kWeb, kNoWeb, kUpdate, kServerAddress, kControl, kLog, kDropAfter, kSwitch
    };
    static const option longOptions[] = {
        {"accounts", required_argument, nullptr, kAccounts},
        {"web", required_argument, nullptr, kWeb},
        {"no-web", no_argument, nullptr, kNoWeb},
        {"update", required_argument, nullptr, kUpdate},
        {"server-address", required_argument, nullptr, kServerAddress},
        {"control", required_argument, nullptr, kControl},
        {"log", required_argument, nullptr, kLog},
        {"drop-after", required_argument, nullptr, kDropAfter},
        {"udp-silent", no_argument, nullptr, kSwitch},
        {"op1000", no_argument, nullptr, kSwitch},
        {"seq-jump", no_argument, nullptr, kSwitch},
        {"refuse-logins", no_argument, nullptr, kSwitch},
        {"ws-fail", no_argument, nullptr, kSwitch},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // opterr = 0 silences getopt's own messages. The leading ':' in ":h" makes a missing value
    // return ':' rather than '?', so each case gets its own message.
    opterr = 0;
    int index = 0, c;
    while ((c = getopt_long(argc, argv, ":h", longOptions, &index)) != -1)
    {
        switch (c)
        {
        case kAccounts: opt->accounts = optarg; break;
        case kWeb: opt->web = optarg; break;
        case kNoWeb: opt->noWeb = true; break;
        case kUpdate: opt->update = optarg; break;
        case kServerAddress: opt->serverAddress = optarg; break;
        case kControl: opt->control = optarg; break;
        case kLog: opt->log = optarg; break;
        case kDropAfter:
            if (!ParseDropStep(optarg, &opt->switches.dropAfter))
            {
                fprintf(stderr, "qmsim: --drop-after needs one of greeting, key, auth, domains, confirm, chatid\n");
                return false;
            }
            break;
        // For long options, index is the entry getopt_long matched, so Apply receives the switch's
        // name without dashes.
        case kSwitch: opt->switches.Apply(longOptions[index].name); break;
        // Returns as soon as help is seen, skipping later options and the check for --accounts.
        case 'h': *help = true; return true;
        case ':': fprintf(stderr, "qmsim: %s needs a value\n", argv[optind - 1]); return false;
        default: fprintf(stderr, "qmsim: unknown option %s\n", argv[optind - 1]); return false;
        }
    }
    // getopt_long moves non-option words to the end. Any word left after the options is an error.
    if (optind < argc)
    {
        fprintf(stderr, "qmsim: unexpected argument %s\n", argv[optind]);
        return false;
    }
    if (opt->accounts.empty())
    {
        fprintf(stderr, "qmsim: --accounts FILE is required\n");
        return false;
    }
    return true;
}

// Binds the update server's TCP listener and UDP socket to one address and port; with port 0
// both get the same free port.
bool BindUpdate(sockaddr_in at, int* tcp, int* udp, std::string* why)
{
    for (int attempt = 0; attempt < 20; ++attempt)
    {
        *tcp = ListenTcp(at, why);
        if (*tcp < 0)
        {
            *why += " (TCP)";
            return false;
        }
        sockaddr_in bound = at;
        LocalAddress(*tcp, &bound);
        *udp = BindUdp(bound, why);
        if (*udp >= 0)
            return true;
        close(*tcp);
        *tcp = -1;
        *why += " (UDP)";
        if (at.sin_port != 0)
            return false;
    }
    return false;
}

// A reason not to start: on standard error, and in the log file too when there is one, so that
// whoever watches the log sees why nothing follows.
int StartupError(const Options& opt, int status, const std::string& text)
{
    fprintf(stderr, "qmsim: %s\n", text.c_str());
    if (!opt.log.empty())
        SimLog::Line("error %s", text.c_str());
    return status;
}

int Run(const Options& opt)
{
    AccountBook accounts;
    std::string why;
    if (!accounts.Load(opt.accounts, &why))
        return StartupError(opt, 2, why);

    sockaddr_in webAt{}, updateAt{};
    if ((!opt.noWeb && !ParseAddrPort(opt.web, &webAt, &why)) || !ParseAddrPort(opt.update, &updateAt, &why))
        return StartupError(opt, 1, why);

    int webFd = -1, tcpFd = -1, udpFd = -1;
    if (!opt.noWeb && (webFd = ListenTcp(webAt, &why)) < 0)
        return StartupError(opt, 3, "cannot listen on " + opt.web + " for the web service: " + why);
    if (!BindUpdate(updateAt, &tcpFd, &udpFd, &why))
    {
        if (webFd >= 0)
            close(webFd);
        return StartupError(opt, 3, "cannot listen on " + opt.update + " for the update server: " + why);
    }

    std::string serverAddress = opt.serverAddress;
    if (serverAddress.empty())
        serverAddress = updateAt.sin_addr.s_addr == htonl(INADDR_ANY) ? "127.0.0.1" : IpText(updateAt);

    SwitchBoard switches(opt.switches, opt.control);
    SoapService soap(accounts, switches, serverAddress);
    WebService web(soap);
    UpdateServer update(accounts, switches);
    // Declared last so that it is destroyed first. Its destructor joins every thread before
    // update, web and soap, which those threads use by reference, are destroyed.
    ConnectionPool pool;

    // Reading the bound addresses back makes the log show the real ports, including those picked
    // for port 0.
    sockaddr_in bound{};
    if (webFd >= 0 && LocalAddress(webFd, &bound))
        SimLog::Line("listen web %s", AddrText(bound).c_str());
    if (LocalAddress(tcpFd, &bound))
        SimLog::Line("listen update %s tcp+udp", AddrText(bound).c_str());
    SimLog::Line("ready accounts=%zu server-address=%s switches=%s", accounts.Count(), serverAddress.c_str(),
                 opt.switches.Describe().c_str());

    // The one-second poll timeout makes the loop run Reap at least once a second, even with no
    // traffic.
    while (g_signal == 0)
    {
        // The web socket is last, so passing a count of 3 leaves it out when there is no web
        // service.
        pollfd fds[4] = {{g_signalPipe[0], POLLIN, 0}, {tcpFd, POLLIN, 0}, {udpFd, POLLIN, 0}, {webFd, POLLIN, 0}};
        int r = poll(fds, webFd >= 0 ? 4 : 3, 1000);
        // An EINTR from a signal is not an error. With r < 0 the handlers below are skipped, and
        // the loop condition then sees g_signal.
        if (r < 0 && errno != EINTR)
        {
            SimLog::Line("poll failed: %s", strerror(errno));
            break;
        }
        // Keepalive datagrams are answered on the main thread. Only the connections get threads of
        // their own.
        if (r > 0 && (fds[2].revents & POLLIN))
        {
            unsigned char datagram[512];
            sockaddr_in from{};
            in_addr local{};
            long n = RecvDatagram(udpFd, datagram, sizeof(datagram), &from, &local);
            if (n >= 0)
                update.HandleDatagram(udpFd, datagram, size_t(n), from, local);
        }
        // Index 1 is the login listener and 3 the web listener. The bound check skips 3 when only
        // three entries were polled.
        for (int i : {1, 3})
        {
            if (r <= 0 || i >= (webFd >= 0 ? 4 : 3) || !(fds[i].revents & POLLIN))
                continue;
            sockaddr_in peer{};
            socklen_t peerLen = sizeof(peer);
            // A failed accept, for example because the peer has already gone, is skipped. The loop
            // carries on.
            int fd = accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            if (i == 1)
                pool.Start(fd, "login " + AddrText(peer), [&update, fd, peer]() { update.ServeLogin(fd, peer); });
            else
                pool.Start(fd, "web " + AddrText(peer), [&web, fd, peer]() { web.ServeConnection(fd, peer); });
        }
        pool.Reap();
    }

    // "error" covers a loop that ended because poll failed.
    SimLog::Line("stopping on %s", g_signal == SIGINT ? "SIGINT" : g_signal == SIGTERM ? "SIGTERM" : "error");
    // The listeners are closed before StopAll, so no new connections arrive while the threads are
    // stopped.
    close(tcpFd);
    close(udpFd);
    if (webFd >= 0)
        close(webFd);
    pool.StopAll();
    SimLog::Line("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options opt;
    bool help = false;
    if (!ParseOptions(argc, argv, &opt, &help))
    {
        fprintf(stderr, "Try qmsim --help\n");
        return 1;
    }
    if (help)
    {
        fputs(kUsage, stdout);
        return 0;
    }
    // The log file is opened before Run, so StartupError can also write to it.
    if (!opt.log.empty() && !SimLog::OpenFile(opt.log))
    {
        fprintf(stderr, "qmsim: cannot open log file %s: %s\n", opt.log.c_str(), strerror(errno));
        return 1;
    }

    // Non-blocking, so the signal handler's write can never block.
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        fprintf(stderr, "qmsim: pipe: %s\n", strerror(errno));
        return 1;
    }
    // sa is zero-initialised, so sa_flags is 0 and no signal is blocked during the handler.
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // Ignoring SIGPIPE makes a write to a closed socket fail with EPIPE instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    int status = Run(opt);
    SimLog::Close();
    return status;
}
