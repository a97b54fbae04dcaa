/*
 * Tests the logger's line format, file opening, fall-back to standard error and thread safety. A
 * FakeClock installed through ScopedClock fixes each line's stamp, and SetUp forces TZ to UTC so
 * the stamps read the same on any machine. Log keeps its stream and level in statics, so TearDown
 * closes the log and clears logFile for the next test. StderrCapture redirects descriptor 2 into a
 * file so lines that fall back to standard error can be read back.
 */
#include "log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "support/testutil.h"

namespace
{
// "dddd/dd/dd dd:dd:dd.ddd| " followed by rest.
bool StampedLine(const std::string& line, const std::string& rest)
{
    const std::string shape = "0000/00/00 00:00:00.000| ";
    // Length and tail are checked first, so the shape loop never indexes past the end of line.
    if (line.size() != shape.size() + rest.size() || line.compare(shape.size(), rest.size(), rest) != 0)
        return false;
    // A '0' in the shape accepts any digit; every other character must match exactly.
    for (size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '0' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
            return false;
    return true;
}

// A whole second in milliseconds since the epoch; each case adds only the millisecond part.
const int64_t k2008March5 = 1204725789000LL;   // 2008/03/05 14:03:09.000 UTC

// Standard error into a file for the life of the scope.
class StderrCapture
{
public:
    explicit StderrCapture(const std::string& path) : m_path(path)
    {
        // Pending output is flushed first, so it reaches the old target and not the capture file.
        fflush(stderr);
        // The original descriptor 2 is kept in m_saved; the new descriptor is closed once it has
        // been duplicated onto 2.
        m_saved = dup(2);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { Restore(); }
    std::string Text()
    {
        fflush(stderr);
        return ReadFileText(m_path);
    }
    void Restore()
    {
        // After the first call m_saved is -1, so the destructor does nothing after an explicit
        // Restore.
        if (m_saved < 0)
            return;
        fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
    }

private:
    std::string m_path;
    int m_saved = -1;
};

class LogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        Log::closeLog();
        // closeLog leaves stderr in place, so logFile is reset by hand to give the next test the
        // never-opened state.
        Log::logFile = nullptr;
    }
    TempDir m_dir;
};
}

TEST_F(LogTest, LineFormatPinsMilliseconds)
{
    // 7 and 9 check padding to three digits, 10 a two-digit value, and 1000 the carry into the
    // next second.
    const struct
    {
        int millis;
        const char* stamp;
    } cases[] = {
        {0, "2008/03/05 14:03:09.000"},
        {7, "2008/03/05 14:03:09.007"},
        {9, "2008/03/05 14:03:09.009"},
        {10, "2008/03/05 14:03:09.010"},
        {999, "2008/03/05 14:03:09.999"},
        {1000, "2008/03/05 14:03:10.000"},
    };
    for (const auto& c : cases)
    {
        FakeClock clock(k2008March5 + c.millis);
        ScopedClock scoped(&clock);
        std::string path = m_dir.File("log" + std::to_string(c.millis));
        Log::open(path.c_str(), 1);
        Log::print("Mini-httpd started.\n");
        Log::print("%s connection lost %d\n", "1.2.3.4", 5);
        EXPECT_EQ(ReadFileText(path), std::string(c.stamp) + "| Mini-httpd started.\n" + c.stamp +
                                          "| 1.2.3.4 connection lost 5\n");
        char buf[32];
        // logTime fills buf and returns it: the stamp alone, without the "| " separator.
        EXPECT_STREQ(logTime(buf, sizeof(buf)), c.stamp);
    }
}

TEST_F(LogTest, OpenAppendsAndCreatesOwnerWritable)
{
    FakeClock clock(k2008March5);
    ScopedClock scoped(&clock);
    std::string path = m_dir.Write("qm.log", "earlier line\n", 0600);
    Log::open(path.c_str(), 1);
    Log::print("later\n");
    EXPECT_EQ(ReadFileText(path), "earlier line\n2008/03/05 14:03:09.000| later\n");

    // With a zero mask the new file's mode comes only from what the logger passes to open, so 0644
    // is exactly what it requests.
    mode_t old = umask(0);   // the daemon's mask
    std::string fresh = m_dir.File("fresh.log");
    Log::open(fresh.c_str(), 1);
    umask(old);
    EXPECT_EQ(FileMode(fresh), 0644);
}

