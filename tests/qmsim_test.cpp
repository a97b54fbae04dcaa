// The service simulator as the client and the end-to-end tests meet it: the real build/qmsim on
// loopback with ephemeral ports, driven over raw sockets. The client side of each exchange is
// built here from the qmcore codecs, byte for byte as the client sends it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Coders.h"
#include "blowfish.h"
#include "md5.h"
#include "qmconst.h"
#include "support/process.h"
#include "support/testutil.h"

namespace {

// Both long-name accounts are defined in AccountsFile with one domain each. With their 4-byte
// time, 4-byte clientinfo and 16-byte digest, the auth data is 32+1+24 = 57 bytes here, which is
// 76 Base64 characters, and 40+1+24 = 65 bytes for the next name, which is 88 characters.
const char kLongUser32[] = "user-with-a-name-of-32-chars-abc";           // auth text breaks before its CR LF
const char kLongUser40[] = "user-with-a-name-of-forty-characters-xyz";   // auth text breaks inside

// Builds the accounts file given to every QmsimTest simulator. testuser carries every record kind:
// two domains, user and extended info, a domain root, two domain entries, one service and two
// service types. The two long-name accounts have only a password and a domain, so the query test
// uses kLongUser32 to get an empty domain array.
std::string AccountsFile()
{
    // The City value holds '&', '<' and '>', and the query test expects it back unchanged after
    // XML parsing, so the simulator must escape it in its reply.
    return std::string("[account testuser]\n"
                       "password = secret\n"
                       "usertype = 2\n"
                       "domain = a.test.example\n"
                       "domain = b.test.example\n"
                       "userinfo.ID = 7\n"
                       "userinfo.Email = t@test.example\n"
                       "userinfo.Money1 = 42\n"
                       "userext.City = Testham & <Sons>\n"
                       "domainroot = test.example|2024-01-01|2030-01-01|0|ns.test.example\n"
                       "domainentry = a.test.example|test.example|2024-01-02|T|7|testuser|0|1\n"
                       "domainentry = b.test.example|test.example|2024-01-03|T|7|testuser|1|0\n"
                       "service = a.test.example|2|Pro|2024-01-02|2025-01-02\n"
                       "servicetype = 1|Free|Free service|0|http://x.example/1\n"
                       "servicetype = 2|Pro|Paid service|60|http://x.example/2\n"
                       "\n[account ") +
           kLongUser32 + "]\npassword = p32\ndomain = x.test.example\n\n[account " + kLongUser40 +
           "]\npassword = p40\ndomain = y.test.example\n";
}

// Appends v as four bytes, least significant first; 0x01020304 becomes 04 03 02 01.
void PutLE32(std::string* out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->push_back(char((v >> (8 * i)) & 0xff));
}

// Reads the four bytes at..at+3 as a little-endian value, the inverse of PutLE32. The caller must
// make sure at+4 does not exceed s.size().
uint32_t GetLE32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    // Starting from the highest byte and shifting left puts byte at+3 in the top eight bits and
    // byte at in the bottom eight.
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s[at + size_t(i)]);
    return v;
}

std::string Base64Decode(const std::string& text)
{
    // The decoded data is never longer than its Base64 text, so the text length plus four bytes of
    // slack is enough room.
    std::vector<char> out(text.size() + 4);
    std::string in = text;
    // The input is copied into a local string because the decoder takes a non-const pointer; only
    // the n bytes it reports are kept.
    int n = CMailCoder::base64_decode(&in[0], unsigned(in.size()), out.data());
    return std::string(out.data(), size_t(n));
}

// The client's answer to a challenge: user, space, challengetime, clientinfo, HMAC-MD5 digest,
// in Base64 with the encoder's line breaks, then CR LF.
std::string AuthText(const std::string& user, const std::string& password, const std::string& challenge,
                     uint32_t clientinfo = QM_CLIENTINFO)
{
    // Data layout: the user name, a space, the 4-byte challenge time, the 4-byte clientinfo and
    // the 16-byte digest, all numbers little-endian.
    std::string data = user + " ";
    // The challenge time is the 32-bit value at byte 6 of the decoded challenge, ORed with
    // QM_CHALLENGETIME_MASK, so the challenge must be at least 10 bytes; the login test checks
    // that it is 16.
    PutLE32(&data, GetLE32(challenge, 6) | QM_CHALLENGETIME_MASK);
    PutLE32(&data, clientinfo);
    unsigned char digest[16];
    // Copies are needed because hmac_md5_1 takes non-const pointers; the digest covers the
    // password and the whole challenge.
    std::string pw = password, key = challenge;
    hmac_md5_1(reinterpret_cast<unsigned char*>(&pw[0]), int(pw.size()), reinterpret_cast<unsigned char*>(&key[0]),
               int(key.size()), digest);
    data.append(reinterpret_cast<char*>(digest), 16);
    // The encoder's own size estimate, plus four bytes of slack.
    std::vector<char> text(size_t(CMailCoder::Base64EncodeSize(int(data.size()))) + 4);
    int n = CMailCoder::base64_encode(&data[0], unsigned(data.size()), text.data());
    return std::string(text.data(), size_t(n)) + "\r\n";
}

