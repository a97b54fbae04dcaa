/*
 * Turns switch words into Switches and back, and names login drop steps through one shared table.
 * SwitchBoard joins the command-line Switches with those read from an optional control file. Each
 * Current call re-reads that file under a mutex, parses it again only when its text has changed,
 * and merges the result into a fresh copy for the caller.
 */
#include "switches.h"

#include <cstdio>
#include <sstream>

#include "accounts.h"
#include "simlog.h"

namespace {

// Maps each DropStep to its word. None has no entry, so it never parses and prints as "none".
const struct
{
    DropStep step;
    const char* name;
} kDropSteps[] = {
    {DropStep::Greeting, "greeting"}, {DropStep::Key, "key"},         {DropStep::Auth, "auth"},
    {DropStep::Domains, "domains"},   {DropStep::Confirm, "confirm"}, {DropStep::ChatId, "chatid"},
};

// A control file is a handful of words; anything larger is not one.
const size_t kMaxControlFile = 64 * 1024;

// The whole file, or "" when it is missing or unreadable (no file means no switches).
std::string ReadControlFile(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return "";
    std::string text;
    char buf[4096];
    size_t got;
    // Reads 4096-byte chunks until the cap is reached; the last chunk can overshoot, e.g. 65536 +
    // 4096 bytes, which the resize below cuts back to 65536.
    while (text.size() < kMaxControlFile && (got = fread(buf, 1, sizeof(buf), f)) > 0)
        text.append(buf, got);
    fclose(f);
    if (text.size() > kMaxControlFile)
        text.resize(kMaxControlFile);
    return text;
}

}  // namespace

const char* DropStepName(DropStep step)
{
    for (const auto& d : kDropSteps)
        if (d.step == step)
            return d.name;
    return "none";
}

bool ParseDropStep(const std::string& name, DropStep* step)
{
    for (const auto& d : kDropSteps)
        if (name == d.name)
        {
            *step = d.step;
            return true;
        }
    return false;
}

bool Switches::Apply(const std::string& word)
{
    std::string w = word;
    // Any number of leading dashes is dropped, so "--ws-fail" and "ws-fail" set the same switch.
    while (!w.empty() && w[0] == '-')
        w.erase(0, 1);
    if (w == "udp-silent")
        udpSilent = true;
    else if (w == "op1000")
        op1000 = true;
    else if (w == "seq-jump")
        seqJump = true;
    else if (w == "refuse-logins")
        refuseLogins = true;
    else if (w == "ws-fail")
        wsFail = true;
    else if (w.compare(0, 11, "drop-after=") == 0)
        return ParseDropStep(w.substr(11), &dropAfter);
    else
        return false;
    return true;
}

std::string Switches::Describe() const
{
    std::string out;
    // Joins words with single spaces in a fixed order, e.g. udp-silent and seq-jump give
    // "udp-silent seq-jump".
    auto add = [&out](bool on, const std::string& word) {
        if (on)
            out += (out.empty() ? "" : " ") + word;
    };
    add(udpSilent, "udp-silent");
    add(op1000, "op1000");
    add(seqJump, "seq-jump");
    add(refuseLogins, "refuse-logins");
    add(wsFail, "ws-fail");
    add(dropAfter != DropStep::None, std::string("drop-after=") + DropStepName(dropAfter));
    return out.empty() ? "none" : out;
}

SwitchBoard::SwitchBoard(const Switches& base, const std::string& controlFile)
    : m_base(base), m_controlFile(controlFile)
{
}

Switches SwitchBoard::Current()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_controlFile.empty())
    {
        std::string text = ReadControlFile(m_controlFile);
        // m_read makes the first call parse and log even when the file is missing and reads as "".
        // After that, identical text skips both the parse and the log line.
        if (!m_read || text != m_lastText)
        {
            m_read = true;
            m_lastText = text;
            // Starts from defaults so a switch deleted from the file turns off at the next call.
            m_fromFile = Switches();
            std::istringstream lines(text);
            std::string line;
            while (std::getline(lines, line))
            {
                line = Trim(line);
                if (line.empty() || line[0] == '#')
                    continue;
                if (!m_fromFile.Apply(line))
                    SimLog::Line("control unknown switch \"%s\" ignored", Printable(line).c_str());
            }
            SimLog::Line("control switches from file: %s", m_fromFile.Describe().c_str());
        }
    }
    // Boolean switches can only be added by the file, never turned off. A dropAfter set in the
    // file replaces the command-line one.
    Switches s = m_base;
    s.udpSilent = s.udpSilent || m_fromFile.udpSilent;
    s.op1000 = s.op1000 || m_fromFile.op1000;
    s.seqJump = s.seqJump || m_fromFile.seqJump;
    s.refuseLogins = s.refuseLogins || m_fromFile.refuseLogins;
    s.wsFail = s.wsFail || m_fromFile.wsFail;
    if (m_fromFile.dropAfter != DropStep::None)
        s.dropAfter = m_fromFile.dropAfter;
    return s;
}
