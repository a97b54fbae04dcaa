/*
 * Checks the client's HTML status report and the text helpers behind it. QMGlobal::HtmlReport
 * builds the report from the global qmglobal as a run of JavaScript Array statements for keys,
 * values, titles and domains, encoded in GBK. The ReportTest fixture gives each test a fresh
 * qmglobal, fixes the time zone to UTC and installs a fake clock at kNow. Body() renders the
 * report into a 4096-byte buffer, and each expected page is written in UTF-8 and converted with
 * Gbk() before the bytes are compared. Other tests cover escaping, cutting the domain list at the
 * buffer's end, the status-code and time converters, and the items that Httpd::Report and
 * ReportError queue.
 */
#include "httpd/report.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "QMGlobal.h"
#include "clock.h"
#include "httpd/httpd.h"
#include "strutil.h"

namespace
{
// The page's texts are written here in UTF-8 and turned into the GBK bytes the client sends.
std::string Gbk(const std::string& utf8)
{
    // GBK needs at most two bytes per character and never more than the character's UTF-8 form, so
    // twice the input size plus slack is enough room for these texts.
    iconv_t cd = iconv_open("GBK", "UTF-8");
    std::string out(utf8.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(utf8.data());
    size_t inLeft = utf8.size();
    char* o = &out[0];
    size_t outLeft = out.size();
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    // A failed conversion is reported but the partial output is still returned, so the comparison
    // that follows also fails and shows what was converted.
    EXPECT_NE(r, size_t(-1)) << utf8;
    // outLeft counts the unused tail, so this trims the string to the bytes iconv wrote.
    out.resize(out.size() - outLeft);
    return out;
}

const long kNow = 1700000300;   // 2023/11/14 22:18:20 UTC

class ReportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Report times are formatted in local time, so fixing UTC before each test makes the
        // expected date strings hold on any machine.
        setenv("TZ", "UTC", 1);
        tzset();
        // HtmlReport reads from the global qmglobal, so each test starts from a newly constructed
        // one, and TearDown deletes it.
        qmglobal = new QMGlobal();
        // Uptime is 300 seconds before kNow, so every expected startup-time cell reads 2023/11/14
        // 22:13:20.
        qmglobal->uptime = 1700000000;
    }
    void TearDown() override
    {
        delete qmglobal;
        qmglobal = nullptr;
    }
    // Gives a logged-in, online state: lasttcptime 125 seconds before kNow gives the "125" cell,
    // tmLastResponse 200 seconds before kNow renders as 22:15:00, user type 1 gives the
    // professional text, and the "." third domain does not appear in the list.
    void LoggedIn()
    {
        qm_copy(qmglobal->szUserID, "alice");
        qm_copy(qmglobal->szHost, "update.quillmoor.example");
        qmglobal->nUserType = 1;
        qmglobal->bTcpUpdateSuccessed = true;
        qmglobal->cLastResult = okKeepAliveRecved;
        qmglobal->lasttcptime = kNow - 125;
        qmglobal->tmLastResponse = 1700000100;
        qmglobal->ip = long(inet_addr("203.0.113.7"));
        qm_copy(qmglobal->szActiveDomains[0], "a.example");
        qm_copy(qmglobal->szActiveDomains[1], "b.example");
        qm_copy(qmglobal->szActiveDomains[2], ".");
    }
    // Filling the buffer with 'X' first means a missing terminator leaves strnlen at 4096 and
    // fails the check, so a valid body is at most 4095 bytes.
    std::string Body()
    {
        char body[4096];
        memset(body, 'X', sizeof(body));
        qmglobal->HtmlReport(body);
        EXPECT_LT(strnlen(body, sizeof(body)), sizeof(body));
        return body;
    }

    // The fake clock starts at kNow in milliseconds; m_scoped is declared after it, so the clock
    // exists before it is installed and outlives its removal.
    FakeClock m_clock{int64_t(kNow) * 1000};
    ScopedClock m_scoped{&m_clock};
};

