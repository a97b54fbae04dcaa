// The status report: Httpd::Report, Httpd::ReportError, QMGlobal::HtmlReport and the texts of
// the status codes. The Chinese texts are GBK bytes; the comment beside each gives its meaning.
#include "httpd/report.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <ctime>
#include <string>

#include "QMGlobal.h"
#include "clock.h"
#include "httpd/httpd.h"
#include "strutil.h"

// Takes one %d, the body length in bytes.
#define REPORT_HEADER                                                                              \
    "HTTP/1.1 200 OK\nServer: Quillmoor minihttpd /1.0 pre3\nCache-Control: no-cache\nPragma: "   \
    "no-cache\nKeep-Alive: timeout=1, max=5\nContent-length: %d\nContent-Type: text/html\n\n"

// The fixed body that ReportError sends.
#define ERROR_BODY "<h1>Specified file NOT FOUND!"

// The nine values, the same for both languages: 11 conversions.
#define INFO_VALUES                                                                                \
    "var arrInfoVal = Array(\"%s\",\"%s\",\"<font color=%s>%s / %s</font>\",\"%s\",\"%s\",\"%d\","  \
    "\"%s\",\"%s\",\"%s\");"

// The key and title arrays contain no conversions, so the format arguments are exactly the 11 of
// INFO_VALUES, in order.
#define EN_TEMPLATE                                                                                \
    "var arrInfoKey = Array(\"Passport\",\"Service type\",\"Status\",\"Server address\","           \
    "\"Startup time\",\"No-reconnect time\",\"Last keepalive\",\"Client IP\",\"Client Version\");" \
    INFO_VALUES                                                                                    \
    "var arrTitle = Array("                                                                        \
    "'<strong><span class=\"f14\">Quillmoor linux client</span> </strong><span "                  \
    "class=\"style1\">Status report</span>',"                                                      \
    "'&nbsp;&nbsp;<strong>Runtime information</strong> ',"                                        \
    "'&nbsp;&nbsp;<strong>Active domains</strong>',"                                               \
    "'<a href=\"#\">Register</a>',"                                                                \
    "'<a href=\"#\">Call US</a>',"                                                                 \
    "'<a href=\"#\">QuillMan</a>',"                                                                \
    "'<a href=\"#\">Pay</a>',"                                                                     \
    "'&nbsp;&nbsp;',"                                                                              \
    "'<a href=\"/index.html?lang=cn\">" "\xbc\xf2\xcc\xe5\xd6\xd0\xce\xc4" /* 简体中文 */ "</a>');"

