// The first-run dialogue: request_input on a pipe in-process, and the whole dialogue of the real
// binary on a pseudo-terminal.
#include "qmlinux.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "support/process.h"
#include "support/testutil.h"

namespace
{
// Standard input from a pipe that holds data and then ends.
class StdinFeed
{
public:
    // The data is written in full before stdin is swapped, because nothing reads the pipe until
    // then. Closing the write end makes a reader see end of input right after the data.
    explicit StdinFeed(const std::string& data)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        if (write(fds[1], data.data(), data.size()) != ssize_t(data.size()))
            ADD_FAILURE() << "pipe too small";
        close(fds[1]);
        // The original standard input is kept so the destructor can put it back.
        m_saved = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
    }
    ~StdinFeed()
    {
        dup2(m_saved, 0);
        close(m_saved);
    }
    StdinFeed(const StdinFeed&) = delete;
    StdinFeed& operator=(const StdinFeed&) = delete;

private:
    int m_saved = -1;
};

int Count(const std::string& text, const std::string& needle)
{
    int n = 0;
    // Each search restarts one byte after the last hit, so overlapping matches count: "aa" occurs
    // 3 times in "aaaa".
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

// Polls the child's terminal output until the needle has appeared n times, returning false once
// the timeout passes. It uses the real clock, since a child process produces output in real time.
bool WaitCount(ChildProcess& p, const std::string& needle, int n, int timeoutMs = 10000)
{
    int64_t deadline = RealClock().NowMillis() + timeoutMs;
    while (Count(p.PtyOutput(20), needle) < n)
        if (RealClock().NowMillis() > deadline)
            return false;
    return true;
}

// Waits until the terminal's echo state equals off. Tests call it before typing a password, so
// nothing is typed while echo is still on, and after input ends, to see echo restored.
bool WaitEcho(ChildProcess& p, bool off, int timeoutMs = 10000)
{
    int64_t deadline = RealClock().NowMillis() + timeoutMs;
    while (p.PtyEchoOff() != off)
    {
        if (RealClock().NowMillis() > deadline)
            return false;
        p.PtyOutput(10);
    }
    return true;
}

// A configuration without an account, so the dialogue starts by itself; the log stays in dir.
std::string NoAccountConfig(const TempDir& dir, const std::string& settings = "")
{
    // With no szUserID the binary enters the dialogue by itself. Extra settings go inside
    // [settings], bStartMiniHttp = 0 is added, and the log file is placed inside dir.
    return dir.Write("qm.conf", "[settings]\n" + settings + "bStartMiniHttp = 0\n\n[log]\nfile = " +
                                    dir.File("qm.log") + "\n");
}

// These are prompt prefixes only: the default in parentheses and "): " follow them, and the save
// prompt adds the configuration path.
const char kServicePrompt[] = "Please input service address(press ENTER use ";
const char kServerPrompt[] = "Please input server address(press ENTER use ";
const char kNote[] = "\r\nNote: Server address will automatically be retrieved by webservice!\r\n"
                     "      this is just a backup address while you cannot connect webservice.\r\n";
const char kUserPrompt[] = "Please input username(press ENTER use ";
const char kPasswordPrompt[] = "Please input password: ";
const char kSavePrompt[] = "Save to configuration file (";
const char kEnded[] = "End of input, interactive startup aborted!";
}

TEST(RequestInput, EntriesFromStandardInput)
{
    // 40 characters against a limit of 32 show how an overlong entry is split across calls.
    std::string forty(40, 'u');
    StdinFeed feed("abc\n" + forty + "\n" + "a b\r\n" + "\n" + "x;y,z\n" + "tail");
    char buf[512];

    ASSERT_TRUE(request_input(buf, "\n", 32, true));
    EXPECT_STREQ(buf, "abc");
    // 33 characters, then the rest of the line answers the next entry.
    ASSERT_TRUE(request_input(buf, "\n", 32, true));
    EXPECT_EQ(std::string(buf), forty.substr(0, 33));
    ASSERT_TRUE(request_input(buf, "\n", 32, false));   // hidden; standard input is no terminal
    EXPECT_EQ(std::string(buf), forty.substr(33));
    ASSERT_TRUE(request_input(buf, "\n", 32, true));
    EXPECT_STREQ(buf, "a b\r");   // taken as typed
    ASSERT_TRUE(request_input(buf, "\n", 32, true));
    EXPECT_STREQ(buf, "");

    // No end key: nothing read, the buffer untouched.
    EXPECT_FALSE(request_input(buf, "", 32, true));
    EXPECT_FALSE(request_input(buf, nullptr, 32, true));
    // buf still holds the empty entry read before the two refused calls.
    EXPECT_STREQ(buf, "");
    // Both ';' and ',' end an entry, so "x;y,z" yields x and y, and z is then ended by the line
    // feed.
    ASSERT_TRUE(request_input(buf, ";,", 32, true));
    EXPECT_STREQ(buf, "x");
    ASSERT_TRUE(request_input(buf, ";,", 32, true));
    EXPECT_STREQ(buf, "y");
    ASSERT_TRUE(request_input(buf, "\n", 32, true));
    EXPECT_STREQ(buf, "z");

    // Input that ends inside an entry: false, and the end is never stored.
    EXPECT_FALSE(request_input(buf, "\n", 32, true));
    EXPECT_STREQ(buf, "tail");
    // A call at end of input with nothing left returns false and leaves an empty string.
    EXPECT_FALSE(request_input(buf, "\n", 32, true));
    EXPECT_STREQ(buf, "");
}