// Index 0 comes before the values statement and index 1 after it, and the body joins the
// statements with no separator between them.
const char* const kEnglishKeysAndTitles[2] = {
    R"(var arrInfoKey = Array("Passport","Service type","Status","Server address","Startup time","No-reconnect time","Last keepalive","Client IP","Client Version");)",
    R"(var arrTitle = Array('<strong><span class="f14">Quillmoor linux client</span> </strong><span class="style1">Status report</span>','&nbsp;&nbsp;<strong>Runtime information</strong> ','&nbsp;&nbsp;<strong>Active domains</strong>','<a href="#">Register</a>','<a href="#">Call US</a>','<a href="#">QuillMan</a>','<a href="#">Pay</a>','&nbsp;&nbsp;','<a href="/index.html?lang=cn">简体中文</a>');)",
};
const char* const kChineseKeysAndTitles[2] = {
    R"(var arrInfoKey = Array("护照名","服务类型","在线状态","连接服务器","服务启动时间","连接保持时长","最后心跳包","客户端IP","客户端版本号");)",
    R"(var arrTitle = Array('<strong><span class="f14">Quillmoor客户端</span> </strong><span class="style1">状态监视</span>','&nbsp;&nbsp;<strong>运行信息</strong> ','&nbsp;&nbsp;<strong>激活Quillmoor服务的域名列表</strong>','<a href="#">申请域名</a>','<a href="#">电话咨询</a>','<a href="#">Quill客</a>','<a href="#">在线支付</a>','&nbsp;&nbsp;','<a href="/index.html?lang=en">English</a>');)",
};
// The domain statement for LoggedIn's entries; it has no semicolon and ends the body.
const char kTwoDomains[] =
    R"(var arrDomains = Array('<a href="http://a.example">a.example</a>','<a href="http://b.example">b.example</a>'))";
}

// Without any szWeblang set, a fresh qmglobal renders English.
TEST_F(ReportTest, EnglishBodyIsByteForByte)
{
    LoggedIn();
    std::string expected = Gbk(std::string(kEnglishKeysAndTitles[0]) +
        R"(var arrInfoVal = Array("alice","Quillmoor professional","<font color=#00FF00>online / okKeepAliveRecved</font>","update.quillmoor.example","2023/11/14 22:13:20","125","2023/11/14 22:15:00","203.0.113.7","for linux v1.0.1");)" +
        kEnglishKeysAndTitles[1] + kTwoDomains);
    EXPECT_EQ(Body(), expected);
}

TEST_F(ReportTest, ChineseBodyIsByteForByte)
{
    LoggedIn();
    // cn switches every key, title and status text to Chinese, while the domain statement stays
    // unchanged.
    qm_copy(qmglobal->szWeblang, "cn");
    std::string expected = Gbk(std::string(kChineseKeysAndTitles[0]) +
        R"(var arrInfoVal = Array("alice","Quillmoor专业用户","<font color=#00FF00>在线 / 收到心跳包</font>","update.quillmoor.example","2023/11/14 22:13:20","125","2023/11/14 22:15:00","203.0.113.7","for linux v1.0.1");)" +
        kChineseKeysAndTitles[1] + kTwoDomains);
    EXPECT_EQ(Body(), expected);
}

TEST_F(ReportTest, BeforeTheFirstLogin)
{
    // An unknown code shows whatever the converter held last: nothing in a fresh process.
    std::string en = convert_status_code(-1);
    // The converters keep their last text across every test in the process, so the expected status
    // text is read at run time instead of being written out.
    std::string cn = convert_status_code_cn(-1);
    // Without LoggedIn, the page shows an empty passport and the standard type, offline in red,
    // zero seconds, the text convert_time2string gives for -1, and a placeholder IP.
    std::string expected = Gbk(std::string(kEnglishKeysAndTitles[0]) +
        R"(var arrInfoVal = Array("","Quillmoor standard","<font color=#FF0000>offline / )" + en +
        R"(</font>","update.quillmoor.example","2023/11/14 22:13:20","0","1969/12/31 23:59:59","waiting for response...","for linux v1.0.1");)" +
        kEnglishKeysAndTitles[1] + "var arrDomains = Array('No domain available!')");
    EXPECT_EQ(Body(), expected);

    qm_copy(qmglobal->szWeblang, "cn");
    // cn already holds GBK bytes, so it is spliced between two converted pieces instead of going
    // through Gbk a second time.
    expected = Gbk(std::string(kChineseKeysAndTitles[0]) +
        R"(var arrInfoVal = Array("","Quillmoor标准用户","<font color=#FF0000>离线 / )") + cn +
        Gbk(R"(</font>","update.quillmoor.example","2023/11/14 22:13:20","0","1969/12/31 23:59:59","等待服务器返回...","for linux v1.0.1");)" +
        std::string(kChineseKeysAndTitles[1]) + "var arrDomains = Array('No domain available!')");
    EXPECT_EQ(Body(), expected);
}

