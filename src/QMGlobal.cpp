#include "QMGlobal.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "clock.h"
#include "strutil.h"

QMGlobal* qmglobal = nullptr;
char szConfigFile[256] = QM_DEFAULT_CONFIG_FILE;

QMGlobal::QMGlobal()
{
    init();
}

QMGlobal::~QMGlobal() = default;

std::recursive_mutex& QMGlobal::StateMutex()
{
    static std::recursive_mutex m;
    return m;
}

void QMGlobal::init()
{
    QMStateLock lock(StateMutex());
    qm_copy(szHost, QM_DEFAULT_UPDATE_HOST);
    qm_copy(szServiceHost, QM_BUILTIN_SERVICE_HOST);
    qm_copy(szUserID, "");
    qm_copy(szUserPWD, "");
    qm_copy(szBindAddress, "0.0.0.0");
    nUserType = 0;
    nPort = 6060;
    bTcpUpdateSuccessed = false;
    memset(szChallenge, 0, sizeof(szChallenge));
    nChallengeLen = 0;
    nChatID = 0;
    nStartID = 0;
    nLastResponseID = 0;
    tmLastResponse = -1;
    nAddressIndex = 0;
    qm_copy(szTcpConnectAddress, "");
    cLastResult = -1;
    ip = 0;
    httpdPort = 6160;
    qm_copy(httproot, QM_DEFAULT_WEBROOT);
    qm_copy(runas, "");
    uptime = qmclock()->Now();
    lasttcptime = 0;
    memset(szActiveDomains, 0, sizeof(szActiveDomains));
    qm_copy(szActiveDomains[0], ".");
    bRunasDaemon = false;
    bInteractiveStartup = false;
    bStartMiniHttp = true;
    qm_copy(logFile, QM_DEFAULT_LOG_FILE);
    logLevel = 1;
    qm_copy(szWeblang, "en");
}

// ---- configuration writer ----

namespace
{
enum WriteOutcome
{
    kWritten,
    kFailed,
    kNoNewFile,   // the directory refuses a new file or the rename: rewrite in place instead
};

void appendLine(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendLine(std::string& out, const char* fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    qm_vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    out += line;
    out += '\n';
}

std::string configText(const QMGlobal& g)
{
    std::string out;
    appendLine(out, "[settings]");
    appendLine(out, "szBindAddress = %s", g.szBindAddress);
    appendLine(out, "szHost = %s", g.szHost);
    appendLine(out, "szServiceHost = %s", g.szServiceHost);
    appendLine(out, "szUserID = %s", g.szUserID);
    appendLine(out, "szUserPWD = %s", g.szUserPWD);
    appendLine(out, "nUserType = %d", g.nUserType);
    appendLine(out, "bStartMiniHttp = %d", g.bStartMiniHttp ? 1 : 0);
    appendLine(out, "httproot = %s", g.httproot);
    appendLine(out, "runas = %s", g.runas);
    appendLine(out, "szWeblang = %s", g.szWeblang);
    appendLine(out, "%s", "");
    appendLine(out, "[log]");
    appendLine(out, "file = %s", g.logFile);
    appendLine(out, "level = %d", g.logLevel);
    return out;
}

// Follows symbolic links at path, so that the file behind a link is rewritten and the link stays.
bool resolveTarget(const char* path, std::string* target)
{
    std::string p = path;
    for (int depth = 0; depth < 40; ++depth)
    {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        {
            *target = p;
            return true;
        }
        char link[PATH_MAX];
        ssize_t n = readlink(p.c_str(), link, sizeof(link) - 1);
        if (n <= 0)
            return false;
        link[n] = '\0';
        if (link[0] == '/')
            p = link;
        else
        {
            size_t slash = p.rfind('/');
            p = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + link;
        }
    }
    return false;
}

std::string dirOf(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool writeAll(int fd, const std::string& text)
{
    size_t off = 0;
    while (off < text.size())
    {
        ssize_t n = pwrite(fd, text.data() + off, text.size() - off, off_t(off));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        off += size_t(n);
    }
    return true;
}

void syncDir(const std::string& dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        fsync(fd);
        close(fd);
    }
}

// Writes a new file beside the old one and renames it over it, so that a crash or a full disk
// leaves either the old file or the new one, never a cut one.
WriteOutcome writeReplacing(const std::string& target, const std::string& text, const struct stat* old)
{
    std::string dir = dirOf(target);
    size_t slash = target.rfind('/');
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string tmpl = dir + "/." + base + ".XXXXXX";
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    tmp.push_back('\0');

    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES || errno == EPERM ? kNoNewFile : kFailed;
    // Keep the owner of a file that root rewrites, so a daemon that runs as that owner still can.
    if (old != nullptr && (old->st_uid != geteuid() || old->st_gid != getegid()) &&
        fchown(fd, old->st_uid, old->st_gid) != 0)
    {
    }
    bool ok = fchmod(fd, 0600) == 0 && writeAll(fd, text) && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    if (!ok)
    {
        unlink(tmp.data());
        return kFailed;
    }
    if (rename(tmp.data(), target.c_str()) != 0)
    {
        int err = errno;
        unlink(tmp.data());
        // A sticky directory or a bind-mounted file refuses the rename but not a rewrite.
        return err == EACCES || err == EPERM || err == EBUSY ? kNoNewFile : kFailed;
    }
    syncDir(dir);
    return kWritten;
}

// The fall-back for a file whose directory takes no new file. The old bytes are overwritten
// before the file is cut to its new length, so a failed write never leaves it empty.
bool writeInPlace(const std::string& target, const std::string& text)
{
    int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (ok && fchmod(fd, 0600) != 0)
    {
        // Not the owner: the owner's mode stays; the rewrite itself is still allowed.
    }
    ok = ok && writeAll(fd, text) && ftruncate(fd, off_t(text.size())) == 0 && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    return ok;
}
}

bool QMGlobal::Writeconfig(const char* szFilename)
{
    if (szFilename == nullptr || szFilename[0] == '\0')
        return false;
    // Held for the whole write: two writes never interleave, and no setting changes under it.
    QMStateLock lock(StateMutex());
    std::string text = configText(*this);

    std::string target;
    if (!resolveTarget(szFilename, &target))
        return false;
    struct stat st;
    bool exists = stat(target.c_str(), &st) == 0;
    if (!exists && errno != ENOENT)
        return false;
    if (exists)
    {
        // Only a plain file is a configuration file; and one that we may not write stays as it
        // is, even where its directory would let a rename replace it.
        if (!S_ISREG(st.st_mode) || faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
            return false;
    }

    switch (writeReplacing(target, text, exists ? &st : nullptr))
    {
    case kWritten:
        return true;
    case kFailed:
        return false;
    case kNoNewFile:
        break;
    }
    return writeInPlace(target, text);
}
