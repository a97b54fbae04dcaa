// main.cpp: the program entry. Turns a command line into a running client: banner, options,
// configuration, daemon mode and the account switch, the first-run dialogue, the log, the status
// server and its two threads, and finally the main update loop. Runs on the main thread only.
#include <fcntl.h>
#include <getopt.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>

#include <cstdint>

#include "QMGlobal.h"
#include "httpd/httpd.h"
#include "httpd/httpfile.h"
#include "clock.h"
#include "log.h"
#include "profile.h"
#include "qmconst.h"
#include "qmlinux.h"
#include "strutil.h"

static void printVersion()
{
    printf("Quillmoor Linux-core 1.1, by the Quillmoor team, " QM_WEB_ADDRESS "\n");
}

static void printHelp()
{
    printf("Quillmoor Linux-core Help\n"
           "\t--interact\n"
           "\t -i, run as interactive mode\n"
           "\t     program will request for necessary parameters.\n"
           "\t     this mode will automatically enabled at first running,\n"
           "\t     or your configuration file has been lost.\n"
           "\t--daemon\n"
           "\t -d, run as a daemon\n"
           "\t     program will quit after put itself to background,\n"
           "\t     and continue running even you logout,\n"
           "\t     you can use kill -9 <PID> to terminate.\n"
           "\t--config\n"
           "\t  specify a configuration file.\n"
           "\t     the default configuration file is /etc/qmlinux.conf\n"
           "\t     you can specify another one in purpose of running multiple clients.\n"
           "\t--help\n"
           "\t -h, print this screen.\n"
           "For more details, please visit " QM_WEB_ADDRESS "\n");
}

// Parses the options into qmglobal and szConfigFile. False when the help text is to be shown
// and the process to end: --help, an unknown option, a missing or over-long argument.
static bool initArgs(int argc, char** argv)
{
    static const struct option options[] = {
        {"help", no_argument, nullptr, 'h'},
        {"interact", no_argument, nullptr, 'i'},
        {"daemon", no_argument, nullptr, 'd'},
        {"config", required_argument, nullptr, 'c'},
        {nullptr, 0, nullptr, 0},
    };
    int opt;
    while ((opt = getopt_long(argc, argv, "hidc:", options, nullptr)) != -1)
    {
        switch (opt)
        {
        case 'i':
            qmglobal->bInteractiveStartup = true;
            break;
        case 'd':
            qmglobal->bRunasDaemon = true;
            break;
        case 'c':
            // A cut path would read one file and rewrite another: refuse it instead.
            if (strlen(optarg) >= sizeof(szConfigFile))
            {
                fprintf(stderr, "%s: configuration file path longer than %d characters\n", argv[0],
                        int(sizeof(szConfigFile) - 1));
                return false;
            }
            qm_copy(szConfigFile, optarg);
            printf("Using config file: %s\n", szConfigFile);
            break;
        default:   // 'h', and '?' after getopt's own diagnostic
            return false;
        }
    }
    return true;
}

static void qmload()
{
    parseProfile(szConfigFile, parseConfig);
}

// Switches to the named account, supplementary groups first, then the group, then the user.
static bool run_as_user(const char* username)
{
    struct passwd* pw = getpwnam(username);
    if (pw == nullptr)
        return false;
    // Only root has groups to drop; for anyone else initgroups could only fail.
    if (geteuid() == 0 && initgroups(pw->pw_name, pw->pw_gid) != 0)
        return false;
    if (setgid(pw->pw_gid) != 0)
        return false;
    return setuid(pw->pw_uid) == 0;
}