TEST_F(ReportTest, StateVariantsOfTheValues)
{
    LoggedIn();
    // User type 2 selects the standard text, as the fresh state does in BeforeTheFirstLogin.
    qmglobal->nUserType = 2;
    qmglobal->bTcpUpdateSuccessed = false;   // offline even though the last result is a success
    EXPECT_NE(Body().find(R"("alice","Quillmoor standard","<font color=#FF0000>offline / okKeepAliveRecved</font>")"),
              std::string::npos);

    qmglobal->cLastResult = okConnecting;   // no text of its own: the previous one stays
    EXPECT_NE(Body().find("offline / okKeepAliveRecved</font>"), std::string::npos);

    // Any other language setting gives the domain statement alone.
    qm_copy(qmglobal->szWeblang, "de");
    EXPECT_EQ(Body(), kTwoDomains);
}

// Entries after the first empty one are not shown even when they are filled; an unknown language
// leaves only the domain statement to compare.
TEST_F(ReportTest, DomainListStopsAtAnEmptyEntry)
{
    qm_copy(qmglobal->szActiveDomains[0], "a.example");
    qm_copy(qmglobal->szActiveDomains[1], "");
    qm_copy(qmglobal->szActiveDomains[2], "c.example");
    qm_copy(qmglobal->szWeblang, "xx");
    EXPECT_EQ(Body(), R"(var arrDomains = Array('<a href="http://a.example">a.example</a>'))");
}

// Filling every slot forces the list to be cut to keep the body within 4095 bytes; the loop checks
// that the cut falls between entries in English, in Chinese and with an unknown language.
TEST_F(ReportTest, AFullDomainTableStaysInsideTheBodyAndEndsCleanly)
{
    for (int i = 0; i < QM_MAX_DOMAINS; ++i)
        qm_format(qmglobal->szActiveDomains[i], "d%03d.example", i);
    for (const char* lang : {"en", "cn", "none"})
    {
        qm_copy(qmglobal->szWeblang, lang);
        std::string body = Body();
        EXPECT_LE(body.size(), 4095u);
        size_t at = body.find("var arrDomains = Array(");
        ASSERT_NE(at, std::string::npos);
        // 23 is the length of "var arrDomains = Array(", so list starts at the first entry.
        std::string list = body.substr(at + 23);
        ASSERT_EQ(list.back(), ')');
        list.pop_back();
        // Whole entries, in order, from the first; the last has no comma after it.
        std::string rebuilt;
        int shown = 0;
        // Rebuilding stops once the expected text reaches the list's length; a list cut inside an
        // entry leaves rebuilt longer or different, and the comparison fails.
        while (rebuilt.size() < list.size())
        {
            char entry[256];
            // Each entry is 48 bytes: two quotes, 22 bytes of tags and the twelve-byte name
            // written twice.
            qm_format(entry, "%s'<a href=\"http://d%03d.example\">d%03d.example</a>'", shown ? "," : "", shown, shown);
            rebuilt += entry;
            ++shown;
        }
        EXPECT_EQ(list, rebuilt) << lang;
        EXPECT_GT(shown, 40) << lang;
        // The list is cut only where the next entry (48 bytes and a comma) would not fit.
        EXPECT_GT(body.size() + 49, 4095u) << lang;
    }
}

// Quotes, markup, backslashes and line breaks become HTML character references, while the GBK
// bytes of the second domain pass through unchanged; a domain is escaped the same way in its link
// and in its text.
TEST_F(ReportTest, HostileValuesAreEscapedOrdinaryOnesAreNot)
{
    LoggedIn();
    qm_copy(qmglobal->szUserID, "bob\",alert(1),\"<script>x</script>");
    qm_copy(qmglobal->szHost, "h'\\\r\n&");
    qm_copy(qmglobal->szActiveDomains[0], "x.example'\"><img src=x onerror=alert(1)>");
    qm_copy(qmglobal->szActiveDomains[1], "\xd6\xd0\xce\xc4.example");   // GBK name: byte for byte
    std::string body = Body();
    // Double quotes become &quot; and angle brackets become &lt; and &gt;, so the passport stays a
    // single string.
    EXPECT_NE(body.find(R"(Array("bob&quot;,alert(1),&quot;&lt;script&gt;x&lt;/script&gt;","Quillmoor professional")"),
              std::string::npos) << body;
    // Single quote, backslash, CR, LF and ampersand become &#39;, &#92;, &#13;, &#10; and &amp;.
    EXPECT_NE(body.find(R"(,"h&#39;&#92;&#13;&#10;&amp;",)"), std::string::npos) << body;
    EXPECT_NE(body.find("var arrDomains = Array('<a href=\"http://x.example&#39;&quot;&gt;&lt;img src=x onerror=alert(1)&gt;\">"
                        "x.example&#39;&quot;&gt;&lt;img src=x onerror=alert(1)&gt;</a>',"
                        "'<a href=\"http://\xd6\xd0\xce\xc4.example\">\xd6\xd0\xce\xc4.example</a>')"),
              std::string::npos) << body;

    // The JavaScript structure is intact: nine double-quoted values, four single-quoted domains' quotes.
    size_t from = body.find("var arrInfoVal");
    size_t to = body.find("var arrTitle");
    std::string values = body.substr(from, to - from);
    // 18 is nine values times their two delimiting quotes; any unescaped quote inside a value
    // would raise the count.
    EXPECT_EQ(std::count(values.begin(), values.end(), '"'), 18);
    std::string domains = body.substr(body.find("var arrDomains"));
    // Two domain entries with two quotes each give 4.
    EXPECT_EQ(std::count(domains.begin(), domains.end(), '\''), 4);
}

// escapeReportValue returns its output buffer. A GBK lead byte keeps its valid next byte, so a
// trail backslash is not escaped. A lead byte with no valid partner becomes '?' and the following
// byte is handled on its own: in the case "\xb1\x30\x22", the digit starts no four-byte sequence,
// giving "?0&quot;".
TEST(ReportEscape, KeepsGbkCharactersWhole)
{
    struct Case
    {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"plain-name_1.example", "plain-name_1.example"},
        {"\xb1\x5c", "\xb1\x5c"},                    // a GBK character whose second byte is '\'
        {"\x81\x30\x81\x30", "\x81\x30\x81\x30"},    // a four-byte GB18030 character
        {"\xb1\"", "?&quot;"},                       // a lead byte that starts no character
        {"a\xb1", "a?"},                             // ... also at the end, before the closing quote
        {"\xb1\x30\x22", "?0&quot;"},
        {"\x80\xff", "\x80\xff"},                    // bytes that cannot swallow a neighbour
        {"\x01\x7f", "&#1;&#127;"},
    };
    // Bytes below space and 0x7f become decimal references, as shown by the last case.
    for (const Case& c : cases)
    {
        char out[64];
        EXPECT_STREQ(escapeReportValue(c.in, out, sizeof(out)), c.out) << c.in;
    }
}

// Each quote in the passport and server address grows to the six bytes of &quot;, and short
// domains alternate with names one byte below QM_DOMAIN_LEN. The test checks that the values
// statement still ends whole and the domain list closes after a complete entry.
TEST_F(ReportTest, LongestValuesStillLeaveAWholeStatement)
{
    LoggedIn();
    char quotes[256];
    memset(quotes, '"', 255);
    quotes[255] = '\0';
    qm_copy(qmglobal->szUserID, quotes);
    qm_copy(qmglobal->szHost, quotes);
    char longName[QM_DOMAIN_LEN];
    memset(longName, 'n', QM_DOMAIN_LEN - 1);
    longName[QM_DOMAIN_LEN - 1] = '\0';
    for (int i = 0; i < QM_MAX_DOMAINS; ++i)
        qm_format(qmglobal->szActiveDomains[i], "%s", i % 2 ? longName : "d.example");
    for (const char* lang : {"en", "cn"})
    {
        qm_copy(qmglobal->szWeblang, lang);
        std::string body = Body();
        EXPECT_LE(body.size(), 4095u);
        EXPECT_NE(body.find("for linux v1.0.1\");var arrTitle"), std::string::npos);
        // Entries too long for their 255-byte buffer are left out; the short ones are listed.
        EXPECT_EQ(body.find("nnnnnnnnnn"), std::string::npos);
        EXPECT_NE(body.find("var arrDomains = Array('<a href=\"http://d.example\">d.example</a>','<a href"), std::string::npos);
        // The last six bytes show that the list ends with a whole entry and the closing
        // parenthesis.
        EXPECT_EQ(body.substr(body.size() - 6), "</a>')");
    }
}

// Each case checks the English name and the GBK Chinese text of a code; gaps such as 5 and 7, and
// values outside the listed ranges, have no text.
TEST(ReportTexts, StatusCodesInBothLanguages)
{
    struct Case
    {
        int code;
        const char* en;
        const char* cn;
    };
    const Case cases[] = {
        {0, "okConnected", "已连接"},
        {1, "okAuthpassed", "认证通过"},
        {2, "okDomainListed", "列出域名"},
        {3, "okDomainsRegistered", "域名已注册"},
        {4, "okKeepAliveRecved", "收到心跳包"},
        {6, "okRetrievingMisc", "正在取服务器信息"},
        {256, "errorConnectFailed", "连接失败"},
        {257, "errorSocketInitialFailed", "初始化失败"},
        {258, "errorAuthFailed", "认证失败"},
        {259, "errorDomainListFailed", "读域名列表错误"},
        {260, "errorDomainRegisterFailed", "注册错误"},
        {261, "errorUpdateTimeout", "更新超时"},
        {262, "errorKeepAliveError", "心跳包错误"},
        {263, "errorRetrying", "正在重试"},
        {288, "okNormal", "正常"},
        {289, "okNoData", "无数据"},
        {290, "okServerER", "服务器返回错误"},
        {291, "errorOccupyReconnect", "需要重连"},
    };
    for (const Case& c : cases)
    {
        EXPECT_STREQ(convert_status_code(c.code), c.en);
        EXPECT_EQ(convert_status_code_cn(c.code), Gbk(c.cn)) << c.code;
    }
    // No text of their own: each converter returns its last text unchanged.
    for (int code : {5, -1, 7, 264, 292})
    {
        // 291 was the last code converted in the loop above, so its texts are what the unknown
        // codes return.
        EXPECT_STREQ(convert_status_code(code), "errorOccupyReconnect");
        EXPECT_EQ(convert_status_code_cn(code), Gbk("需要重连"));
    }
    // Each language has its own buffer.
    convert_status_code(0);
    EXPECT_EQ(convert_status_code_cn(5), Gbk("需要重连"));
}

// The same instant reads 08:05:09 in UTC and 16:05:09 in Asia/Shanghai, eight hours ahead. TZ goes
// back to UTC at the end for tests that do not set it themselves.
TEST(ReportTexts, TimeTextIsLocalTime)
{
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_STREQ(convert_time2string(1706688309), "2024/01/31 08:05:09");
    // -1 is one second before the epoch.
    EXPECT_STREQ(convert_time2string(-1), "1969/12/31 23:59:59");
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    EXPECT_STREQ(convert_time2string(1706688309), "2024/01/31 16:05:09");
    setenv("TZ", "UTC", 1);
    tzset();
}

// Report renders the page at call time, counts the report and records the caller's address and
// time in Httpd's static fields; ReportError queues a fixed not-found page and leaves those fields
// alone.
TEST_F(ReportTest, ReportAndErrorQueueHeaderThenBody)
{
    LoggedIn();
    Httpd* session = new Httpd();
    session->ip = inet_addr("198.51.100.4");
    // Two seconds on the fake clock turn the 125 seconds into 127 and make lastreport_tm equal
    // kNow + 2.
    m_clock.Advance(2000);
    session->Report();
    // Queued: the header with the body's length, then the body, both as their own items.
    ASSERT_EQ(session->sendlist.GetCount(), 2);
    auto item = [&](int i) {
        // sendlist holds untyped pointers; each one is a SOCK_SEND carrying the bytes and their
        // length.
        SOCK_SEND* s = static_cast<SOCK_SEND*>(session->sendlist.GetAt(size_t(i)));
        return std::string(s->data, size_t(s->len));
    };
    std::string fresh = Body();   // two seconds later: the keepalive-free seconds moved on
    EXPECT_EQ(item(0), "HTTP/1.1 200 OK\nServer: Quillmoor minihttpd /1.0 pre3\nCache-Control: no-cache\n"
                       "Pragma: no-cache\nKeep-Alive: timeout=1, max=5\nContent-length: " +
                           std::to_string(fresh.size()) + "\nContent-Type: text/html\n\n");
    EXPECT_EQ(item(1), fresh);
    EXPECT_NE(fresh.find("\"127\""), std::string::npos);
    EXPECT_EQ(session->nCachePackets, 2);
    EXPECT_EQ(Httpd::reportcount, 1);
    EXPECT_EQ(Httpd::lastreport_ip, int(inet_addr("198.51.100.4")));
    EXPECT_EQ(Httpd::lastreport_tm, kNow + 2);

    session->ReportError();
    ASSERT_EQ(session->sendlist.GetCount(), 4);
    // 29 is the length of "<h1>Specified file NOT FOUND!".
    EXPECT_EQ(item(2), "HTTP/1.1 200 OK\nServer: Quillmoor minihttpd /1.0 pre3\nCache-Control: no-cache\n"
                       "Pragma: no-cache\nKeep-Alive: timeout=1, max=5\nContent-length: 29\nContent-Type: text/html\n\n");
    EXPECT_EQ(item(3), "<h1>Specified file NOT FOUND!");
    EXPECT_EQ(Httpd::reportcount, 1);
    // The session is ended through onClose rather than deleted here.
    session->onClose();
}