TEST_F(LogTest, FallsBackToStandardError)
{
    FakeClock clock(k2008March5 + 42);
    ScopedClock scoped(&clock);
    std::string bad = m_dir.File("no/such/dir/qm.log");
    const struct
    {
        const char* file;
        int level;
        std::string expect;
    } cases[] = {
        {bad.c_str(), 1, "2008/03/05 14:03:09.042| Error open log file: " + bad + "\n"},
        {bad.c_str(), 0, ""},
        {"", 1, ""},
        {nullptr, 2, ""},
    };
    int n = 0;
    for (const auto& c : cases)
    {
        StderrCapture err(m_dir.File("stderr" + std::to_string(n++)));
        Log::open(c.file, c.level);
        EXPECT_EQ(err.Text(), c.expect) << (c.file ? c.file : "(null)") << " level " << c.level;
        EXPECT_EQ(Log::logFile, stderr);
        EXPECT_EQ(Log::logLevel, c.level);
    }
}

TEST_F(LogTest, OpenstderrSwitchesOnlyFromAFile)
{
    FakeClock clock(k2008March5);
    ScopedClock scoped(&clock);
    std::string path = m_dir.File("qm.log");
    StderrCapture err(m_dir.File("stderr"));

    Log::openstderr();   // never opened: nothing happens
    EXPECT_EQ(Log::logFile, nullptr);

    Log::open(path.c_str(), 1);
    Log::print("to file\n");
    Log::openstderr();
    EXPECT_EQ(Log::logFile, stderr);
    Log::openstderr();   // twice: still standard error
    Log::print("to stderr\n");
    Log::closeLog();     // standard error is never closed
    EXPECT_EQ(Log::logFile, stderr);
    Log::print("still stderr\n");

    EXPECT_EQ(ReadFileText(path), "2008/03/05 14:03:09.000| to file\n");
    EXPECT_EQ(err.Text(), "2008/03/05 14:03:09.000| to stderr\n2008/03/05 14:03:09.000| still stderr\n");
}

TEST_F(LogTest, MessageWithoutLineEndSharesTheLine)
{
    FakeClock clock(k2008March5 + 5);
    ScopedClock scoped(&clock);
    std::string path = m_dir.File("qm.log");
    Log::open(path.c_str(), 1);
    Log::print("SEND AUTH DATA...");
    // Advance moves the fake clock 3 ms on, so the second stamp reads .008 and follows the first
    // message on the same line.
    clock.Advance(3);
    Log::print("OK\n");
    EXPECT_EQ(ReadFileText(path), "2008/03/05 14:03:09.005| SEND AUTH DATA...2008/03/05 14:03:09.008| OK\n");
}

TEST_F(LogTest, LongFormatIsCutAt4095Bytes)
{
    FakeClock clock(k2008March5);
    ScopedClock scoped(&clock);
    std::string path = m_dir.File("qm.log");
    Log::open(path.c_str(), 1);
    std::string fmt(5000, 'a');
    Log::print(fmt.c_str(), 1);
    // 5000 format bytes plus the 25-byte stamp come out as exactly 4095 bytes.
    EXPECT_EQ(ReadFileText(path).size(), 4095u);

    // A cut that falls inside a conversion drops the conversion's stub.
    std::string prefix = "2008/03/05 14:03:09.000| ";
    // 4069 b's follow the 25-byte stamp, so the line reaches 4094 bytes and the 7 from %ld would
    // be byte 4095; the expected text ends after the b's, one byte short of the cap.
    std::string cutFmt = std::string(4095 - prefix.size() - 1, 'b') + "%ld and more";
    std::string cut = m_dir.File("cut.log");
    Log::open(cut.c_str(), 1);
    Log::print(cutFmt.c_str(), 7L);
    EXPECT_EQ(ReadFileText(cut), prefix + std::string(4095 - prefix.size() - 1, 'b'));
}

// Three writers and a stream switch in the middle: every line stays whole with its own stamp.
TEST_F(LogTest, ConcurrentLinesStayWhole)
{
    std::string path = m_dir.File("qm.log");
    StderrCapture err(m_dir.File("stderr"));
    Log::open(path.c_str(), 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([t]() {
            for (int i = 0; i < 300; ++i)
                Log::print("thread %d line %d of a message long enough to matter\n", t, i);
        });
    // The short pause lets some lines reach the file before the switch, so the file and stderr
    // each get part of the output.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Log::openstderr();
    for (auto& th : threads)
        th.join();

    // File lines come before stderr lines, so each thread's line numbers must keep rising across
    // the two parts.
    std::string all = ReadFileText(path) + err.Text();
    std::istringstream in(all);
    std::string l;
    int count[3] = {0, 0, 0};
    while (std::getline(in, l))
    {
        // Byte 32 holds the thread digit: a 25-byte stamp, then "thread " of 7.
        int t = l.size() > 32 ? l[32] - '0' : -1;
        ASSERT_TRUE(t >= 0 && t < 3) << l;
        std::string rest = "thread " + std::to_string(t) + " line " + std::to_string(count[t]++) +
                           " of a message long enough to matter";
        EXPECT_TRUE(StampedLine(l, rest)) << l;
    }
    // 3 threads of 300 lines each: no line is lost across the switch.
    EXPECT_EQ(count[0] + count[1] + count[2], 900);
}
