/*
 * Reads the simulator's INI-like accounts file into an AccountBook: a map from account name to
 * Account, plus the values of the [misc] page. Each RecordKind table lists the field names allowed
 * for one file key and fixes the value order of its |-separated rows. Load reads line by line and
 * remembers the current section and account. It sends each KEY = VALUE line to a branch that
 * checks it and stores it. The first fault ends the load with "FILE:LINE: reason" and empties the
 * accounts. After the last line, every account must have a password line, and the Account and
 * UserType fields get defaults.
 */
#include "accounts.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

// Each table holds the file key, the reply element and the field names in reply order. IsField
// accepts only these names, and ParseRow needs exactly one value per field.
const RecordKind kUserInfo = {
    "userinfo", "UserInfo", {"ID", "Account", "Email", "RegDate", "Money1", "Money2", "UserType", "IP"}};
const RecordKind kUserExtInfo = {
    "userext",
    "UserExtInfo",
    {"Account", "PWDQuestion", "Reply", "IsEnterprise", "EnterpriseName", "Contactor", "IsMale", "Address",
     "PostCode", "Licence", "IDType", "IDNumber", "Country", "Province", "City", "Tel", "Fax"}};
const RecordKind kDomainRoot = {
    "domainroot", "DomainRootEntity", {"RootName", "RegDate", "ExpireDate", "StatusCode", "Dns"}};
const RecordKind kDomainEntry = {
    "domainentry",
    "DomainEntity",
    {"DomainName", "RootName", "RegDate", "OwnerName", "UserID", "Account", "StatusCode", "IsFree"}};
const RecordKind kService = {
    "service", "ServiceEntity", {"DomainName", "ServiceTypeID", "ServiceName", "PurchaseDate", "ExpireDate"}};
const RecordKind kServiceType = {
    "servicetype", "ServiceTypeEntity", {"ID", "ServiceName", "ServiceDescription", "ServicePrice", "PageUrl"}};
const RecordKind kMiscPages = {
    "misc", "MiscInfo", {"LastClientVersion", "ADPageUrl", "QuillBaPageUrl", "NoticePageUrl", "QMDownLoadPageUrl"}};