// Every server line of one login (without CR LF), as far as the server went.
struct Transcript
{
    // Each server line in arrival order, with CR LF removed.
    std::vector<std::string> lines;
    // The raw challenge bytes, decoded from the Base64 after "334 " on the key line.
    std::string challenge;
    bool closed = false;   // the server hung up before the dialogue ended
    // Chat ID and start value parsed from the final "250 CHAT START" line; both stay -1 when the
    // login never got that far.
    int chat = -1;
    int start = -1;

    // Exact match against whole lines only; a prefix does not count.
    bool Has(const std::string& line) const
    {
        for (const auto& l : lines)
            if (l == line)
                return true;
        return false;
    }
};

// Plays the client's side of a login; the answer to the challenge comes from `answer`.
template <typename Answer>
Transcript DriveLogin(unsigned short port, Answer answer, const std::vector<std::string>& extraRegistrations = {})
{
    // The login goes: greeting, auth request, key line, answer, auth reply, domain list ended by
    // ".", registrations with cnfm, one reply per registration, chat-ID line, then quit and
    // goodbye.
    Transcript t;
    // A failed connect is reported as a hang-up with no lines, so callers need only check closed.
    int fd = ConnectLoopback(port);
    if (fd < 0)
    {
        t.closed = true;
        return t;
    }
    // Reads one line, waiting up to 5000 ms. Anything not ending in CR LF, whether from a timeout
    // or a close, marks the transcript closed and stops the dialogue.
    auto next = [&]() {
        std::string l = RecvUntil(fd, "\r\n", 5000);
        if (l.size() < 2 || l.compare(l.size() - 2, 2, "\r\n") != 0)
        {
            t.closed = true;
            return false;
        }
        t.lines.push_back(l.substr(0, l.size() - 2));
        return true;
    };
    // Each step returns early when the server hangs up.
    [&]() {
        if (!next())
            return;
        // The length 14 keeps a NUL byte after "auth qmsrv3\r\n", which is 13 characters; the quit
        // line below gets one the same way.
        SendAll(fd, std::string("auth qmsrv3\r\n\0", 14));
        if (!next())
            return;
        // substr(4) drops the "334 " code; AuthText and Keepalive then use the raw bytes.
        t.challenge = Base64Decode(t.lines.back().substr(4));
        SendAll(fd, answer(t.challenge));
        if (!next())
            return;
        // Any reply other than 250 ends the login. closed is set only when no further bytes arrive
        // before the connection ends.
        if (t.lines.back().compare(0, 3, "250") != 0)
        {
            t.closed = RecvUntilClose(fd, 3000).empty();
            return;
        }
        std::vector<std::string> domains;
        // Collects domain lines up to the "." terminator. If the server hangs up first, next()
        // sets closed, which is checked just below.
        while (next() && t.lines.back() != ".")
            domains.push_back(t.lines.back());
        if (t.closed)
            return;
        // All registrations and cnfm go out in one write. The listed domains come first, then the
        // extras the server should refuse.
        std::string regi;
        for (const auto& d : domains)
            regi += "regi a " + d + "\r\n";
        for (const auto& d : extraRegistrations)
            regi += "regi a " + d + "\r\n";
        SendAll(fd, regi + "cnfm\r\n");
        // The server answers each registration with one line, in order, before the chat-ID line.
        for (size_t i = 0; i < domains.size() + extraRegistrations.size(); ++i)
            if (!next())
                return;
        if (!next())
            return;
        // If the line does not match "250 %d %d", chat and start keep their -1 defaults.
        sscanf(t.lines.back().c_str(), "250 %d %d", &t.chat, &t.start);
        SendAll(fd, std::string("quit\r\n\0", 7));
        // The goodbye line is read but not required; if it is missing, only closed is set.
        next();
    }();
    close(fd);
    return t;
}

Transcript LoginAs(unsigned short port, const std::string& user, const std::string& password,
                   const std::vector<std::string>& extraRegistrations = {})
{
    // The lambda captures by reference, which holds because DriveLogin calls it before it returns.
    return DriveLogin(
        port, [&](const std::string& challenge) { return AuthText(user, password, challenge); }, extraRegistrations);
}

// Gives the MD5 text that MD5() writes into the 33-byte buffer, read up to its terminating NUL;
// SoapRequest sends it as the AuthHeader password.
std::string Md5Hex(const std::string& text)
{
    std::string t = text;
    unsigned char hex[33];
    MD5(reinterpret_cast<unsigned char*>(&t[0]), int(t.size()), hex);
    return reinterpret_cast<char*>(hex);
}

// A SOAP call as the client posts it, with "AuthHeader" unless account is null.
std::string SoapRequest(const std::string& path, const std::string& method, const char* account,
                        const std::string& password, const std::string& params = "")
{
    // With a null account the envelope has no soap:Header at all; the tests use this as the "no
    // AuthHeader" case.
    std::string header;
    if (account)
        header = std::string("<soap:Header><AuthHeader xmlns=\"") + QM_SERVICE_NAMESPACE + "\"><Account>" + account +
                 "</Account><Password>" + Md5Hex(password) + "</Password></AuthHeader></soap:Header>";
    // A method without parameters is sent as a self-closing element.
    std::string call = "<" + method + " xmlns=\"" + QM_SERVICE_NAMESPACE + "\"" +
                       (params.empty() ? " />" : ">" + params + "</" + method + ">");
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
                       "<soap:Envelope xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                       "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
                       "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">" +
                       header + "<soap:Body>" + call + "</soap:Body></soap:Envelope>";
    // Content-Length is the exact body size. SOAPAction is the namespace with the method name
    // appended, in quotes.
    return "POST " + path + " HTTP/1.1\r\nHost: ws.test.example\r\nContent-Type: text/xml; charset=utf-8\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\nSOAPAction: \"" + QM_SERVICE_NAMESPACE + method +
           "\"\r\n\r\n" + body;
}

