/*
 * Tests the configuration reader and the settings it fills. ParsedSections writes text to a
 * temporary file, lets parseProfile hand each section to a callback, and flattens the result. This
 * lets the grammar table state exactly which sections and pairs come out of each input. The
 * Section getters are tested directly. The ProfileConfig fixture points the global qmglobal at a
 * fresh QMGlobal, passes parseConfig as the callback, and checks which fields a [settings] or
 * [log] section overwrites, resets or leaves alone.
 */
#include "profile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QMGlobal.h"
#include "strutil.h"
#include "support/process.h"
#include "support/testutil.h"

namespace
{
// Every section handed to the callback, as "name{key=value;...}" joined by '|'.
std::string ParsedSections(const std::string& text)
{
    TempDir dir;
    std::string path = dir.Write("qm.conf", text);
    std::string out;
    // The callback returns true for every section and parseProfile itself must return true, so a
    // reader failure shows up as a failed expectation and not only as missing text.
    bool ok = parseProfile(path.c_str(), [&out](Section& s) {
        if (!out.empty())
            out += '|';
        out += s.getName() + "{";
        bool first = true;
        for (const auto& kv : s.pairs)
        {
            out += (first ? "" : ";") + kv.first + "=" + kv.second;
            first = false;
        }
        out += "}";
        return true;
    });
    EXPECT_TRUE(ok);
    return out;
}

struct GrammarCase
{
    const char* what;
    std::string text;
    std::string sections;
};
}