// Uses the same conversions in the same order as EN_TEMPLATE, so HtmlReport passes one argument
// list for either language.
#define CN_TEMPLATE                                                                                \
    "var arrInfoKey = Array("                                                                      \
    "\"" "\xbb\xa4\xd5\xd5\xc3\xfb" "\","                         /* 护照名 */                     \
    "\"" "\xb7\xfe\xce\xf1\xc0\xe0\xd0\xcd" "\","                 /* 服务类型 */                   \
    "\"" "\xd4\xda\xcf\xdf\xd7\xb4\xcc\xac" "\","                 /* 在线状态 */                   \
    "\"" "\xc1\xac\xbd\xd3\xb7\xfe\xce\xf1\xc6\xf7" "\","         /* 连接服务器 */                 \
    "\"" "\xb7\xfe\xce\xf1\xc6\xf4\xb6\xaf\xca\xb1\xbc\xe4" "\"," /* 服务启动时间 */               \
    "\"" "\xc1\xac\xbd\xd3\xb1\xa3\xb3\xd6\xca\xb1\xb3\xa4" "\"," /* 连接保持时长 */               \
    "\"" "\xd7\xee\xba\xf3\xd0\xc4\xcc\xf8\xb0\xfc" "\","         /* 最后心跳包 */                 \
    "\"" "\xbf\xcd\xbb\xa7\xb6\xcb" "IP\","                       /* 客户端IP */                   \
    "\"" "\xbf\xcd\xbb\xa7\xb6\xcb\xb0\xe6\xb1\xbe\xba\xc5" "\"" /* 客户端版本号 */                \
    ");"                                                                                           \
    INFO_VALUES                                                                                    \
    "var arrTitle = Array("                                                                        \
    "'<strong><span class=\"f14\">Quillmoor" "\xbf\xcd\xbb\xa7\xb6\xcb" /* 客户端 */               \
    "</span> </strong><span class=\"style1\">" "\xd7\xb4\xcc\xac\xbc\xe0\xca\xd3" /* 状态监视 */   \
    "</span>',"                                                                                    \
    "'&nbsp;&nbsp;<strong>" "\xd4\xcb\xd0\xd0\xd0\xc5\xcf\xa2" /* 运行信息 */ "</strong> ',"       \
    "'&nbsp;&nbsp;<strong>" "\xbc\xa4\xbb\xee" "Quillmoor" /* 激活Quillmoor服务的域名列表 */       \
    "\xb7\xfe\xce\xf1\xb5\xc4\xd3\xf2\xc3\xfb\xc1\xd0\xb1\xed" "</strong>',"                       \
    "'<a href=\"#\">" "\xc9\xea\xc7\xeb\xd3\xf2\xc3\xfb" /* 申请域名 */ "</a>',"                   \
    "'<a href=\"#\">" "\xb5\xe7\xbb\xb0\xd7\xc9\xd1\xaf" /* 电话咨询 */ "</a>',"                   \
    "'<a href=\"#\">Quill" "\xbf\xcd" /* 客 */ "</a>',"                                            \
    "'<a href=\"#\">" "\xd4\xda\xcf\xdf\xd6\xa7\xb8\xb6" /* 在线支付 */ "</a>',"                   \
    "'&nbsp;&nbsp;',"                                                                              \
    "'<a href=\"/index.html?lang=en\">English</a>');"

#define DOMAIN_ENTRY "'<a href=\"http://%s\">%s</a>',"
// Its single %s receives the joined entries or the no-domain placeholder.
#define DOMAIN_STATEMENT "var arrDomains = Array(%s)"
#define NO_DOMAIN "'No domain available!'"