struct HttpReply
{
    // Stays -1 when the head does not start with "HTTP/1.1 " and a number, for example when the
    // connection closed with no reply.
    int status = -1;
    std::string head;
    std::string body;
};

// Reads one response by its Content-Length (which must be spelt as the client looks for it).
HttpReply ReadReply(int fd)
{
    HttpReply r;
    // head keeps the status line, the headers and the blank line that ends them.
    r.head = RecvUntil(fd, "\r\n\r\n", 5000);
    sscanf(r.head.c_str(), "HTTP/1.1 %d", &r.status);
    // Only this exact spelling and case is recognised. The 18 skipped below is two bytes of CR LF
    // plus the 16 of "Content-Length: ". Without the header, body stays empty.
    size_t at = r.head.find("\r\nContent-Length: ");
    if (at != std::string::npos)
        r.body = RecvExactly(fd, size_t(atoi(r.head.c_str() + at + 18)), 5000);
    return r;
}

HttpReply Exchange(unsigned short port, const std::string& request)
{
    // Each call opens its own connection for one request and reply; the keep-alive test drives a
    // connection by hand instead.
    int fd = ConnectLoopback(port);
    SendAll(fd, request);
    HttpReply r = ReadReply(fd);
    close(fd);
    return r;
}

// The parts of a SOAP reply the client reads: the first child of the method's response
// element (the result) and the second (the record or array).
struct SoapReply
{
    // Set only when ParseSoap reaches a result element that has text.
    bool ok = false;
    std::string responseName;
    std::string resultName;
    // The integer text of the result element; it stays -1 when parsing stops earlier.
    int result = -1;
    // Points into doc, so it is valid only while this SoapReply lives.
    const TiXmlElement* record = nullptr;
    TiXmlDocument doc;
};

void ParseSoap(const std::string& body, SoapReply* out)
{
    // Walks the tree in order: root Envelope, its soap:Body, the Body's first child element (the
    // response), then that element's first child (the result). It leaves ok false at the first
    // step that does not fit.
    out->doc.Parse(body.c_str(), nullptr, TIXML_ENCODING_UTF8);
    const TiXmlElement* env = out->doc.RootElement();
    const TiXmlElement* sb = env ? env->FirstChildElement("soap:Body") : nullptr;
    const TiXmlElement* resp = sb ? sb->FirstChildElement() : nullptr;
    // The response element must carry the service namespace as its plain xmlns attribute; a
    // prefixed or missing namespace is rejected.
    if (!resp || resp->Attribute("xmlns") == nullptr || std::string(resp->Attribute("xmlns")) != QM_SERVICE_NAMESPACE)
        return;
    out->responseName = resp->Value();
    const TiXmlElement* result = resp->FirstChildElement();
    // The result must be the response's very first node, with no text or comment before it, and
    // must have text.
    if (!result || resp->FirstChild() != result || !result->GetText())
        return;
    out->resultName = result->Value();
    out->result = atoi(result->GetText());
    // The element after the result, or null when the reply has none; the failure cases check for
    // null.
    out->record = result->NextSiblingElement();
    out->ok = true;
}

std::string FieldOf(const TiXmlElement* record, const char* name)
{
    const TiXmlElement* e = record ? record->FirstChildElement(name) : nullptr;
    // Returns "" for a null record, a missing child or an element without text alike, so tests
    // cannot tell these apart.
    return e && e->GetText() ? e->GetText() : "";
}

int CountChildren(const TiXmlElement* e)
{
    int n = 0;
    // Counts only direct child elements, and 0 for a null element, so the empty-array check also
    // works on a missing record.
    for (const TiXmlElement* c = e ? e->FirstChildElement() : nullptr; c; c = c->NextSiblingElement())
        ++n;
    return n;
}

class QmsimTest : public ::testing::Test
{
protected:
    // Both listeners take port 0, so the system picks free ports, which PortAfter then reads from
    // the log. A caller's extra list replaces the default --server-address pair.
    void Start(std::vector<std::string> extra = {"--server-address", "upd.test.example"})
    {
        std::vector<std::string> argv = {BuildBinary("qmsim"), "--accounts", dir.Write("accounts.conf", AccountsFile()),
                                         "--web",              "127.0.0.1:0", "--update", "127.0.0.1:0",
                                         "--control",          control,       "--log",    log};
        argv.insert(argv.end(), extra.begin(), extra.end());
        ASSERT_TRUE(sim.Start(argv, "", dir.File("stderr")));
        // The log's "ready" line means both listeners are up. On timeout, the simulator's stderr
        // is printed.
        ASSERT_TRUE(WaitForFileText(log, "ready", 10000)) << ReadFileText(dir.File("stderr"));
        webPort = PortAfter("listen web ");
        updatePort = PortAfter("listen update ");
    }

    // The port of the "ADDR:PORT" that follows `label` in the log.
    unsigned short PortAfter(const std::string& label)
    {
        std::string text = ReadFileText(log);
        size_t at = text.find(label);
        size_t colon = at == std::string::npos ? at : text.find(':', at);
        EXPECT_NE(colon, std::string::npos) << text;
        return colon == std::string::npos ? 0 : static_cast<unsigned short>(atoi(text.c_str() + colon + 1));
    }

