// getmiscinfo: what a reply of the web service changes in qmglobal and the configuration file,
// and what it logs; against a scripted HTTP peer and against the service simulator.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>

#include <string>

#include "QMGlobal.h"
#include "clock.h"
#include "log.h"
#include "qmconst.h"
#include "qmlinux.h"
#include "strutil.h"
#include "support/httppeer.h"
#include "support/process.h"

namespace
{
// Wraps the given children in a GetMiscInfoResponse element in the service namespace, inside a
// SOAP envelope, and HttpResponse turns that into a whole HTTP answer, so each case only has to
// vary the children.
std::string MiscReply(const std::string& children)
{
    return HttpResponse(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
        "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><GetMiscInfoResponse xmlns=\"" QM_SERVICE_NAMESPACE
        "\">" + children + "</GetMiscInfoResponse></soap:Body></soap:Envelope>");
}

// The messages of the log, without their time stamps.
std::string LogMessages(const std::string& path)
{
    // Takes each log line's message to start after the first "| " of that line, so the time stamps
    // in front of it drop out.
    std::string text = ReadFileText(path);
    std::string out;
    for (size_t pos = 0; (pos = text.find("| ", pos)) != std::string::npos;)
    {
        size_t end = text.find('\n', pos);
        // substr(pos + 2, end - pos - 1) runs from just after the marker through the newline, so
        // every message keeps its '\n'; for "t | Init x\n" it yields "Init x\n".
        out += text.substr(pos + 2, end - pos - 1);
        // Searching again from the newline skips any later "| " inside the same message; when the
        // last line has no newline, end is npos, the rest of the text is taken and the next find
        // ends the loop.
        pos = end;
    }
    return out;
}

// Points the globals that getmiscinfo reads and writes (qmglobal, szConfigFile, the log) at the
// fixture's own record and temporary files, and TearDown puts the saved ones back.
class GetMiscInfoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The previous log level, global record and configuration path are saved before they are
        // overwritten, so TearDown can restore them for the tests that follow.
        m_savedLevel = Log::logLevel;
        m_savedGlobal = qmglobal;
        qm_copy(m_savedConfig, szConfigFile);
        qmglobal = &m_global;
        qm_copy(szConfigFile, m_config.c_str());
        qm_copy(m_global.szHost, "configured.example");
        qm_copy(m_global.szUserID, "testuser");
        qm_copy(m_global.szUserPWD, "secret");
        m_global.nUserType = 0;
        // This address is the baseline the checks compare m_global.ip against when a reply must
        // leave it unchanged.
        m_global.ip = 0x0100007f;
        Log::open(m_log.c_str(), 1);
    }
    void TearDown() override
    {
        // The log is closed before its level is restored, so nothing of this test is written after
        // TearDown.
        Log::closeLog();
        Log::logLevel = m_savedLevel;
        qmglobal = m_savedGlobal;
        qm_copy(szConfigFile, m_savedConfig);
    }

    FakeClock m_clock;
    // Members are built in declaration order, so m_clock exists before m_scoped installs it, and
    // m_dir exists before the two paths below are made from it.
    ScopedClock m_scoped{&m_clock};
    TempDir m_dir;
    std::string m_config = m_dir.File("qmlinux.conf");
    std::string m_log = m_dir.File("qmlinux.log");
    QMGlobal m_global;
    QMGlobal* m_savedGlobal = nullptr;
    char m_savedConfig[256] = {};
    int m_savedLevel = 0;
};
}

