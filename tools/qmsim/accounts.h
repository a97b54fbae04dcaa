// accounts.h: the simulator's accounts file: per account its password, service level, domains
// and the records the web-service queries return, plus the page addresses GetMiscInfo reports.
// Loaded once by main before any thread starts; read-only (and so shared freely) afterwards.
#ifndef QMSIM_ACCOUNTS_H
#define QMSIM_ACCOUNTS_H

#include <map>
#include <string>
#include <vector>

// s without blanks (space, tab, CR, LF) at either end; shared by the file readers.
std::string Trim(const std::string& s);

// One kind of record of the queries: its accounts-file key, its reply element and fields.
struct RecordKind
{
    const char* key;        // "domainroot", "userinfo", ...
    const char* element;    // element of one record in a reply
    std::vector<const char*> fields;   // reply field names, in reply (and file) order
};

extern const RecordKind kUserInfo;      // userinfo.FIELD = value
extern const RecordKind kUserExtInfo;   // userext.FIELD = value
extern const RecordKind kDomainRoot;    // domainroot = v1|v2|...
extern const RecordKind kDomainEntry;   // domainentry = ...
extern const RecordKind kService;       // service = ...
extern const RecordKind kServiceType;   // servicetype = ...
extern const RecordKind kMiscPages;     // [misc] FIELD = value

using FieldValues = std::map<std::string, std::string>;   // field name -> value
using RecordRow = std::vector<std::string>;               // values in the kind's field order

struct Account
{
    std::string name;
    std::string password;
    int userType = 0;
    std::vector<std::string> domains;   // registered by the update server, in file order
    FieldValues userInfo;               // only the fields given (Account and UserType default)
    FieldValues userExtInfo;
    std::vector<RecordRow> domainRoots;
    std::vector<RecordRow> domainEntries;
    std::vector<RecordRow> services;
    std::vector<RecordRow> serviceTypes;
};

class AccountBook
{
public:
    // Reads the file; false with "FILE:LINE: reason" in *error on the first fault.
    bool Load(const std::string& path, std::string* error);

    const Account* Find(const std::string& name) const;   // exact, case-sensitive; null if unknown
    size_t Count() const { return m_accounts.size(); }
    const FieldValues& MiscPages() const { return m_misc; }

private:
    std::map<std::string, Account> m_accounts;
    FieldValues m_misc;
};

#endif