    // Replaces the control file in one step, so the simulator never reads half of it.
    void Control(const std::string& words)
    {
        // The new text is written under another name and then renamed over the control file. The
        // tests write an empty text to turn every switch off again.
        dir.Write("control.new", words);
        ASSERT_EQ(rename(dir.File("control.new").c_str(), control.c_str()), 0);
    }

    std::string Log() { return ReadFileText(log); }

    TempDir dir;
    // log and control are built from dir in their initializers, so dir must stay declared above
    // them.
    std::string log = dir.File("qmsim.log");
    std::string control = dir.File("control");
    ChildProcess sim;
    unsigned short webPort = 0;
    unsigned short updatePort = 0;
};

TEST_F(QmsimTest, LoginWithTheRightAnswerListsAndRegistersTheDomains)
{
    // Each account logs in once, registering its own domains plus other.example, which the server
    // must refuse with 550.
    Start();
    struct Case
    {
        const char* user;
        const char* password;
        std::vector<std::string> domains;
    } cases[] = {
        {"testuser", "secret", {"a.test.example", "b.test.example"}},
        {kLongUser32, "p32", {"x.test.example"}},
        {kLongUser40, "p40", {"y.test.example"}},
    };
    std::vector<int> chats;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.user);
        Transcript t = LoginAs(updatePort, c.user, c.password, {"other.example"});
        ASSERT_FALSE(t.closed);
        std::vector<std::string> want = {"220 Quillmoor update server ready", "", "250 auth ok"};
        want.insert(want.end(), c.domains.begin(), c.domains.end());
        want.push_back(".");
        for (const auto& d : c.domains)
            want.push_back("250 " + d + " registered");
        want.push_back("550 other.example not registered");
        want.push_back("250 " + std::to_string(t.chat) + " 100");
        want.push_back("221 bye");
        ASSERT_EQ(t.lines.size(), want.size());
        EXPECT_EQ(t.challenge.size(), 16u);
        EXPECT_EQ(t.lines[1].substr(0, 4), "334 ");
        // The key line differs on every login, so only its "334 " prefix is checked and the rest
        // is copied into the expectation.
        want[1] = t.lines[1];
        EXPECT_EQ(t.lines, want);
        EXPECT_EQ(t.start, 100);
        // The log must name the same chat ID the client parsed, with start 100.
        EXPECT_NE(Log().find("login " + std::string(c.user) + " ok chat=" + std::to_string(t.chat) + " start=100"),
                  std::string::npos);
        // Chat IDs must differ across the three logins.
        for (int earlier : chats)
            EXPECT_NE(t.chat, earlier);
        chats.push_back(t.chat);
    }
    // Two fresh logins of the same account must get different challenges.
    EXPECT_NE(LoginAs(updatePort, "testuser", "secret").challenge, LoginAs(updatePort, "testuser", "secret").challenge);
}

TEST_F(QmsimTest, WrongLoginAnswersGet535AndTheConnectionEnds)
{
    Start();
    struct Case
    {
        const char* name;
        const char* control;
        // A plain function pointer, so each case's lambda must capture nothing.
        std::string (*answer)(const std::string& challenge);
        const char* logged;
    } cases[] = {
        {"wrong password", "", [](const std::string& ch) { return AuthText("testuser", "Secret", ch); },
         "login testuser auth failed: wrong password digest"},
        {"unknown account", "", [](const std::string& ch) { return AuthText("nobody", "secret", ch); },
         "login nobody auth failed: unknown account"},
        {"wrong clientinfo", "", [](const std::string& ch) { return AuthText("testuser", "secret", ch, 0x03010807); },
         "login testuser auth failed: wrong clientinfo"},
        {"not Base64 of auth data", "", [](const std::string&) { return std::string("!!!!\r\n"); },
         "auth failed: malformed auth data (0 bytes)"},
        {"refuse-logins", "refuse-logins\n", [](const std::string& ch) { return AuthText("testuser", "secret", ch); },
         "login testuser auth failed: refused (refuse-logins)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Control(c.control);
        Transcript t = DriveLogin(updatePort, c.answer);
        // Three lines: greeting, key line and the 535 refusal, after which DriveLogin finds the
        // connection ended.
        ASSERT_EQ(t.lines.size(), 3u);
        EXPECT_EQ(t.lines[2], "535 auth failed");
        EXPECT_TRUE(t.closed);
        EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
    }
    // Clearing the control file must end refuse-logins, so a normal login succeeds again.
    Control("");
    EXPECT_TRUE(LoginAs(updatePort, "testuser", "secret").Has("250 auth ok"));
}

TEST_F(QmsimTest, DropAfterHangsUpRightAfterThatStep)
{
    Start();
    struct Case
    {
        const char* step;
        // For testuser: greeting 1, key 2, auth reply 3, then two domains and "." make 6, then two
        // "registered" lines make 8, and the chat-ID line makes 9.
        size_t lines;   // server lines received before the hang-up
        const char* last;
    } cases[] = {
        {"greeting", 1, "220 Quillmoor update server ready"},
        {"key", 2, nullptr},   // the key line
        {"auth", 3, "250 auth ok"},
        {"domains", 6, "."},
        {"confirm", 8, "250 b.test.example registered"},
        {"chatid", 9, nullptr},   // the chat-ID line; no goodbye after quit
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.step);
        Control(std::string("drop-after=") + c.step + "\n");
        Transcript t = LoginAs(updatePort, "testuser", "secret");
        EXPECT_TRUE(t.closed);
        ASSERT_EQ(t.lines.size(), c.lines);
        if (c.last)
        {
            EXPECT_EQ(t.lines.back(), c.last);
        }
        EXPECT_NE(Log().find(std::string("dropped after ") + c.step), std::string::npos);
    }
    // The log gets exactly one "dropped after" line per case, so six in all.
    EXPECT_EQ(CountInFile(log, "dropped after"), 6);
}

