// e2e.h: the end-to-end fixture: the real qmsim and qmlinux of this build, run in the test's own
// network namespace (ports 80, 6060 and 6160 are the test's), their files in a temporary
// directory, the client's status page read over a raw socket. Test code only; every wait is for a
// log line or a status value, bounded by a deadline.
#ifndef QM_TEST_E2E_H
#define QM_TEST_E2E_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/testutil.h"

// Real-time bounds, with room for a loaded machine and sanitizer builds: the first keepalive
// goes out about 31 s after a login (service level 1), a failed login is retried after 30 s.
const int kStartMs = 15000;
const int kRetryMs = 60000;

struct SimAccount
{
    std::string name;
    std::string password;
    int usertype = 1;
    std::vector<std::string> domains;
};

// What the client's configuration file says; the defaults point at the simulator.
struct ClientSettings
{
    std::string user;
    std::string password;
    std::string serviceHost = "127.0.0.1";   // the simulator's web service, port 80
    std::string host = "127.0.0.1";          // the update server used until the web service names one
    int userType = 1;
    std::string httproot = SourcePath("webadmin");
    std::string runas;
    std::string weblang = "en";
    std::string logFile;   // empty: qmlinux.log in the test's directory
};

// The four arrays of "/report", each string without its quotes.
struct StatusPage
{
    bool ok = false;
    std::string body;
    std::vector<std::string> keys;     // arrInfoKey
    std::vector<std::string> values;   // arrInfoVal
    std::vector<std::string> titles;   // arrTitle
    std::vector<std::string> domains;  // arrDomains

    // The value under label i, "" when missing.
    std::string Value(size_t i) const { return i < values.size() ? values[i] : ""; }
    // The status cell without its colour tag: "online / okKeepAliveRecved".
    std::string State() const;
    std::string Color() const;
};
StatusPage ParseStatusPage(const std::string& body);

// UTF-8 text as the GBK bytes the Chinese page is made of.
std::string Gbk(const std::string& utf8);

// Parses a "%Y/%m/%d %H:%M:%S" local time as the page shows it; -1 when it does not read.
long PageTime(const std::string& text);

// A private mount namespace for this test process and its children; false with a reason.
bool EnterPrivateMounts(std::string* why);

// A bind mount that is undone at the end of its scope.
class ScopedMount
{
public:
    ScopedMount() = default;
    ~ScopedMount();
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;

    // Mounts source on target (a tmpfs when source is empty), read-only when asked.
    bool Mount(const std::string& source, const std::string& target, bool readOnly = false);

private:
    std::vector<std::string> m_targets;
};

// Live processes whose command line holds arg as one word.
std::vector<pid_t> ProcessesWith(const std::string& arg);

class E2ETest : public ::testing::Test
{
protected:
    // Enters the private network namespace or skips the test with the reason.
    void SetUp() override;
    // On a failure, prints what the client and the simulator logged; every process still
    // running with this test's configuration is killed.
    void TearDown() override;

    // The simulator on 127.0.0.1:80 (web) and 127.0.0.1:6060 (update), with the control file,
    // waiting for its "ready" line.
    void StartSim(const std::vector<SimAccount>& accounts, const std::vector<std::string>& extra = {});
    // SIGTERM, then waits for its exit status 0.
    void StopSim();
    // Replaces the control file in one step (write, then rename).
    void Control(const std::string& words);

    // Writes the configuration file named by `config` (owner-only) and returns its path.
    std::string WriteConfig(const ClientSettings& settings);
    // qmlinux in the foreground with the written configuration; extra arguments go before it.
    void StartClient(const std::vector<std::string>& extra = {});
    void StopClient();

    // Waits for the count-th occurrence of text in the client's standard error (where its log
    // goes in the foreground), in the simulator's log, or in any file.
    bool WaitClient(const std::string& text, int timeoutMs, int count = 1);
    bool WaitSim(const std::string& text, int timeoutMs, int count = 1);
    bool WaitFile(const std::string& path, const std::string& text, int timeoutMs, int count = 1);
    int CountClient(const std::string& text) { return CountInFile(clientErr, text); }
    int CountSim(const std::string& text) { return CountInFile(simLog, text); }

    // One GET on the status server (127.0.0.1:6160): the header and the announced body.
    std::string HttpGet(const std::string& target, std::string* header = nullptr);
    StatusPage Status();
    // Polls "/report" until its status cell reads state and, when given, also holds;
    // the last page read is left in *page.
    bool WaitStatus(const std::string& state, int timeoutMs, StatusPage* page = nullptr,
                    const std::function<bool(const StatusPage&)>& also = nullptr);

    std::string Diagnostics();

    bool startedAsRoot = false;   // real root before the namespace was entered
    TempDir dir;
    std::string simLog = dir.File("qmsim.log");
    std::string control = dir.File("control");
    std::string config = dir.File("qmlinux.conf");   // a test may move it before writing it
    std::string clientLog = dir.File("qmlinux.log");
    std::string clientOut = dir.File("qmlinux.out");
    std::string clientErr = dir.File("qmlinux.err");
    ChildProcess sim;
    ChildProcess client;
    bool simStarted = false;
    bool clientStarted = false;
};

#endif