namespace {

// The limit applies to the raw line, before trimming, and includes any CR.
const size_t kMaxLine = 4096;
// The longest domain name text accepted from a domain line, counted in bytes.
const size_t kMaxDomainName = 253;

// A linear, case-sensitive match of name against the kind's field list.
bool IsField(const RecordKind& kind, const std::string& name)
{
    for (const char* f : kind.fields)
        if (name == f)
            return true;
    return false;
}

// Splits value at every |, with no escape, and trims each piece. "a | b|" gives three values: "a",
// "b" and "". An empty value still gives one empty value. On a count mismatch, *why names the key,
// the count and the field names, for example "service needs 5 values separated by |:
// DomainName|ServiceTypeID|...".
bool ParseRow(const RecordKind& kind, const std::string& value, RecordRow* row, std::string* why)
{
    row->clear();
    size_t start = 0;
    for (;;)
    {
        size_t bar = value.find('|', start);
        row->push_back(Trim(value.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
        if (bar == std::string::npos)
            break;
        start = bar + 1;
    }
    if (row->size() == kind.fields.size())
        return true;
    *why = std::string(kind.key) + " needs " + std::to_string(kind.fields.size()) + " values separated by |:";
    for (size_t i = 0; i < kind.fields.size(); ++i)
        *why += std::string(i ? "|" : " ") + kind.fields[i];
    return false;
}

// Bytes below 0x20 and DEL count as control bytes. Bytes of 0x80 and above are allowed.
bool HasControlBytes(const std::string& s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

}  // namespace

bool AccountBook::Load(const std::string& path, std::string* error)
{
    // Both members are reset on every call. m_misc gets its defaults first, so a [misc] section
    // only overrides the keys it names.
    m_accounts.clear();
    m_misc = {{"LastClientVersion", "3.1.8.0"},
              {"ADPageUrl", "http://www.quillmoor.example/ad/"},
              {"QuillBaPageUrl", "http://www.quillmoor.example/ba/"},
              {"NoticePageUrl", "http://www.quillmoor.example/notice/"},
              {"QMDownLoadPageUrl", "http://www.quillmoor.example/download/"}};

    // Binary mode does no newline translation. A trailing CR is removed later by Trim.
    std::ifstream in(path, std::ios::binary);
    if (!in)
    {
        *error = path + ": cannot open: " + strerror(errno);
        return false;
    }

    enum class Section { None, Account, Misc } section = Section::None;
    Account* account = nullptr;
    // A set is kept because the password itself may be empty. The test after the loop asks whether
    // a password line was present, not whether it had a value.
    std::set<std::string> withPassword;   // an empty password is allowed, a missing line is not
    int lineNo = 0;
    std::string raw;
    // Reports the number of the line being read. It clears the accounts so that a failed load
    // never leaves a partial book behind.
    auto fail = [&](const std::string& why) {
        *error = path + ":" + std::to_string(lineNo) + ": " + why;
        m_accounts.clear();
        return false;
    };

    while (std::getline(in, raw))
    {
        ++lineNo;
        if (raw.size() > kMaxLine)
            return fail("line longer than " + std::to_string(kMaxLine) + " bytes");
        std::string line = Trim(raw);
        // A comment is recognised only by its first character after trimming. A # later in a line
        // is part of the value.
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;

        if (line[0] == '[')
        {
            // A lone "[" also fails here, because its last character is "[". "[]" gives an empty
            // head and is rejected below as an unknown section.
            if (line.back() != ']')
                return fail("section header without ]");
            std::string head = Trim(line.substr(1, line.size() - 2));
            if (head == "misc")
            {
                section = Section::Misc;
                account = nullptr;
                continue;
            }
            // The word must be followed by a space or a tab. A bare "[account]" is an unknown
            // section.
            if (head.compare(0, 8, "account ") != 0 && head.compare(0, 8, "account\t") != 0)
                return fail("unknown section [" + head + "] (expected [account NAME] or [misc])");
            std::string name = Trim(head.substr(8));
            if (name.empty())
                return fail("account without a name");
            if (HasControlBytes(name))
                return fail("account name holds control characters");
            // Section names must be unique. Within a section, a repeated field key overwrites the
            // earlier value, while domain and record lines accumulate.
            if (m_accounts.count(name))
                return fail("account \"" + name + "\" defined twice");
            // The pointer stays valid while later sections insert into the map, because std::map
            // never moves its nodes.
            account = &m_accounts[name];
            account->name = name;
            section = Section::Account;
            continue;
        }

        // The split is at the first '=', so a value may itself contain '='. "= x" gives an empty
        // key, which is rejected as unknown.
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            return fail("expected KEY = VALUE or a [section]");
        std::string key = Trim(line.substr(0, eq));
        std::string value = Trim(line.substr(eq + 1));

        if (section == Section::None)
            return fail("\"" + key + "\" before any section");
        if (section == Section::Misc)
        {
            if (!IsField(kMiscPages, key))
                return fail("unknown [misc] key \"" + key + "\"");
            m_misc[key] = value;
            continue;
        }

        RecordRow row;
        std::string why;
        if (key == "password")
        {
            account->password = value;
            withPassword.insert(account->name);
        }
        else if (key == "usertype")
        {
            // errno is cleared so that an out-of-range value can be detected afterwards as ERANGE.
            // Leading blanks are gone after Trim, and "+5" is accepted. "12abc" fails because end
            // stops at 'a'. The range check also rejects -2147483648.
            char* end = nullptr;
            errno = 0;
            long n = strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || errno != 0 || n < -2147483647L || n > 2147483647L)
                return fail("usertype must be an integer");
            account->userType = int(n);
        }
        else if (key == "domain")
        {
            // The value has already been trimmed, so the blank test only catches blanks inside the
            // name.
            if (value.empty() || value[0] == '.' || value.find_first_of(" \t") != std::string::npos ||
                HasControlBytes(value) || value.size() > kMaxDomainName)
                return fail("bad domain name \"" + value + "\"");
            account->domains.push_back(value);
        }
        else if (key.compare(0, 9, "userinfo.") == 0)
        {
            if (!IsField(kUserInfo, key.substr(9)))
                return fail("unknown user-info field \"" + key.substr(9) + "\"");
            account->userInfo[key.substr(9)] = value;
        }
        else if (key.compare(0, 8, "userext.") == 0)
        {
            if (!IsField(kUserExtInfo, key.substr(8)))
                return fail("unknown extended user-info field \"" + key.substr(8) + "\"");
            account->userExtInfo[key.substr(8)] = value;
        }
        else if (key == kDomainRoot.key || key == kDomainEntry.key || key == kService.key || key == kServiceType.key)
        {
            // The kinds are chosen by key, and kind binds to one of the global tables itself. That
            // is why the address comparison below can pick the matching row list.
            const RecordKind& kind = key == kDomainRoot.key    ? kDomainRoot
                                     : key == kDomainEntry.key ? kDomainEntry
                                     : key == kService.key     ? kService
                                                               : kServiceType;
            if (!ParseRow(kind, value, &row, &why))
                return fail(why);
            std::vector<RecordRow>& rows = &kind == &kDomainRoot    ? account->domainRoots
                                           : &kind == &kDomainEntry ? account->domainEntries
                                           : &kind == &kService     ? account->services
                                                                    : account->serviceTypes;
            rows.push_back(row);
        }
        else
            return fail("unknown key \"" + key + "\"");
    }

    // Reached only when no line failed but no account section exists, for example in an empty file
    // or one with only [misc]. There is no line number to report.
    if (m_accounts.empty())
    {
        *error = path + ": no [account NAME] section";
        return false;
    }
    // The password check waits until the whole file has been read, so an error names the account
    // but no line.
    for (auto& entry : m_accounts)
    {
        Account& a = entry.second;
        if (!withPassword.count(a.name))
        {
            *error = path + ": account \"" + a.name + "\" has no password line";
            m_accounts.clear();
            return false;
        }
        // A default is added only when the field is absent. An explicit "userinfo.Account =" keeps
        // its empty value.
        if (!a.userInfo.count("Account"))
            a.userInfo["Account"] = a.name;
        // The default comes from the usertype line, or 0 when there is none.
        if (!a.userInfo.count("UserType"))
            a.userInfo["UserType"] = std::to_string(a.userType);
        if (!a.userExtInfo.count("Account"))
            a.userExtInfo["Account"] = a.name;
    }
    return true;
}

const Account* AccountBook::Find(const std::string& name) const
{
    auto it = m_accounts.find(name);
    return it == m_accounts.end() ? nullptr : &it->second;
}

std::string Trim(const std::string& s)
{
    // Blanks are space, tab, CR and LF. A string of only blanks gives "".
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}