// Returns 0 in the daemon, -1 when setsid fails; the processes left behind end here.
static int daemon_init()
{
    // Whatever stdio holds now must not be written again by every process of the fork.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid > 0)
    {
        printf("\nqmlinux started as daemon!\n");
        exit(0);
    }
    if (setsid() < 0)
        return -1;

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, nullptr);

    // The second fork leaves a process that is no session leader and can never regain a terminal.
    if (fork() != 0)
        _exit(0);

    if (chdir("/") != 0)
    {
    }
    umask(0);
    long maxfd = sysconf(_SC_OPEN_MAX);
    if (maxfd < 0)
        maxfd = 1024;
    if (close_range(0, unsigned(maxfd - 1), 0) != 0)
        for (long fd = 0; fd < maxfd; ++fd)
            close(int(fd));
    int fd = open("/dev/null", O_RDWR);
    if (fd == 0)
    {
        dup2(0, 1);
        dup2(0, 2);
    }
    return 0;
}

// Listening socket of the status server, then its file service.
static bool startStatusServer()
{
    if (!Httpd::init())
    {
        if (Log::logLevel > 0)
            Log::print("Httpd::init failed\n");
        Httpd::destroy();
        return false;
    }
    if (!HttpFile::init())
    {
        if (Log::logLevel > 0)
            Log::print("HttpFile::init failed\n");
        return false;
    }
    if (Log::logLevel > 0)
        Log::print("Mini-httpd started.\n");
    return true;
}

// The server thread, then the file worker (index 0); a thread that cannot be created is skipped.
static void startServerThreads()
{
    // Both run for the life of the process; nothing joins them.
    pthread_t server, worker;
    pthread_create(&server, nullptr, dbHandleHttpRequestThread, nullptr);
    pthread_create(&worker, nullptr, httpFileThread, reinterpret_cast<void*>(intptr_t(0)));
}

static bool qminit()
{
    Log::open(qmglobal->logFile, qmglobal->logLevel);
    printf("Log %s opened.\n", qmglobal->logFile);
    fflush(stdout);
    if (!qmglobal->bStartMiniHttp)
        return true;
    return startStatusServer();
}

int main(int argc, char** argv)
{
    printVersion();
    qmglobal = new QMGlobal();

    if (!initArgs(argc, argv))
    {
        printHelp();
        return 0;
    }
    qmload();

    if (qmglobal->szUserID[0] == '\0')
    {
        if (qmglobal->bRunasDaemon)
        {
            qmglobal->bRunasDaemon = false;
            printf("No user configuration found, Daemon un-available!\n");
        }
        qmglobal->bInteractiveStartup = true;
        printf("No user configuration found, entering interactive mode automatically!\n");
    }

    if (qmglobal->bRunasDaemon)
    {
        if (qmglobal->bInteractiveStartup)
        {
            printf("\n\ninteract and daemon options cannot be used together!\n");
            return 1;
        }
        if (qmglobal->runas[0] != '\0')
        {
            bool wasRoot = geteuid() == 0;
            if (run_as_user(qmglobal->runas))
                printf("Qmlinux now run as user %s!\n", qmglobal->runas);
            else
            {
                printf("Run as user %s failed!\n", qmglobal->runas);
                // Never go on as root when the account that was asked for could not be taken.
                if (wasRoot)
                    return 1;
            }
        }
        if (daemon_init() < 0)
        {
            fprintf(stderr, "daemon_init error.\n");
            return 1;
        }
    }

    if (qmglobal->bInteractiveStartup && !interactStart())
        return 1;

    if (qminit())
    {
        if (qmglobal->bStartMiniHttp)
            startServerThreads();
        if (Log::logLevel > 0)
            Log::print("qmlinux started with %s/******.\n", qmglobal->szUserID);
        if (!qmglobal->bRunasDaemon)
            Log::openstderr();
        qmloop();
    }

    if (!qmglobal->bRunasDaemon)
        Log::openstderr();
    if (Log::logLevel > 0)
    {
        Log::print("qmStart failed!\n");
        Log::print("\tPlease check if your port 6160/TCP for MiniHttp is open!\n");
        Log::print("\tor you can choose not to start it by editing config file.\n");
        Log::print("qmlinux start with %s/****** failed.\n", qmglobal->szUserID);
    }
    return 0;
}