// A keepalive packet as the client sends it: chat ID in clear, the rest enciphered with the challenge.
std::string Keepalive(const Transcript& login, uint32_t op, uint32_t id, uint32_t sum)
{
    // Twenty bytes: chat ID, operation, sequence ID, checksum and a zero word, each 4 bytes
    // little-endian. The checksum is chosen by callers so that op+id+sum wraps to 0; for op 10 and
    // id 100 it is 0-110.
    std::string p;
    PutLE32(&p, uint32_t(login.chat));
    PutLE32(&p, op);
    PutLE32(&p, id);
    PutLE32(&p, sum);
    PutLE32(&p, 0);
    // The key is the raw 16-byte challenge. Bytes 4..19 are two 8-byte Blowfish blocks, enciphered
    // in place, and the chat ID stays in clear.
    CBlowfish cipher(reinterpret_cast<const unsigned char*>(login.challenge.data()), unsigned(login.challenge.size()));
    cipher.EnCode(&p[4], &p[4], 16);
    return p;
}

// Sends one datagram and returns the one reply ("" when none comes within waitMs).
std::string UdpExchange(unsigned short port, const std::string& packet, int waitMs = 3000,
                        const char* host = "127.0.0.1")
{
    // The socket is connected, so by UDP rules recv takes datagrams only from the address it was
    // sent to. A reply from any other address counts as none.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, host, &sa.sin_addr);
    sa.sin_port = htons(port);
    connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    send(fd, packet.data(), packet.size(), 0);
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    // A timeout, an error or an empty datagram all give "".
    ssize_t n = poll(&p, 1, waitMs) == 1 ? recv(fd, buf, sizeof(buf), 0) : -1;
    close(fd);
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

TEST_F(QmsimTest, KeepaliveGetsAnEncipheredReplyShapedByTheSwitches)
{
    Start();
    Transcript login = LoginAs(updatePort, "testuser", "secret");
    ASSERT_GT(login.chat, 0);
    struct Case
    {
        const char* control;
        uint32_t op;   // expected operation in the reply
        uint32_t idAhead;
    } cases[] = {{"", 11, 0}, {"op1000\n", 1000, 0}, {"seq-jump\n", 11, 10}, {"# both\nop1000\nseq-jump\n", 1000, 10}};
    uint32_t id = 100;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.control);
        Control(c.control);
        std::string reply = UdpExchange(updatePort, Keepalive(login, 10, id, 0u - 10u - id));
        // 24 bytes: the 20-byte layout of Keepalive plus four clear bytes after the enciphered
        // block.
        ASSERT_EQ(reply.size(), 24u);
        CBlowfish cipher(reinterpret_cast<const unsigned char*>(login.challenge.data()), 16);
        cipher.DeCode(&reply[4], &reply[4], 16);
        EXPECT_EQ(GetLE32(reply, 0), uint32_t(login.chat));
        EXPECT_EQ(GetLE32(reply, 4), c.op);
        EXPECT_EQ(GetLE32(reply, 8), id + c.idAhead);
        // The reply follows the same rule, op+id+sum wrapping to 0.
        EXPECT_EQ(GetLE32(reply, 4) + GetLE32(reply, 8) + GetLE32(reply, 12), 0u);
        EXPECT_EQ(GetLE32(reply, 16), 0u);
        EXPECT_EQ(reply.substr(20), std::string("\x7f\x00\x00\x01", 4));
        // The next ID skips past the one the server just answered; with seq-jump, 100 answered as
        // 110 moves on to 111.
        id = id + c.idAhead + 1;
    }
    EXPECT_NE(Log().find("keepalive chat=" + std::to_string(login.chat) + " id=100 op=10 -> 11"), std::string::npos);

    struct Dropped
    {
        const char* name;
        const char* control;
        std::string packet;
        const char* logged;
    } dropped[] = {
        {"udp-silent", "udp-silent\n", Keepalive(login, 10, 500, 0u - 510u), "id=500 op=10 -> silent"},
        {"bad sum", "", Keepalive(login, 10, 501, 0u - 510u), "dropped: bad sum"},
        {"short datagram", "", Keepalive(login, 10, 502, 0u - 512u).substr(0, 19), "dropped: 19 bytes, not 20"},
        {"unknown chat", "", std::string("\x77\x77\x00\x00", 4) + Keepalive(login, 10, 503, 0u - 513u).substr(4),
         "dropped: unknown chat 30583"},
    };
    for (const Dropped& d : dropped)
    {
        SCOPED_TRACE(d.name);
        Control(d.control);
        // A short 500 ms wait is enough, since a dropped packet gets no reply at all.
        EXPECT_EQ(UdpExchange(updatePort, d.packet, 500), "");
        EXPECT_NE(Log().find(d.logged), std::string::npos) << Log();
    }
    Control("");
    // With the switches cleared, the original session answers again.
    EXPECT_EQ(UdpExchange(updatePort, Keepalive(login, 10, 600, 0u - 610u)).size(), 24u);

    // A new login of the account ends the old session: its chat ID is no longer answered.
    Transcript again = LoginAs(updatePort, "testuser", "secret");
    ASSERT_GT(again.chat, 0);
    EXPECT_EQ(UdpExchange(updatePort, Keepalive(login, 10, 601, 0u - 611u), 500), "");
    // The new session's sequence can start again at 100.
    EXPECT_EQ(UdpExchange(updatePort, Keepalive(again, 10, 100, 0u - 110u)).size(), 24u);
}