TEST(InteractStart, EndOfInputWithoutTerminalEndsWithStatusOne)
{
    const struct
    {
        std::string input;
        int servicePrompts;
    } cases[] = {{"", 1}, {"nodot\n", 2}, {"\n\nbob\n", 1}};
    // Input comes from a pipe, not a terminal. "" ends at the first prompt. "nodot" is refused and
    // asked again, so the service prompt shows twice. "\n\nbob\n" takes both defaults and a user
    // name, then ends at the password.
    for (const auto& c : cases)
    {
        TempDir dir;
        std::string cfg = NoAccountConfig(dir);
        RunResult r = RunCapture({BuildBinary("qmlinux"), "-c", cfg}, c.input);
        EXPECT_EQ(r.status, 1) << c.input;
        EXPECT_EQ(Count(r.out, kServicePrompt), c.servicePrompts) << r.out;
        // The end message stands on its own line, and no "Log " line appears, so the run stops
        // before the log is opened.
        EXPECT_NE(r.out.find(std::string("\n") + kEnded + "\n"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Log "), std::string::npos);
    }
}

TEST(InteractStart, KeepsDefaultsAsksAgainAndHidesPassword)
{
    TempDir dir;
    std::string cfg = NoAccountConfig(dir, "szHost = upd.example.net\n");
    std::string original = ReadFileText(cfg);
    ChildProcess p;
    // The last argument runs the child on a pseudo-terminal, so prompts and echo behave as on a
    // console.
    ASSERT_TRUE(p.Start({BuildBinary("qmlinux"), "-c", cfg}, "", "", true));

    // The service default appears in parentheses; after "nodot" is refused, an empty line below
    // accepts that default.
    ASSERT_TRUE(p.WaitPty(std::string(kServicePrompt) + "service.quillmoor.example): ", 10000)) << p.PtyOutput();
    EXPECT_NE(p.PtyOutput().find("No user configuration found, entering interactive mode automatically!\r\n"
                                 "\r\nQuillmoor Linux-core Interactive startup.\r\n" +
                                 std::string(kServicePrompt)),
              std::string::npos);
    p.Type("nodot\n");
    ASSERT_TRUE(WaitCount(p, kServicePrompt, 2));
    p.Type("\n");

    // The note is printed before every server prompt, and szHost from the configuration is offered
    // as the server default; "bare" is then refused like "nodot".
    ASSERT_TRUE(p.WaitPty(std::string(kNote) + kServerPrompt + "upd.example.net): ", 10000)) << p.PtyOutput();
    p.Type("bare\n");
    ASSERT_TRUE(WaitCount(p, kServerPrompt, 2));
    EXPECT_EQ(Count(p.PtyOutput(), kNote), 2);
    p.Type("\n");

    // No account is configured, so the user prompt offers an empty default.
    ASSERT_TRUE(p.WaitPty(std::string(kUserPrompt) + "): ", 10000)) << p.PtyOutput();
    p.Type("alice\n");

    ASSERT_TRUE(p.WaitPty(kPasswordPrompt, 10000));
    // Echo must be off before the password is typed, otherwise it would appear in the output
    // checked below.
    ASSERT_TRUE(WaitEcho(p, true));
    p.Type("\n");   // an empty password is asked for again
    ASSERT_TRUE(WaitCount(p, kPasswordPrompt, 2));
    ASSERT_TRUE(WaitEcho(p, true));
    p.Type("s3cret\n");

    ASSERT_TRUE(p.WaitPty(std::string(kSavePrompt) + cfg + ")?(yes/no): ", 10000)) << p.PtyOutput();
    EXPECT_FALSE(p.PtyEchoOff());
    EXPECT_EQ(p.PtyOutput().find("s3cret"), std::string::npos);
    // With echo off, the program prints the line end after the password itself, so CR LF joins the
    // password prompt directly to the save prompt.
    EXPECT_NE(p.PtyOutput().find(std::string(kPasswordPrompt) + "\r\n" + kSavePrompt), std::string::npos);
    p.Type("Yes\n");   // only the first letter in capitals: not saved

    ASSERT_TRUE(p.WaitPty("Log " + dir.File("qm.log") + " opened.", 10000)) << p.PtyOutput();
    // The log shows the user name with the password masked. The configuration file stays
    // unchanged, and the process keeps running after the dialogue.
    EXPECT_TRUE(WaitForFileText(dir.File("qm.log"), "qmlinux started with alice/******.\n", 10000));
    EXPECT_EQ(ReadFileText(cfg), original);
    EXPECT_TRUE(p.Running());
}

TEST(InteractStart, LongEntrySpillsIntoPasswordAndYesSaves)
{
    TempDir dir;
    std::string cfg = NoAccountConfig(dir);
    ChildProcess p;
    ASSERT_TRUE(p.Start({BuildBinary("qmlinux"), "-c", cfg}, "", "", true));
    ASSERT_TRUE(p.WaitPty(kServicePrompt, 10000));
    p.Type("\n");
    ASSERT_TRUE(p.WaitPty(kServerPrompt, 10000));
    p.Type("\n");
    ASSERT_TRUE(p.WaitPty(kUserPrompt, 10000));
    std::string typed = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";   // 40 characters
    // As in EntriesFromStandardInput, the user name keeps the first 33 characters.
    p.Type(typed + "\n");

    // The last 7 characters and the line feed answer the password prompt at once.
    ASSERT_TRUE(p.WaitPty(kSavePrompt, 10000)) << p.PtyOutput();
    EXPECT_EQ(Count(p.PtyOutput(), kPasswordPrompt), 1);
    // Echo is on again once the password entry has ended.
    ASSERT_TRUE(WaitEcho(p, false));
    p.Type("\n");   // an empty answer asks again
    ASSERT_TRUE(WaitCount(p, kSavePrompt, 2));
    // All capitals are accepted, unlike "Yes" in the previous test.
    p.Type("YES\n");
    ASSERT_TRUE(p.WaitPty("Log " + dir.File("qm.log") + " opened.", 10000)) << p.PtyOutput();

    // The saved file lists every settings field, including defaults never asked for, followed by
    // the [log] section from the loaded configuration.
    EXPECT_EQ(ReadFileText(cfg), "[settings]\n"
                                 "szBindAddress = 0.0.0.0\n"
                                 "szHost = update.quillmoor.example\n"
                                 "szServiceHost = service.quillmoor.example\n"
                                 "szUserID = " + typed.substr(0, 33) + "\n"
                                 "szUserPWD = " + typed.substr(33) + "\n"
                                 "nUserType = 0\n"
                                 "bStartMiniHttp = 0\n"
                                 "httproot = /usr/local/qmlinux/webadmin\n"
                                 "runas = \n"
                                 "szWeblang = en\n"
                                 "\n"
                                 "[log]\n"
                                 "file = " + dir.File("qm.log") + "\n"
                                 "level = 1\n");
    // Owner-only permissions, as the file holds the password.
    EXPECT_EQ(FileMode(cfg), 0600);
}

TEST(InteractStart, FailedSaveAsksAgainAndNoGoesOn)
{
    TempDir dir;
    std::string logDir = dir.File("logs");
    // The log directory is made writable by everyone so that the unprivileged run below can still
    // open its log; the chmod sets the mode whatever the umask removed from mkdir.
    ASSERT_EQ(mkdir(logDir.c_str(), 0777), 0);
    chmod(logDir.c_str(), 0777);
    std::string cfg = dir.Write("qm.conf", "[settings]\nbStartMiniHttp = 0\n[log]\nfile = " + logDir + "/qm.log\n", 0644);
    std::string original = ReadFileText(cfg);
    std::vector<std::string> argv = {BuildBinary("qmlinux"), "-c", cfg};
    // Root ignores file permissions, so as root the binary runs through setpriv under user and
    // group ID 65534 with no extra groups, against a 0644 file owned by root. Otherwise the file
    // itself is made read-only.
    if (geteuid() == 0)   // root may write anything: answer as an ordinary account
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    else
        chmod(cfg.c_str(), 0444);
    // A read-only directory also keeps the save from creating a new file in place of the old one.
    chmod(dir.Path().c_str(), 0555);

    ChildProcess p;
    ASSERT_TRUE(p.Start(argv, "", "", true));
    ASSERT_TRUE(p.WaitPty(kServicePrompt, 10000)) << p.PtyOutput();
    p.Type("\n");
    ASSERT_TRUE(p.WaitPty(kServerPrompt, 10000));
    p.Type("\n");
    ASSERT_TRUE(p.WaitPty(kUserPrompt, 10000));
    p.Type("bob\n");
    ASSERT_TRUE(p.WaitPty(kPasswordPrompt, 10000));
    ASSERT_TRUE(WaitEcho(p, true));
    p.Type("pw\n");
    ASSERT_TRUE(p.WaitPty(kSavePrompt, 10000));
    p.Type("yes\n");
    // The typed "yes" is echoed, then the failure message, then the save prompt again.
    ASSERT_TRUE(p.WaitPty("yes\r\nSave to configuration file failed!\r\n" + std::string(kSavePrompt), 10000))
        << p.PtyOutput();
    p.Type("no\n");
    ASSERT_TRUE(p.WaitPty("Log " + logDir + "/qm.log opened.", 10000)) << p.PtyOutput();
    EXPECT_EQ(ReadFileText(cfg), original);
    // Write permission is given back so the temporary directory can be removed.
    chmod(dir.Path().c_str(), 0700);
}

TEST(InteractStart, EndOfInputOnTerminalEndsWithStatusOne)
{
    // For each stop, every prompt before it is answered and Ctrl-D is sent at the stop itself.
    const char* const stops[] = {kServicePrompt, kUserPrompt, kPasswordPrompt, kSavePrompt};
    for (const char* stop : stops)
    {
        TempDir dir;
        ChildProcess p;
        ASSERT_TRUE(p.Start({BuildBinary("qmlinux"), "-c", NoAccountConfig(dir)}, "", "", true));
        const char* answers[] = {"\n", "\n", "carol\n", "pw\n"};
        const char* prompts[] = {kServicePrompt, kServerPrompt, kUserPrompt, kPasswordPrompt};
        // The loop ends at the stop's index. kSavePrompt is not in prompts, so for it all four
        // prompts are answered.
        for (int i = 0; i < 4 && strcmp(prompts[i], stop) != 0; ++i)
        {
            ASSERT_TRUE(p.WaitPty(prompts[i], 10000)) << p.PtyOutput();
            // Comparing pointers works because prompts holds the very arrays named by the
            // constants.
            if (prompts[i] == kPasswordPrompt)
            {
                ASSERT_TRUE(WaitEcho(p, true));
            }
            p.Type(answers[i]);
        }
        ASSERT_TRUE(p.WaitPty(stop, 10000)) << p.PtyOutput();
        if (stop == kPasswordPrompt)
        {
            ASSERT_TRUE(WaitEcho(p, true));
        }
        p.Type("\x04");   // Ctrl-D on an empty line
        // Every case must end with status 1 and show the stop prompt only once, so end of input is
        // not asked again. Echo must be back on even when input ended during the password.
        EXPECT_EQ(p.Wait(10000), 1) << stop;
        EXPECT_EQ(Count(p.PtyOutput(), stop), 1) << p.PtyOutput();
        EXPECT_NE(p.PtyOutput().find(kEnded), std::string::npos);
        EXPECT_FALSE(p.PtyEchoOff()) << stop;
    }
}

TEST(InteractStart, SignalDuringPasswordRestoresEcho)
{
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : signals)
    {
        TempDir dir;
        ChildProcess p;
        // -i runs the dialogue although the configuration names a user. The three line feeds
        // accept the service, server and user defaults.
        ASSERT_TRUE(p.Start({BuildBinary("qmlinux"), "-i", "-c", NoAccountConfig(dir, "szUserID = dave\n")}, "", "",
                            true));
        ASSERT_TRUE(p.WaitPty(kServicePrompt, 10000));
        p.Type("\n\n\n");
        ASSERT_TRUE(p.WaitPty(kPasswordPrompt, 10000)) << p.PtyOutput();
        ASSERT_TRUE(WaitEcho(p, true));
        p.Type("half");
        // SIGINT comes from the terminal's Ctrl-C; the other two signals are sent to the process
        // directly.
        if (sig == SIGINT)
            p.Type("\x03");   // Ctrl-C from the terminal
        else
            p.Signal(sig);
        // Death by a signal is expected as status 128 plus its number, e.g. 130 for SIGINT (2),
        // and terminal echo must be on again in every case.
        EXPECT_EQ(p.Wait(10000), 128 + sig) << strsignal(sig);
        EXPECT_FALSE(p.PtyEchoOff()) << strsignal(sig);
    }
}
