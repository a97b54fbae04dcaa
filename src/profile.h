// profile.h: the reader of the client's INI-like configuration file. parseProfile splits a file
// into sections of key/value pairs and hands each named one to a callback; parseConfig is the
// callback that applies "settings" and "log" to qmglobal. Runs once, on the main thread, at start-up.
// The writer is QMGlobal::Writeconfig.
#ifndef QM_PROFILE_H
#define QM_PROFILE_H

#include <functional>
#include <map>
#include <string>

// Keys compare byte for byte (case-sensitive); one value per key.
typedef std::map<std::string, std::string> StringMap;

class Section
{
public:
    std::string name;   // empty for the unnamed section at the top of a file
    StringMap pairs;

    const std::string& getName() const { return name; }
    // The stored value, or def when the key is absent. Valid while the section lives.
    const char* getString(const char* key, const char* def) const;
    // atoi of the stored value, or def when the key is absent.
    int getInteger(const char* key, int def) const;
};

// Called for every named section; the reader ignores the result.
typedef std::function<bool(Section&)> ON_SECTION_PARSED;

// False when the file cannot be opened (the callback is never called), true once it is read.
bool parseProfile(const char* name, ON_SECTION_PARSED onSectionParsed);

// Applies a "settings" or "log" section to qmglobal; other sections change nothing. Always true.
bool parseConfig(const Section& sec);

#endif