// The client's UDP socket is connected to the address it logged in to and takes replies from
// that address only, also when the simulator listens on all addresses.
TEST_F(QmsimTest, KeepaliveIsAnsweredFromTheAddressItWasSentTo)
{
    Start({"--update", "0.0.0.0:0"});
    Transcript login = LoginAs(updatePort, "testuser", "secret");
    ASSERT_GT(login.chat, 0);
    // Both are loopback addresses. Each reply must come from the exact address it was sent to, or
    // the connected socket discards it.
    for (const char* to : {"127.0.0.1", "127.0.0.2"})
    {
        SCOPED_TRACE(to);
        EXPECT_EQ(UdpExchange(updatePort, Keepalive(login, 10, 100, 0u - 110u), 3000, to).size(), 24u);
    }
}

TEST_F(QmsimTest, GetMiscInfoChecksTheAuthHeader)
{
    Start();
    const std::string params = "<clientversion>3.1.8.0</clientversion>";
    struct Case
    {
        const char* name;
        const char* control;
        const char* account;
        const char* password;
        int result;
    } cases[] = {
        {"right credentials", "", "testuser", "secret", 0},
        {"wrong password", "", "testuser", "secret ", 1},
        {"unknown account", "", "nobody", "secret", 1},
        {"no AuthHeader", "", nullptr, "", 1},
        {"ws-fail", "ws-fail\n", "testuser", "secret", 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Control(c.control);
        HttpReply http = Exchange(webPort, SoapRequest("/userinfo.asmx", "GetMiscInfo", c.account, c.password, params));
        EXPECT_EQ(http.status, 200);
        SoapReply soap;
        ParseSoap(http.body, &soap);
        ASSERT_TRUE(soap.ok) << http.body;
        EXPECT_EQ(soap.responseName, "GetMiscInfoResponse");
        EXPECT_EQ(soap.resultName, "GetMiscInfoResult");
        EXPECT_EQ(soap.result, c.result);
        // Any non-zero result must come without a record element.
        if (c.result != 0)
        {
            EXPECT_EQ(soap.record, nullptr);
            continue;
        }
        ASSERT_NE(soap.record, nullptr);
        EXPECT_EQ(FieldOf(soap.record, "ClientIP"), "127.0.0.1");
        // The name given by Start's default --server-address.
        EXPECT_EQ(FieldOf(soap.record, "QMServer"), "upd.test.example");
        EXPECT_EQ(FieldOf(soap.record, "UserType"), "2");
        EXPECT_EQ(FieldOf(soap.record, "LastClientVersion"), "3.1.8.0");
        EXPECT_NE(FieldOf(soap.record, "NoticePageUrl"), "");
    }
    EXPECT_NE(Log().find("web GetMiscInfo account=testuser result=0"), std::string::npos);
    EXPECT_NE(Log().find("web GetMiscInfo account=nobody result=1"), std::string::npos);
    EXPECT_NE(Log().find("web GetMiscInfo account=testuser result=2"), std::string::npos);
}

TEST_F(QmsimTest, QueriesReturnTheAccountsRecords)
{
    Start();
    struct Case
    {
        const char* path;
        const char* method;
        const char* recordElement;   // null: a single record, fields directly under the second child
        int records;
        const char* field;   // of the first record
        const char* value;
    } cases[] = {
        {"/UserInfo.asmx", "GetUserInfo", nullptr, 1, "Email", "t@test.example"},
        {"/UserInfo.asmx", "GetUserExtInfo", nullptr, 1, "City", "Testham & <Sons>"},
        {"/DomainRootInfo.asmx", "GetDomainRoots", "DomainRootEntity", 1, "Dns", "ns.test.example"},
        {"/DomainInfo.asmx", "GetDomains", "DomainEntity", 2, "DomainName", "a.test.example"},
        {"/serviceinfo.asmx", "GetDomainService", "ServiceEntity", 1, "ServiceName", "Pro"},
        {"/serviceinfo.asmx", "GetServiceList", "ServiceTypeEntity", 2, "ServicePrice", "0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.method);
        HttpReply http = Exchange(webPort, SoapRequest(c.path, c.method, "testuser", "secret"));
        EXPECT_EQ(http.status, 200);
        SoapReply soap;
        ParseSoap(http.body, &soap);
        ASSERT_TRUE(soap.ok) << http.body;
        EXPECT_EQ(soap.resultName, std::string(c.method) + "Result");
        EXPECT_EQ(soap.result, 0);
        ASSERT_NE(soap.record, nullptr);
        const TiXmlElement* first = soap.record;
        if (c.recordElement)
        {
            EXPECT_EQ(CountChildren(soap.record), c.records);
            first = soap.record->FirstChildElement();
            ASSERT_NE(first, nullptr);
            EXPECT_STREQ(first->Value(), c.recordElement);
        }
        EXPECT_EQ(FieldOf(first, c.field), c.value);

        // The same query with a wrong password must give result 1 and no record.
        HttpReply refused = Exchange(webPort, SoapRequest(c.path, c.method, "testuser", "wrong"));
        SoapReply no;
        ParseSoap(refused.body, &no);
        EXPECT_EQ(no.result, 1);
        EXPECT_EQ(no.record, nullptr);
    }

    // The user records carry the account and its level even when the file does not say them.
    HttpReply user = Exchange(webPort, SoapRequest("/userinfo.asmx", "GetUserInfo", "testuser", "secret"));
    SoapReply u;
    ParseSoap(user.body, &u);
    EXPECT_EQ(FieldOf(u.record, "Account"), "testuser");
    EXPECT_EQ(FieldOf(u.record, "UserType"), "2");
    EXPECT_EQ(FieldOf(u.record, "Money1"), "42");

    // An account without records gets an empty array, which the client reads as no records.
    HttpReply empty = Exchange(webPort, SoapRequest("/DomainInfo.asmx", "GetDomains", kLongUser32, "p32"));
    SoapReply e;
    ParseSoap(empty.body, &e);
    EXPECT_EQ(e.result, 0);
    EXPECT_EQ(CountChildren(e.record), 0);

    struct Fault
    {
        const char* path;
        const char* method;
    } faults[] = {{"/userinfo.asmx", "GetWeather"}, {"/DomainInfo.asmx", "GetMiscInfo"}};
    for (const Fault& f : faults)
    {
        SCOPED_TRACE(f.method);
        HttpReply http = Exchange(webPort, SoapRequest(f.path, f.method, "testuser", "secret"));
        EXPECT_EQ(http.status, 500);
        EXPECT_NE(http.body.find("<soap:Fault><faultcode>soap:Client</faultcode>"), std::string::npos) << http.body;
    }
}

TEST_F(QmsimTest, HttpKeepAliveAndExpectContinue)
{
    Start();
    std::string call = SoapRequest("/userinfo.asmx", "GetMiscInfo", "testuser", "secret");
    size_t split = call.find("\r\n\r\n") + 4;
    // split is just past the blank line. Cutting two bytes earlier keeps the last header's CR LF,
    // so the Expect header goes in before a new blank line.
    std::string head = call.substr(0, split - 2) + "Expect: 100-continue\r\n\r\n";

    int fd = ConnectLoopback(webPort);
    SendAll(fd, head);
    EXPECT_EQ(RecvUntil(fd, "\r\n\r\n", 5000), "HTTP/1.1 100 Continue\r\n\r\n");
    // The body is sent in two parts with a pause between, so the server must wait for the full
    // Content-Length before it answers.
    SendAll(fd, call.substr(split, 10));
    usleep(50000);
    SendAll(fd, call.substr(split + 10));
    HttpReply first = ReadReply(fd);
    EXPECT_EQ(first.status, 200);
    EXPECT_NE(first.head.find("Connection: keep-alive"), std::string::npos);

    // Two requests back to back on the same connection, answered in order.
    SendAll(fd, call + SoapRequest("/DomainInfo.asmx", "GetDomains", "testuser", "secret"));
    HttpReply second = ReadReply(fd), third = ReadReply(fd);
    EXPECT_EQ(second.body, first.body);
    EXPECT_NE(third.body.find("<GetDomainsResult>0</GetDomainsResult>"), std::string::npos);
    close(fd);
}

TEST_F(QmsimTest, MalformedHttpGetsAClearRefusalAndTheServiceGoesOn)
{
    Start();
    std::string good = SoapRequest("/userinfo.asmx", "GetMiscInfo", "testuser", "secret");
    // A minimal valid POST around an arbitrary body, without Content-Type.
    auto post = [](const std::string& body) {
        return "POST /userinfo.asmx HTTP/1.1\r\nHost: x\r\nSOAPAction: \"" + std::string(QM_SERVICE_NAMESPACE) +
               "GetMiscInfo\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    std::string deep;
    // 5000 unclosed <a> tags, 15000 bytes in all.
    for (int i = 0; i < 5000; ++i)
        deep += "<a>";
    struct Case
    {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"garbage request line", "HELLO THERE\r\n\r\n", 400},
        {"header without colon", "POST /userinfo.asmx HTTP/1.1\r\nHost x\r\n\r\n", 400},
        {"bad Content-Length", "POST /userinfo.asmx HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
        {"negative Content-Length", "POST /userinfo.asmx HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400},
        {"header line too long", "POST /userinfo.asmx HTTP/1.1\r\nX-Long: " + std::string(9000, 'x') + "\r\n\r\n", 400},
        {"body not XML", post("<<<>>>"), 400},
        {"XML but no envelope", post("<hello/>"), 400},
        {"nested 5000 deep", post(deep), 400},
        {"NUL bytes in body", post(std::string("\0\0<soap:Envelope\0", 17)), 400},
        {"huge body announced", "POST /userinfo.asmx HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n", 413},
        {"chunked body", "POST /userinfo.asmx HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
        {"POST without length", "POST /userinfo.asmx HTTP/1.1\r\nHost: x\r\n\r\n", 411},
        {"GET", "GET /userinfo.asmx HTTP/1.1\r\n\r\n", 405},
        {"unknown path", "POST /nothing.asmx HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 404},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        HttpReply r = Exchange(webPort, c.request);
        EXPECT_EQ(r.status, c.status) << r.head;
        // Each refusal body must mention its own status number.
        EXPECT_NE(r.body.find(std::to_string(c.status)), std::string::npos) << r.body;
    }
    // The log must hold exactly 12 lines with this text for the 14 cases above.
    EXPECT_EQ(CountInFile(log, "web bad request from 127.0.0.1:"), 12);
    EXPECT_TRUE(sim.Running());
    EXPECT_NE(Exchange(webPort, good).body.find("<GetMiscInfoResult>0</GetMiscInfoResult>"), std::string::npos);

    // A connection that closes half-way through a request costs nothing either.
    int fd = ConnectLoopback(webPort);
    // Half a request, then the client hangs up; the next full request must still get 200.
    SendAll(fd, good.substr(0, good.size() / 2));
    close(fd);
    EXPECT_EQ(Exchange(webPort, good).status, 200);
}

TEST_F(QmsimTest, StopsCleanlyOnSigtermWithConnectionsOpen)
{
    Start();
    int idleWeb = ConnectLoopback(webPort);
    // This login is left waiting after the greeting when the signal arrives.
    int halfLogin = ConnectLoopback(updatePort);
    EXPECT_EQ(RecvUntil(halfLogin, "\r\n", 5000), "220 Quillmoor update server ready\r\n");
    sim.Signal(SIGTERM);
    // Exit status 0 within 10 seconds, with both connections still open on the client side.
    EXPECT_EQ(sim.Wait(10000), 0);
    EXPECT_NE(Log().find("stopping on SIGTERM"), std::string::npos);
    EXPECT_NE(Log().find("stopped"), std::string::npos);
    // The half-done login must see its connection end with no further bytes.
    EXPECT_EQ(RecvUntilClose(halfLogin, 2000), "");
    close(idleWeb);
    close(halfLogin);
}

TEST(Qmsim, RefusesBadStartsWithAClearReason)
{
    TempDir dir;
    std::string good = dir.Write("good.conf", "[account a]\npassword = x\n");
    // Holds a loopback port open for the whole test, so the simulator's listen on it must fail.
    LoopbackPeer taken;   // a port that is in use
    std::string takenAt = "127.0.0.1:" + std::to_string(taken.Port());
    struct Case
    {
        const char* name;
        std::string file;   // accounts file content ("" = the good file)
        std::vector<std::string> args;
        int status;
        const char* says;
    } cases[] = {
        {"unknown key", "[account a]\npassword = x\ncolour = red\n", {}, 2, ":3: unknown key \"colour\""},
        {"short record", "[account a]\npassword = x\ndomainroot = a|b\n", {}, 2, ":3: domainroot needs 5 values"},
        {"no password", "[account a]\ndomain = a.example\n", {}, 2, "account \"a\" has no password line"},
        {"key outside a section", "password = x\n", {}, 2, ":1: \"password\" before any section"},
        {"duplicate account", "[account a]\npassword = x\n[account a]\n", {}, 2, ":3: account \"a\" defined twice"},
        {"no accounts", "# nothing\n", {}, 2, "no [account NAME] section"},
        {"bad usertype", "[account a]\npassword = x\nusertype = one\n", {}, 2, "usertype must be an integer"},
        {"bad address", "", {"--update", "localhost:6060"}, 1, "not a dotted IPv4 address"},
        {"bad drop step", "", {"--drop-after=login"}, 1, "--drop-after needs one of"},
        {"unknown option", "", {"--loud"}, 1, "unknown option --loud"},
        {"port taken", "", {"--update", takenAt}, 3, "cannot listen on"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string file = c.file.empty() ? good : dir.Write("bad.conf", c.file);
        // Later options win, so a case's --update replaces the free port.
        std::vector<std::string> argv = {BuildBinary("qmsim"), "--accounts", file, "--no-web", "--update", "127.0.0.1:0"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = RunCapture(argv, "", 10000);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }

    // Every option and switch must be named in the --help output.
    RunResult help = RunCapture({BuildBinary("qmsim"), "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* word : {"--accounts", "--web", "--no-web", "--update", "--server-address", "--control", "--log",
                             "--udp-silent", "--op1000", "--seq-jump", "--refuse-logins", "--drop-after", "--ws-fail"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
}

TEST(Qmsim, ReportsTheUpdateAddressAsServerByDefault)
{
    TempDir dir;
    std::string accounts = dir.Write("a.conf", "[account a]\npassword = x\n");
    ChildProcess sim;
    ASSERT_TRUE(sim.Start({BuildBinary("qmsim"), "--accounts", accounts, "--no-web", "--update", "0.0.0.0:0", "--log",
                           dir.File("log")},
                          "", ""));
    ASSERT_TRUE(WaitForFileText(dir.File("log"), "ready", 10000));
    std::string text = ReadFileText(dir.File("log"));
    // With no --server-address and an update listener on all addresses, the reported server is
    // 127.0.0.1. The trailing space makes the match cover the whole address.
    EXPECT_NE(text.find("server-address=127.0.0.1 "), std::string::npos) << text;
    // --no-web must leave out the web listener and its log line.
    EXPECT_EQ(text.find("listen web"), std::string::npos);
}

}  // namespace
