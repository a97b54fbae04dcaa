#include "profile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QMGlobal.h"
#include "strutil.h"

const char* Section::getString(const char* key, const char* def) const
{
    StringMap::const_iterator it = pairs.find(key);
    return it == pairs.end() ? def : it->second.c_str();
}

int Section::getInteger(const char* key, int def) const
{
    StringMap::const_iterator it = pairs.find(key);
    return it == pairs.end() ? def : atoi(it->second.c_str());
}

namespace
{
bool isKeyEnd(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '=';
}

// Splits "key [ \t]* = [ \t]* value" into its parts. False for anything else, for an indented
// line and for an empty value (an empty value leaves the reader's default in force).
bool splitPair(const char* line, std::string* key, std::string* value)
{
    const char* p = line;
    while (*p != '\0' && !isKeyEnd(*p))
        ++p;
    if (p == line)
        return false;
    key->assign(line, size_t(p - line));
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p != '=')
        return false;
    ++p;
    while (*p == ' ' || *p == '\t')
        ++p;
    const char* v = p;
    while (*p != '\0' && *p != '\r' && *p != '\n')
        ++p;
    if (p == v)
        return false;
    value->assign(v, size_t(p - v));
    return true;
}
}

bool parseProfile(const char* name, ON_SECTION_PARSED onSectionParsed)
{
    FILE* f = name != nullptr ? fopen(name, "re") : nullptr;
    if (f == nullptr)
        return false;

    Section current;
    // 256 bytes: a longer line arrives in pieces of 255 bytes, each read as a line of its own.
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr)
    {
        if (line[0] == '#')
            continue;
        if (line[0] == '[')
        {
            // Pairs stay with an unnamed section until a named one carries them to the callback.
            if (!current.name.empty())
            {
                if (onSectionParsed)
                    onSectionParsed(current);
                current.name.clear();
                current.pairs.clear();
            }
            const char* close = strchr(line + 1, ']');
            if (close != nullptr)
                current.name.assign(line + 1, size_t(close - (line + 1)));
            continue;
        }
        std::string key, value;
        if (splitPair(line, &key, &value))
            current.pairs[key] = value;
    }
    if (!current.name.empty() && onSectionParsed)
        onSectionParsed(current);
    fclose(f);
    return true;
}

bool parseConfig(const Section& sec)
{
    QMStateLock lock(QMGlobal::StateMutex());
    QMGlobal* g = qmglobal;
    if (g == nullptr)
        return true;
    if (sec.getName() == "settings")
    {
        qm_copy(g->szHost, sec.getString("szHost", QM_DEFAULT_UPDATE_HOST));
        qm_copy(g->szServiceHost, sec.getString("szServiceHost", QM_CONFIG_SERVICE_HOST));
        qm_copy(g->szUserID, sec.getString("szUserID", ""));
        qm_copy(g->szUserPWD, sec.getString("szUserPWD", ""));
        qm_copy(g->szBindAddress, sec.getString("szBindAddress", "0.0.0.0"));
        g->nUserType = sec.getInteger("nUserType", 0);
        g->bStartMiniHttp = sec.getInteger("bStartMiniHttp", 0) != 0;
        qm_copy(g->httproot, sec.getString("httproot", QM_DEFAULT_WEBROOT));
        qm_copy(g->runas, sec.getString("runas", ""));
        // A language name that does not fit the field cannot be "en" or "cn": keep the default
        // rather than a cut name that would leave the status page without its texts.
        const char* lang = sec.getString("szWeblang", "en");
        qm_copy(g->szWeblang, strlen(lang) < sizeof(g->szWeblang) ? lang : "en");
    }
    else if (sec.getName() == "log")
    {
        qm_copy(g->logFile, sec.getString("file", QM_DEFAULT_LOG_FILE));
        g->logLevel = sec.getInteger("level", 1);
    }
    return true;
}