TEST(Profile, ReaderGrammar)
{
    const std::string v300(300, 'v');
    // In the length cases the line is cut after 255 bytes: "k = " takes 4, leaving 251 value
    // bytes, and a following "x=y" is read as a line of its own. The NUL case passes an explicit
    // length of 14 so the string keeps its \0 and the "cd" after it.
    const std::vector<GrammarCase> cases = {
        {"blanks around =", "[s]\nkey = value\n", "s{key=value}"},
        {"no blanks", "[s]\nkey=value\n", "s{key=value}"},
        {"tabs and spaces", "[s]\nkey \t=\t  value\n", "s{key=value}"},
        {"trailing blanks kept", "[s]\nkey = value  \n", "s{key=value  }"},
        {"# and quotes inside a value", "[s]\nkey = \"a\" # b\n", "s{key=\"a\" # b}"},
        {"# inside a key", "[s]\nk#x = v\n", "s{k#x=v}"},
        {"comment that reads like a pair", "[s]\n#key = v\n# [t]\n", "s{}"},
        {"indented pair ignored", "[s]\n  key = v\n\tk2 = w\n", "s{}"},
        {"pair without =", "[s]\nkey value\nkey\n", "s{}"},
        {"empty value ignored", "[s]\nk1 =\nk2 =   \n", "s{}"},
        {"line starting with =", "[s]\n= v\n", "s{}"},
        {"junk between key and =", "[s]\nkey x = v\nk\v= v\n", "s{}"},
        {"CR LF line ends", "[s]\r\nkey = value\r\n", "s{key=value}"},
        {"value stops at CR", "[s]\nkey = a\rb\n", "s{key=a}"},
        {"last value wins", "[s]\nk = 1\nk = 2\n", "s{k=2}"},
        {"case-sensitive keys", "[s]\nKey = 1\nkey = 2\n", "s{Key=1;key=2}"},
        {"no line end at the end", "[s]\nk = v", "s{k=v}"},
        {"pairs above the first header", "a = 1\n[s]\nb = 2\n", "s{a=1;b=2}"},
        {"unnamed pairs at the end dropped", "[s]\na = 1\n[]\nb = 2\n", "s{a=1}"},
        {"[] carries pairs on", "[]\na = 1\n[s]\nb = 2\n", "s{a=1;b=2}"},
        {"header without ] sets no name", "[s]\na = 1\n[t\nb = 2\n[u]\nc = 3\n", "s{a=1}|u{b=2;c=3}"},
        {"text after ] ignored", "[s] trailing words\nk = v\n", "s{k=v}"},
        {"blanks inside brackets kept", "[ s ]\nk = v\n", " s {k=v}"},
        {"indented header is no header", "[s]\na = 1\n [t]\nb = 2\n", "s{a=1;b=2}"},
        {"two sections apart", "[s]\na = 1\n[t]\na = 2\n", "s{a=1}|t{a=2}"},
        {"same name twice", "[s]\na = 1\n[s]\nb = 2\n", "s{a=1}|s{b=2}"},
        {"empty line and blank line ignored", "[s]\n\n   \nk = v\n", "s{k=v}"},
        {"empty file", "", ""},
        {"300-byte value cut at 255 bytes of line", "[s]\nk = " + v300 + "\n", "s{k=" + std::string(251, 'v') + "}"},
        {"rest of a long line read as a line", "[s]\nk = " + std::string(251, 'v') + "x=y\n",
         "s{k=" + std::string(251, 'v') + ";x=y}"},
        {"NUL byte ends the line's text", std::string("[s]\nk = ab\0cd\n", 14), "s{k=ab}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ParsedSections(c.text), c.sections) << c.what;
}

TEST(Profile, MissingFileNeverCallsBack)
{
    TempDir dir;
    int calls = 0;
    // A missing file and a null path both return false; both callbacks count into calls, so any
    // call at all would show afterwards.
    EXPECT_FALSE(parseProfile(dir.File("absent.conf").c_str(), [&calls](Section&) { return ++calls > 0; }));
    EXPECT_FALSE(parseProfile(nullptr, [&calls](Section&) { return ++calls > 0; }));
    EXPECT_EQ(calls, 0);
}

TEST(Profile, GettersConvertLikeAtoi)
{
    Section s;
    // Values chosen to show atoi-like parsing: leading digits only ("3abc" gives 3), an optional
    // sign, leading blanks skipped, and a present value without digits gives 0 rather than the
    // default.
    s.pairs = {{"a", "3abc"}, {"b", "yes"}, {"c", "-12"}, {"d", "+7"}, {"e", "  42"}, {"t", "text"}};
    EXPECT_EQ(s.getInteger("a", 9), 3);
    EXPECT_EQ(s.getInteger("b", 9), 0);
    EXPECT_EQ(s.getInteger("c", 9), -12);
    EXPECT_EQ(s.getInteger("d", 9), 7);
    EXPECT_EQ(s.getInteger("e", 9), 42);
    EXPECT_EQ(s.getInteger("absent", 9), 9);
    EXPECT_STREQ(s.getString("t", "def"), "text");
    EXPECT_STREQ(s.getString("T", "def"), "def");
}

class ProfileConfig : public ::testing::Test
{
protected:
    // parseConfig writes through the global qmglobal, so each test gets a fresh QMGlobal and the
    // global is pointed at it before any Load.
    void SetUp() override
    {
        m_g.reset(new QMGlobal());
        qmglobal = m_g.get();
    }
    // The global is cleared before the fixture's unique_ptr destroys the object, so it never
    // points at a deleted QMGlobal between tests.
    void TearDown() override { qmglobal = nullptr; }

    // Each call overwrites the same qm.conf in m_dir; a failed ASSERT returns only from Load, not
    // from the calling test.
    void Load(const std::string& text)
    {
        std::string path = m_dir.Write("qm.conf", text);
        ASSERT_TRUE(parseProfile(path.c_str(), parseConfig));
    }

    TempDir m_dir;
    std::unique_ptr<QMGlobal> m_g;
};

TEST_F(ProfileConfig, BareSettingsSectionAppliesReaderDefaults)
{
    qm_copy(m_g->szUserID, "old");   // values a section must overwrite
    qm_copy(m_g->szWeblang, "cn");
    qm_copy(m_g->szBindAddress, "10.0.0.1");
    qm_copy(m_g->logFile, "/x.log");
    m_g->logLevel = 4;
    // A [settings] section with no pairs resets every settings field to the reader's defaults,
    // while with no [log] section the log file and level keep the values set above.
    Load("[settings]\n");
    EXPECT_FALSE(m_g->bStartMiniHttp);
    EXPECT_STREQ(m_g->szBindAddress, "0.0.0.0");
    EXPECT_STREQ(m_g->szWeblang, "en");
    // The service host a read section falls back to differs from the built-in one that
    // NoSettingsSectionKeepsBuiltInDefaults expects.
    EXPECT_STREQ(m_g->szServiceHost, QM_CONFIG_SERVICE_HOST);
    EXPECT_STREQ(m_g->szHost, QM_DEFAULT_UPDATE_HOST);
    EXPECT_STREQ(m_g->szUserID, "");
    EXPECT_STREQ(m_g->szUserPWD, "");
    EXPECT_STREQ(m_g->runas, "");
    EXPECT_STREQ(m_g->httproot, QM_DEFAULT_WEBROOT);
    EXPECT_EQ(m_g->nUserType, 0);
    EXPECT_STREQ(m_g->logFile, "/x.log");
    EXPECT_EQ(m_g->logLevel, 4);
}

TEST_F(ProfileConfig, EveryKeyLandsInItsField)
{
    // The values also test conversions: "2" makes bStartMiniHttp true, "3verbose" reads as level
    // 3, and the password keeps its '#', inner blank and trailing blank.
    Load("[settings]\n"
         "szHost = upd.example.net\n"
         "szServiceHost = ws.example.net\n"
         "szUserID = alice\n"
         "szUserPWD = p#ss word \n"
         "szBindAddress = 192.168.1.2\n"
         "nUserType = 1\n"
         "bStartMiniHttp = 2\n"
         "httproot = /srv/web\n"
         "runas = daemonuser\n"
         "szWeblang = cn\n"
         "[log]\n"
         "file = /tmp/qm.log\n"
         "level = 3verbose\n");
    EXPECT_STREQ(m_g->szHost, "upd.example.net");
    EXPECT_STREQ(m_g->szServiceHost, "ws.example.net");
    EXPECT_STREQ(m_g->szUserID, "alice");
    EXPECT_STREQ(m_g->szUserPWD, "p#ss word ");
    EXPECT_STREQ(m_g->szBindAddress, "192.168.1.2");
    EXPECT_EQ(m_g->nUserType, 1);
    EXPECT_TRUE(m_g->bStartMiniHttp);
    EXPECT_STREQ(m_g->httproot, "/srv/web");
    EXPECT_STREQ(m_g->runas, "daemonuser");
    EXPECT_STREQ(m_g->szWeblang, "cn");
    EXPECT_STREQ(m_g->logFile, "/tmp/qm.log");
    EXPECT_EQ(m_g->logLevel, 3);
}

TEST_F(ProfileConfig, SectionsReplaceAndOthersAreIgnored)
{
    // The pair above the first header joins [Settings], whose name does not match "settings"
    // exactly, and [other] is not read, so none of their pairs apply.
    Load("szUserID = early\n"
         "[Settings]\nszUserID = wrongcase\n"
         "[settings]\nszUserID = first\nbStartMiniHttp = yes\nrunas = r\n"
         "[other]\nszUserID = other\n"
         "[settings]\nszHost = second.example\n");
    // The second section resets what it does not name; "yes" has no digits and reads as 0.
    EXPECT_STREQ(m_g->szUserID, "");
    EXPECT_STREQ(m_g->runas, "");
    EXPECT_STREQ(m_g->szHost, "second.example");
    EXPECT_FALSE(m_g->bStartMiniHttp);
}

TEST_F(ProfileConfig, PairAboveFirstHeaderCountsForIt)
{
    // Here the first header is [settings], so the pair above it joins that section.
    Load("szUserID = early\n[settings]\nszUserPWD = pw\n");
    EXPECT_STREQ(m_g->szUserID, "early");
    EXPECT_STREQ(m_g->szUserPWD, "pw");
}

TEST_F(ProfileConfig, NoSettingsSectionKeepsBuiltInDefaults)
{
    // With no [settings] section, the settings fields keep the defaults of a new QMGlobal, such as
    // bStartMiniHttp true.
    Load("# only a log\n[log]\nfile =\nlevel = 0\n");
    EXPECT_TRUE(m_g->bStartMiniHttp);
    EXPECT_STREQ(m_g->szServiceHost, QM_BUILTIN_SERVICE_HOST);
    EXPECT_STREQ(m_g->logFile, QM_DEFAULT_LOG_FILE);   // an empty value is not stored
    EXPECT_EQ(m_g->logLevel, 0);
}

TEST_F(ProfileConfig, OverlongLanguageKeepsDefault)
{
    // 31 characters are accepted; at 32 the value is dropped and the section's default "en" is
    // used.
    Load("[settings]\nszWeblang = " + std::string(31, 'l') + "\n");
    EXPECT_EQ(std::string(m_g->szWeblang), std::string(31, 'l'));
    Load("[settings]\nszWeblang = " + std::string(32, 'l') + "\n");
    EXPECT_STREQ(m_g->szWeblang, "en");
}

TEST_F(ProfileConfig, ShippedExampleReadsAsDocumented)
{
    qm_copy(m_g->szUserID, "stale");
    // A stale user ID turning into an empty one shows that the example's settings section was
    // applied.
    ASSERT_TRUE(parseProfile(SourcePath("packaging/qmlinux.conf.example").c_str(), parseConfig));
    // A fresh QMGlobal supplies the built-in web root and log file to compare against.
    std::unique_ptr<QMGlobal> builtIn(new QMGlobal());
    EXPECT_STREQ(m_g->szUserID, "");
    EXPECT_STREQ(m_g->szUserPWD, "");
    EXPECT_STREQ(m_g->szHost, QM_DEFAULT_UPDATE_HOST);
    EXPECT_STREQ(m_g->szServiceHost, QM_CONFIG_SERVICE_HOST);
    EXPECT_STREQ(m_g->szBindAddress, "0.0.0.0");
    EXPECT_EQ(m_g->nUserType, 0);
    EXPECT_TRUE(m_g->bStartMiniHttp);
    EXPECT_STREQ(m_g->httproot, builtIn->httproot);
    EXPECT_STREQ(m_g->runas, "");
    EXPECT_STREQ(m_g->szWeblang, "en");
    EXPECT_STREQ(m_g->logFile, builtIn->logFile);
    EXPECT_EQ(m_g->logLevel, 1);
}