namespace
{
// Maps one status code to its English and Chinese display texts.
struct StatusText
{
    int code;
    const char* en;
    const char* cn;
};

// okConnecting (5) has no text on purpose: the page keeps showing the previous one.
const StatusText kStatusTexts[] = {
    {okConnected, "okConnected", "\xd2\xd1\xc1\xac\xbd\xd3"},                              // 已连接
    {okAuthpassed, "okAuthpassed", "\xc8\xcf\xd6\xa4\xcd\xa8\xb9\xfd"},                    // 认证通过
    {okDomainListed, "okDomainListed", "\xc1\xd0\xb3\xf6\xd3\xf2\xc3\xfb"},                // 列出域名
    {okDomainsRegistered, "okDomainsRegistered", "\xd3\xf2\xc3\xfb\xd2\xd1\xd7\xa2\xb2\xe1"},  // 域名已注册
    {okKeepAliveRecved, "okKeepAliveRecved", "\xca\xd5\xb5\xbd\xd0\xc4\xcc\xf8\xb0\xfc"},  // 收到心跳包
    {okRetrievingMisc, "okRetrievingMisc",
     "\xd5\xfd\xd4\xda\xc8\xa1\xb7\xfe\xce\xf1\xc6\xf7\xd0\xc5\xcf\xa2"},                  // 正在取服务器信息
    {errorConnectFailed, "errorConnectFailed", "\xc1\xac\xbd\xd3\xca\xa7\xb0\xdc"},        // 连接失败
    {errorSocketInitialFailed, "errorSocketInitialFailed",
     "\xb3\xf5\xca\xbc\xbb\xaf\xca\xa7\xb0\xdc"},                                          // 初始化失败
    {errorAuthFailed, "errorAuthFailed", "\xc8\xcf\xd6\xa4\xca\xa7\xb0\xdc"},              // 认证失败
    {errorDomainListFailed, "errorDomainListFailed",
     "\xb6\xc1\xd3\xf2\xc3\xfb\xc1\xd0\xb1\xed\xb4\xed\xce\xf3"},                          // 读域名列表错误
    {errorDomainRegisterFailed, "errorDomainRegisterFailed", "\xd7\xa2\xb2\xe1\xb4\xed\xce\xf3"},  // 注册错误
    {errorUpdateTimeout, "errorUpdateTimeout", "\xb8\xfc\xd0\xc2\xb3\xac\xca\xb1"},        // 更新超时
    {errorKeepAliveError, "errorKeepAliveError", "\xd0\xc4\xcc\xf8\xb0\xfc\xb4\xed\xce\xf3"},  // 心跳包错误
    {errorRetrying, "errorRetrying", "\xd5\xfd\xd4\xda\xd6\xd8\xca\xd4"},                  // 正在重试
    {okNormal, "okNormal", "\xd5\xfd\xb3\xa3"},                                            // 正常
    {okNoData, "okNoData", "\xce\xde\xca\xfd\xbe\xdd"},                                    // 无数据
    {okServerER, "okServerER", "\xb7\xfe\xce\xf1\xc6\xf7\xb7\xb5\xbb\xd8\xb4\xed\xce\xf3"},  // 服务器返回错误
    {errorOccupyReconnect, "errorOccupyReconnect", "\xd0\xe8\xd2\xaa\xd6\xd8\xc1\xac"},    // 需要重连
};

// Linear search that returns the first row with a matching code, or null for an unknown code.
const StatusText* findStatus(int code)
{
    for (const StatusText& t : kStatusTexts)
        if (t.code == code)
            return &t;
    return nullptr;
}

struct LanguageTexts
{
    const char* proUser;
    const char* stdUser;
    const char* online;
    const char* offline;
    const char* noAddress;
};

const LanguageTexts kEnglish = {"Quillmoor professional", "Quillmoor standard", "online", "offline",
                                "waiting for response..."};
const LanguageTexts kChinese = {
    "Quillmoor\xd7\xa8\xd2\xb5\xd3\xc3\xbb\xa7",                       // Quillmoor专业用户
    "Quillmoor\xb1\xea\xd7\xbc\xd3\xc3\xbb\xa7",                       // Quillmoor标准用户
    "\xd4\xda\xcf\xdf",                                                // 在线
    "\xc0\xeb\xcf\xdf",                                                // 离线
    "\xb5\xc8\xb4\xfd\xb7\xfe\xce\xf1\xc6\xf7\xb7\xb5\xbb\xd8...",     // 等待服务器返回...
};

// Worst case of escapeReportValue: six bytes ("&quot;") for each of 255 characters.
const size_t kEscapedSize = 255 * 6 + 1;

// A byte in 0x81..0xfe can start a multi-byte character in the page's encoding.
bool isGbkLead(unsigned char c)
{
    return c >= 0x81 && c <= 0xfe;
}
}

// Each call overwrites the same static buffer. An unknown code leaves the previous text in place,
// which is empty until the first known code because the buffer starts zeroed.
const char* convert_status_code(int nCode)
{
    static char text[64];
    if (const StatusText* t = findStatus(nCode))
        qm_copy(text, t->en);
    return text;
}

// Has its own buffer, separate from the English one, with the same rule for unknown codes.
const char* convert_status_code_cn(int nCode)
{
    static char text[64];
    if (const StatusText* t = findStatus(nCode))
        qm_copy(text, t->cn);
    return text;
}

