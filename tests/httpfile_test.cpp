/*
 * Tests the web server's file cache and its file worker thread. FileCache::ReadFile is checked for
 * reuse of one entry per path, a re-read when the modification second changes, and refusal of
 * empty files, directories, missing paths and short reads. The fixture builds a web root in a
 * temporary directory, points qmglobal->httproot at it, opens a log and calls HttpFile::init.
 * Requests are queued with putread, and one worker pass answers them all. Each answer is read back
 * from the session's send list, captured standard output and the log file.
 */
#include "httpd/httpfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "QMGlobal.h"
#include "httpd/httpd.h"
#include "log.h"
#include "strutil.h"
#include "support/testutil.h"

namespace
{
void SetMtime(const std::string& path, time_t when)
{
    // Access and modification times get whole seconds, so each test picks the exact second the
    // cache compares.
    timespec times[2] = {{when, 0}, {when, 0}};
    // ASSERT_EQ in a void helper ends only this helper; the calling test records the failure and
    // goes on.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::string Contents(const FILE_CACHE_ITEM* item)
{
    // The length comes from the cached stat size, not a terminator; the short-read test expects
    // that size to shrink to the bytes actually read.
    return std::string(item->data, size_t(item->statbuf.st_size));
}

std::string FileHeader(size_t length)
{
    // Only Content-length varies between answers, e.g. 19 for the 19-byte index page.
    return "HTTP/1.1 200 OK\nServer: Vesper /1.0 pre3\nCache-Control: no-cache\nPragma: no-cache\n"
           "Keep-Alive: timeout=1, max=5\nContent-length: " +
           std::to_string(length) + "\nContent-Type: text/html\n\n";
}

std::vector<std::string> Queued(Httpd* session)
{
    std::vector<std::string> items;
    // Each entry is a SOCK_SEND whose len bytes are copied out, so the queue compares as strings
    // in send order.
    for (void* p : session->sendlist)
    {
        SOCK_SEND* s = static_cast<SOCK_SEND*>(p);
        items.emplace_back(s->data, size_t(s->len));
    }
    return items;
}
}

TEST(FileCache, ReadsCachesAndRereadsOnANewModificationSecond)
{
    TempDir dir;
    std::string path = dir.Write("page.html", "first version");
    SetMtime(path, 1700000000);
    FILE_CACHE_ITEM* item = FileCache::ReadFile(path.c_str());
    ASSERT_NE(item, nullptr);
    EXPECT_STREQ(item->szFilename, path.c_str());
    EXPECT_EQ(Contents(item), "first version");

    // Changed within the cached second: still served from the cache.
    dir.Write("page.html", "second, longer version");
    SetMtime(path, 1700000000);
    // The same pointer comes back: the entry is reused, not reallocated.
    EXPECT_EQ(FileCache::ReadFile(path.c_str()), item);
    EXPECT_EQ(Contents(item), "first version");

    // A new modification second: re-read in place, new size.
    SetMtime(path, 1700000001);
    EXPECT_EQ(FileCache::ReadFile(path.c_str()), item);
    EXPECT_EQ(Contents(item), "second, longer version");

    // Deleted after caching: no longer served.
    unlink(path.c_str());
    EXPECT_EQ(FileCache::ReadFile(path.c_str()), nullptr);
}

TEST(FileCache, RefusesWhatCannotBeServed)
{
    TempDir dir;
    dir.Write("empty.html", "");
    mkdir(dir.File("sub").c_str(), 0755);
    // A zero-length file, a directory and a nonexistent path each give null; the path goes into
    // the failure message to tell the three apart.
    for (const std::string& path : {dir.File("empty.html"), dir.File("sub"), dir.File("missing.html")})
        EXPECT_EQ(FileCache::ReadFile(path.c_str()), nullptr) << path;
}

TEST(FileCache, AFileShorterThanItsSizeGivesOnlyTheBytesRead)
{
    // sysfs files announce 4096 bytes and yield a few: the same as a file that shrank
    // between its stat and its read.
    const char* path = "/sys/kernel/uevent_seqnum";
    struct stat st;
    if (stat(path, &st) != 0 || st.st_size != 4096)
        GTEST_SKIP() << path << " is not a sysfs file of 4096 announced bytes here";
    FILE_CACHE_ITEM* item = FileCache::ReadFile(path);
    ASSERT_NE(item, nullptr);
    std::string text = Contents(item);
    EXPECT_LT(item->statbuf.st_size, 4096);
    // A fresh read may differ, so only the prefix up to the cached length is compared; the
    // trailing newline shows the value was kept whole.
    EXPECT_EQ(text, ReadFileText(path).substr(0, text.size()));
    EXPECT_EQ(text.back(), '\n');
}

class FileWorkerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qmglobal = new QMGlobal();
        m_root = m_dir.File("root");
        mkdir(m_root.c_str(), 0755);
        m_dir.Write("root/index.html", "<html>status</html>");
        m_dir.Write("root/style.css", "body{}");
        m_dir.Write("rootsecret.txt", "beside the web root");   // what a glued path would reach
        // httproot has no trailing slash, so appending "secret.txt" to it as is would name
        // rootsecret.txt; the first worker test expects a not-found page instead.
        qm_copy(qmglobal->httproot, m_root.c_str());
        Log::open(m_dir.File("log").c_str(), 3);
        ASSERT_TRUE(HttpFile::init());
    }
    void TearDown() override
    {
        Log::closeLog();
        delete qmglobal;
        qmglobal = nullptr;
    }
    // Everything queued so far is answered in one wake-up; then the worker ends.
    void RunWorkerOnce()
    {
        // The stop is requested before the thread starts, so the worker answers what is already
        // queued and then ends instead of waiting; joining makes all output complete before the
        // test reads it.
        HttpFile::requestStop();
        pthread_t worker;
        pthread_create(&worker, nullptr, httpFileThread, nullptr);
        pthread_join(worker, nullptr);
    }

    TempDir m_dir;
    std::string m_root;
};