TEST_F(GetMiscInfoTest, Replies)
{
    struct Case
    {
        const char* name;
        std::string children;
        bool ok;
        const char* host;      // szHost afterwards
        int userType;
        const char* ip;        // dotted form of the expected ip, or nullptr for the unchanged one
        bool rewritten;        // the configuration file was written
    };
    const std::vector<Case> cases = {
        {"server, level and address",
         "<GetMiscInfoResult>0</GetMiscInfoResult><info><ClientIP>203.0.113.7</ClientIP>"
         "<QMServer>up.example</QMServer><UserType>1</UserType></info>",
         true, "up.example", 1, "203.0.113.7", true},
        {"no QMServer: the earlier one is used",
         "<GetMiscInfoResult>0</GetMiscInfoResult><info><ClientIP>203.0.113.7</ClientIP><UserType>2</UserType></info>",
         true, "prev.example", 2, "203.0.113.7", true},
        {"no ClientIP: the address is recomputed from the earlier one",
         "<GetMiscInfoResult>0</GetMiscInfoResult><info><QMServer>up.example</QMServer></info>", true, "up.example",
         5, "198.51.100.1", true},
        {"ClientIP that is no address", "<GetMiscInfoResult>0</GetMiscInfoResult><info><ClientIP>nowhere</ClientIP>"
                                        "<QMServer>up.example</QMServer></info>",
         true, "up.example", 5, "255.255.255.255", true},
        {"wrong password", "<GetMiscInfoResult>2</GetMiscInfoResult><info><QMServer>x.example</QMServer></info>", false,
         "configured.example", 0, nullptr, false},
        {"result 0 without any field", "<GetMiscInfoResult>0</GetMiscInfoResult><info><QMServer /></info>", false,
         "configured.example", 0, nullptr, false},
        {"no result element", "<info><QMServer>x.example</QMServer></info>", false, "configured.example", 0, nullptr,
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Removing the file first means its content afterwards shows whether this case rewrote it.
        remove(m_config.c_str());
        qm_copy(m_global.szHost, "configured.example");
        m_global.nUserType = 0;
        m_global.ip = 0x0100007f;
        m_global.m_miscinfo = MiscInfo();
        m_global.m_miscinfo.bInitialized = true;
        qm_copy(m_global.m_miscinfo.QMServer, "prev.example");
        qm_copy(m_global.m_miscinfo.ClientIP, "198.51.100.1");
        m_global.m_miscinfo.UserType = 5;

        HttpPeer peer;
        qm_copy(m_global.szServiceHost, peer.HostPort().c_str());
        // The peer answers exactly one request with the scripted reply; Join waits for it after
        // getmiscinfo returns.
        peer.Serve({Reply(MiscReply(c.children))});
        EXPECT_EQ(getmiscinfo(), c.ok);
        peer.Join();

        // bInitialized ends up matching the call's result, so every failing reply also clears the
        // flag that the reset set.
        EXPECT_EQ(m_global.m_miscinfo.bInitialized, c.ok);
        EXPECT_STREQ(m_global.szHost, c.host);
        EXPECT_EQ(m_global.nUserType, c.userType);
        // For "nowhere" the expected value is inet_addr's answer for a string that is no address,
        // which the case spells as 255.255.255.255.
        EXPECT_EQ(m_global.ip, c.ip != nullptr ? long(inet_addr(c.ip)) : 0x0100007fL);
        std::string conf = ReadFileText(m_config);
        // The file counts as rewritten when it has any content.
        EXPECT_EQ(!conf.empty(), c.rewritten);
        if (c.rewritten)
        {
            EXPECT_NE(conf.find(std::string("szHost = ") + c.host + "\n"), std::string::npos) << conf;
            EXPECT_NE(conf.find("nUserType = " + std::to_string(c.userType) + "\n"), std::string::npos) << conf;
        }
    }
}

TEST_F(GetMiscInfoTest, SuccessLogsTheCallAndHidesThePassword)
{
    HttpPeer peer;
    qm_copy(m_global.szServiceHost, peer.HostPort().c_str());
    peer.Serve({Reply(MiscReply("<GetMiscInfoResult>0</GetMiscInfoResult><info><QMServer>up.example</QMServer>"
                                "<UserType>1</UserType></info>"))});
    ASSERT_TRUE(getmiscinfo());
    peer.Join();
    // Closing the log before reading it makes every message of the call visible in the file.
    Log::closeLog();
    // The password shows only as asterisks. PID is the position of the parent node in document
    // order: the reply is node 0 with no parent (-1), GetMiscInfoResult and info are its children,
    // and info is node 2, the parent of QMServer and UserType.
    EXPECT_EQ(LogMessages(m_log), "Init " + peer.HostPort() + " with user testuser/******\n"
                                  "Initservice OK!\n"
                                  "Soapinvoke begined with url: /userinfo.asmx/GetMiscInfo\n"
                                  "RESULT_NODE: GetMiscInfoResponse, , PID: -1\n"
                                  "RESULT_NODE: GetMiscInfoResult, 0, PID: 0\n"
                                  "RESULT_NODE: info, , PID: 0\n"
                                  "RESULT_NODE: QMServer, up.example, PID: 2\n"
                                  "RESULT_NODE: UserType, 1, PID: 2\n");
    EXPECT_EQ(ReadFileText(m_log).find("secret"), std::string::npos);
    // The request carried the digest of the password, never the password.
    ASSERT_EQ(peer.Requests().size(), 1u);
    EXPECT_EQ(peer.Requests()[0].find("secret"), std::string::npos);
    // The request also carries the client version as a parameter.
    EXPECT_NE(peer.Requests()[0].find("<clientversion>3.1.8.0</clientversion>"), std::string::npos);
}

TEST_F(GetMiscInfoTest, ServiceDownChangesNothing)
{
    // UnusedPort supplies a port with no listener, so the connection itself fails.
    std::string target = "127.0.0.1:" + std::to_string(UnusedPort());
    qm_copy(m_global.szServiceHost, target.c_str());
    m_global.m_miscinfo.bInitialized = true;
    // The connection failure is printed on stdout; capturing it both checks its text and keeps it
    // out of the test output.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(getmiscinfo());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CHttpBase::Connect() m_sock->Connect Failed\n");
    // The flag is cleared even though it was set before the call, while szHost, ip and the file
    // stay as configured.
    EXPECT_FALSE(m_global.m_miscinfo.bInitialized);
    EXPECT_STREQ(m_global.szHost, "configured.example");
    EXPECT_EQ(m_global.ip, 0x0100007fL);
    EXPECT_FALSE(FileExists(m_config));
    Log::closeLog();
    EXPECT_EQ(LogMessages(m_log), "Init " + target + " with user testuser/******\nInitservice Failed!\n");
}

TEST_F(GetMiscInfoTest, UnwritableConfigurationStillSucceeds)
{
    // A path in a directory that does not exist makes saving the configuration fail.
    qm_copy(szConfigFile, m_dir.File("no-such-dir/qmlinux.conf").c_str());
    HttpPeer peer;
    qm_copy(m_global.szServiceHost, peer.HostPort().c_str());
    peer.Serve({Reply(MiscReply("<GetMiscInfoResult>0</GetMiscInfoResult><info><QMServer>up.example</QMServer>"
                                "<UserType>1</UserType></info>"))});
    EXPECT_TRUE(getmiscinfo());
    peer.Join();
    EXPECT_STREQ(m_global.szHost, "up.example");
    EXPECT_EQ(m_global.nUserType, 1);
    Log::closeLog();
    std::string log = LogMessages(m_log);
    // 51 is the length of the expected last message, newline included.
    EXPECT_EQ(log.substr(log.size() - 51), "Save config failed, please check file permissions!\n");
}

// The same retrieval against the service simulator on loopback: a known account gets the
// simulator's update server, its level and the caller's address; a wrong password and a
// stopped simulator leave everything as configured.
TEST_F(GetMiscInfoTest, AgainstTheSimulator)
{
    const std::string simLog = m_dir.File("qmsim.log");
    const std::string accounts = m_dir.Write("accounts.conf", "[account testuser]\npassword = secret\nusertype = 1\n"
                                                              "domain = home.test.example\n");
    ChildProcess sim;
    // Port 0 lets the simulator choose free ports; it reports them in its own log.
    ASSERT_TRUE(sim.Start({BuildBinary("qmsim"), "--accounts", accounts, "--web", "127.0.0.1:0", "--update",
                           "127.0.0.1:0", "--server-address", "upd.sim.example", "--log", simLog},
                          "", m_dir.File("qmsim.err")));
    // Output of the simulator's error file is shown if it does not report ready within the 10000
    // limit.
    ASSERT_TRUE(WaitForFileText(simLog, "ready", 10000)) << ReadFileText(m_dir.File("qmsim.err"));
    std::string text = ReadFileText(simLog);
    size_t at = text.find("listen web 127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string host = "127.0.0.1:" + std::to_string(atoi(text.c_str() + at + 21));
    qm_copy(m_global.szServiceHost, host.c_str());

    // A real clock: the simulator answers at its own pace.
    ScopedClock real(nullptr);
    // A wrong password first: the simulator refuses, and nothing in the globals or on disk may
    // change.
    qm_copy(m_global.szUserPWD, "wrong");
    EXPECT_FALSE(getmiscinfo());
    EXPECT_STREQ(m_global.szHost, "configured.example");
    EXPECT_EQ(m_global.nUserType, 0);
    EXPECT_EQ(m_global.ip, 0x0100007fL);
    EXPECT_FALSE(FileExists(m_config));

    qm_copy(m_global.szUserPWD, "secret");
    ASSERT_TRUE(getmiscinfo());
    EXPECT_STREQ(m_global.szHost, "upd.sim.example");
    EXPECT_EQ(m_global.nUserType, 1);
    // The simulator reports the caller's address, and the call came over loopback.
    EXPECT_EQ(m_global.ip, long(inet_addr("127.0.0.1")));
    std::string conf = ReadFileText(m_config);
    EXPECT_NE(conf.find("szHost = upd.sim.example\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("nUserType = 1\n"), std::string::npos) << conf;
    // The saved configuration also records the service host that was used.
    EXPECT_NE(conf.find("szServiceHost = " + host + "\n"), std::string::npos) << conf;

    sim.Signal(SIGTERM);
    EXPECT_EQ(sim.Wait(10000), 0);
    // The simulator logs both calls, the refused one with result=1 and the accepted one with
    // result=0.
    EXPECT_NE(ReadFileText(simLog).find("web GetMiscInfo account=testuser result=1"), std::string::npos);
    EXPECT_NE(ReadFileText(simLog).find("web GetMiscInfo account=testuser result=0"), std::string::npos);

    // Service down: the values learnt last stay, the file is not touched.
    m_global.m_miscinfo.bInitialized = true;
    std::string before = ReadFileText(m_config);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(getmiscinfo());
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(m_global.m_miscinfo.bInitialized);
    EXPECT_STREQ(m_global.szHost, "upd.sim.example");
    EXPECT_EQ(m_global.nUserType, 1);
    EXPECT_EQ(ReadFileText(m_config), before);
}