// The format gives 19 characters plus the terminator, which fits in 32. If conversion fails the
// result is an empty string; the buffer is shared by all calls.
const char* convert_time2string(long time)
{
    static char text[32];
    time_t t = time_t(time);
    struct tm local;
    // localtime_r: the log formats its own time stamps on other threads at the same moment.
    if (localtime_r(&t, &local) == nullptr || strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S", &local) == 0)
        qm_copy(text, "");
    return text;
}

// Builds the escaped text in a std::string, then copies it into out, cut to size bytes. For
// example, "a<b" becomes "a&lt;b".
const char* escapeReportValue(const char* in, char* out, size_t size)
{
    std::string text;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(in);
    while (*p != '\0')
    {
        unsigned char c = p[0];
        if (isGbkLead(c))
        {
            // Mirror the page's GBK decoder: keep every byte it would join into one character.
            unsigned char c1 = p[1];
            // A lead byte followed by a byte in 0x40..0x7e or 0x80..0xfe forms one two-byte
            // character, copied unchanged.
            if ((c1 >= 0x40 && c1 <= 0x7e) || (c1 >= 0x80 && c1 <= 0xfe))
            {
                text.append(reinterpret_cast<const char*>(p), 2);
                p += 2;
                continue;
            }
            // p[2] is read only when c1 is a digit, and p[3] only when p[2] is a lead byte, so
            // neither read goes past the terminator.
            if (c1 >= '0' && c1 <= '9' && isGbkLead(p[2]) && p[3] >= '0' && p[3] <= '9')
            {
                text.append(reinterpret_cast<const char*>(p), 4);
                p += 4;
                continue;
            }
            // A lead byte with no valid follower, such as one just before the terminator, becomes
            // '?'. Only that byte is consumed, so the next byte is judged on its own.
            text += '?';
            ++p;
            continue;
        }
        switch (c)
        {
        case '&': text += "&amp;"; break;
        case '<': text += "&lt;"; break;
        case '>': text += "&gt;"; break;
        case '"': text += "&quot;"; break;
        case '\'': text += "&#39;"; break;
        case '\\': text += "&#92;"; break;
        default:
            // Control bytes become numeric references, so a tab (9) becomes "&#9;".
            if (c < 0x20 || c == 0x7f)
                text += "&#" + std::to_string(int(c)) + ";";
            else
                text += char(c);
        }
        ++p;
    }
    // The callers' buffers of kEscapedSize bytes hold any 255-character input whole.
    qm_strlcpy(out, text.c_str(), size);
    return out;
}

// content must hold kBodySize bytes. The state lock is held to the end, so every field in the
// report comes from one consistent moment. A language other than "cn" or "en" leaves the template
// part empty, and only the domain statement is written.
void QMGlobal::HtmlReport(char* content)
{
    const size_t kBodySize = 4096;
    content[0] = '\0';

    QMStateLock lock(StateMutex());
    const LanguageTexts* lang = nullptr;
    const char* (*statusText)(int) = nullptr;
    const char* tmpl = nullptr;
    if (strcmp(szWeblang, "cn") == 0)
    {
        lang = &kChinese;
        statusText = convert_status_code_cn;
        tmpl = CN_TEMPLATE;
    }
    else if (strcmp(szWeblang, "en") == 0)
    {
        lang = &kEnglish;
        statusText = convert_status_code;
        tmpl = EN_TEMPLATE;
    }

    if (lang != nullptr)
    {
        char user[kEscapedSize];
        char host[kEscapedSize];
        escapeReportValue(szUserID, user, sizeof(user));
        escapeReportValue(szHost, host, sizeof(host));
        // Each time gets its own copy: the formatter's buffer is shared by both calls.
        char started[32];
        char lastKeepalive[32];
        qm_copy(started, convert_time2string(uptime));
        qm_copy(lastKeepalive, convert_time2string(tmLastResponse));
        // 0 when lasttcptime was never set; otherwise the seconds since that time by the same
        // clock.
        int upSeconds = lasttcptime == 0 ? 0 : int(qmclock()->Now() - lasttcptime);
        char address[32];
        if (ip != 0)
        {
            // s_addr takes ip as it is stored, so ip is treated as network byte order. inet_ntoa's
            // result is copied at once into address.
            in_addr a;
            a.s_addr = uint32_t(ip);
            qm_copy(address, inet_ntoa(a));
        }
        else
            qm_copy(address, lang->noAddress);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The order must match INFO_VALUES: user, service type, colour, online state, status text,
        // host, start time, the %d seconds, last keepalive, address, version.
        qm_snprintf(content, kBodySize, tmpl, user, nUserType == 1 ? lang->proUser : lang->stdUser,
                    bTcpUpdateSuccessed ? "#00FF00" : "#FF0000", bTcpUpdateSuccessed ? lang->online : lang->offline,
                    statusText(cLastResult), host, started, upSeconds, lastKeepalive, address, "for linux v1.0.1");
#pragma GCC diagnostic pop
    }

    // The domain statement must fit whole after the template; domains that no longer fit,
    // and any single entry longer than its 255-byte buffer, are left out.
    size_t used = strlen(content);
    // The statement's length minus its "%s" is 24 bytes. With 3000 bytes already used, the budget
    // is 4095 - 3000 - 24 = 1071 bytes for the entries.
    size_t statementOverhead = strlen(DOMAIN_STATEMENT) - 2;
    size_t budget = kBodySize - 1 > used + statementOverhead ? kBodySize - 1 - used - statementOverhead : 0;
    char list[4096];
    list[0] = '\0';
    size_t listLen = 0;
    bool anyDomain = false;
    for (int i = 0; i < QM_MAX_DOMAINS; ++i)
    {
        // The copy stops at QM_DOMAIN_LEN, so a stored name without a terminator is still cut
        // there.
        char name[QM_DOMAIN_LEN + 1];
        qm_strlncpy(name, szActiveDomains[i], QM_DOMAIN_LEN, sizeof(name));
        // The first empty or "." slot ends the domain list.
        if (name[0] == '\0' || strcmp(name, ".") == 0)
            break;
        anyDomain = true;
        char escaped[kEscapedSize];
        escapeReportValue(name, escaped, sizeof(escaped));
        char entry[256];
        size_t entryLen = size_t(qm_format(entry, DOMAIN_ENTRY, escaped, escaped));
        // An entry too long for its buffer is skipped and later domains are still tried. The first
        // entry that exceeds the budget stops the loop instead.
        if (entryLen >= sizeof(entry))
            continue;
        if (listLen + entryLen > budget || listLen + entryLen >= sizeof(list))
            break;
        qm_append(list, entry);
        listLen += entryLen;
    }
    // The placeholder is used only when there is no domain at all. If domains exist but none fit,
    // the statement becomes an empty "Array()".
    if (!anyDomain && strlen(NO_DOMAIN) <= budget)
        qm_copy(list, NO_DOMAIN);
    else if (listLen > 0)
        list[listLen - 1] = '\0';   // the comma after the last entry
    char statement[4096];
    // listLen is within the budget, so the statement fits in its buffer; qm_strlcat still cuts it
    // at kBodySize.
    qm_format(statement, DOMAIN_STATEMENT, list);
    qm_strlcat(content, statement, kBodySize);
}

void Httpd::Report()
{
    time_t now = qmclock()->Now();
    // Sized to match the kBodySize that HtmlReport writes into.
    char body[4096];
    qmglobal->HtmlReport(body);
    int bodyLen = int(strlen(body));
    char header[1024];
    qm_format(header, REPORT_HEADER, bodyLen);
    Put2Send(sock, header, long(strlen(header)));
    Put2Send(sock, body, bodyLen);
    // Records the count, the asking address and the time in the server-wide statistics.
    ++reportcount;
    lastreport_ip = int(ip);
    lastreport_tm = now;
}

void Httpd::ReportError()
{
    const char body[] = ERROR_BODY;
    char header[1024];
    // sizeof(body) - 1 leaves out the terminator.
    qm_format(header, REPORT_HEADER, int(sizeof(body) - 1));
    Put2Send(sock, header, long(strlen(header)));
    Put2Send(sock, body, long(sizeof(body) - 1));
}