TEST_F(FileWorkerTest, AnswersInOrderWithFilesAndNotFoundPages)
{
    Httpd* session = new Httpd();
    // Two real files, a missing name holding every HTML-special character, a path without a
    // leading slash, an empty path and the root directory.
    const char* requests[] = {"/index.html", "/style.css", "/missing<&>\"'.html", "secret.txt", "", "/"};
    for (const char* r : requests)
        HttpFile::putread(session, r);
    testing::internal::CaptureStdout();
    RunWorkerOnce();
    std::string out = testing::internal::GetCapturedStdout();

    // The not-found body has no closing markup; for the empty path it is 20 bytes, and that length
    // goes into its header.
    auto notFound = [](const std::string& shown) { return "<h1>File " + shown + " NOT FOUND!"; };
    std::vector<std::string> expected = {
        FileHeader(19), "<html>status</html>",
        FileHeader(6), "body{}",
        FileHeader(notFound("/missing&lt;&amp;&gt;&quot;&#39;.html").size()), notFound("/missing&lt;&amp;&gt;&quot;&#39;.html"),
        FileHeader(notFound("secret.txt").size()), notFound("secret.txt"),   // never glued to the root
        FileHeader(notFound("").size()), notFound(""),
        FileHeader(notFound("/").size()), notFound("/"),                     // the root directory itself
    };
    // Header and body are separate entries: twelve for six requests, in request order.
    EXPECT_EQ(Queued(session), expected);
    EXPECT_EQ(out, "processing file /index.html...\nprocessing file /style.css...\n"
                   "processing file /missing<&>\"'.html...\nprocessing file secret.txt...\n"
                   "processing file ...\nprocessing file /...\n");
    std::string log = ReadFileText(m_dir.File("log"));
    EXPECT_NE(log.find("| sent file:/index.html, size:19.\n"), std::string::npos);
    EXPECT_NE(log.find("| sent file:/style.css, size:6.\n"), std::string::npos);
    // Only files actually sent are logged; a not-found answer leaves nothing in the log.
    EXPECT_EQ(log.find("missing"), std::string::npos);
    session->onClose();
}

TEST_F(FileWorkerTest, ControlBytesInAPathAreEscapedOnStdoutAndInTheLog)
{
    m_dir.Write("root/a\x1b[2Jb", "x");
    Httpd* session = new Httpd();
    HttpFile::putread(session, "/a\x1b[2Jb");
    // CR LF followed by text shaped like a stamped log line; no such file exists, so it gets a
    // not-found page.
    HttpFile::putread(session, "/n\r\n2024/01/01 00:00:00.000| forged");
    testing::internal::CaptureStdout();
    RunWorkerOnce();
    std::string out = testing::internal::GetCapturedStdout();
    // Control bytes become \x and two lowercase hex digits, e.g. ESC as \x1b and CR LF as
    // \x0d\x0a, so each request stays on one output line.
    EXPECT_EQ(out, "processing file /a\\x1b[2Jb...\n"
                   "processing file /n\\x0d\\x0a2024/01/01 00:00:00.000| forged...\n");
    EXPECT_NE(ReadFileText(m_dir.File("log")).find("| sent file:/a\\x1b[2Jb, size:1.\n"), std::string::npos);
    // The page itself gets the path as it came, HTML-escaped only.
    EXPECT_EQ(Queued(session).back(), "<h1>File /n\r\n2024/01/01 00:00:00.000| forged NOT FOUND!");
    session->onClose();
}

TEST_F(FileWorkerTest, AnAnswerForAClosedSessionIsDropped)
{
    Httpd* session = new Httpd();
    HttpFile::putread(session, "/index.html");
    session->onClose();   // the browser went away; the request still holds the session
    testing::internal::CaptureStdout();
    RunWorkerOnce();      // answers into the closed session, then frees it (ASan checks both)
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "processing file /index.html...\n");
}
