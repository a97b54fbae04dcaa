// switches.h: the ways the simulator can be told to misbehave, for tests and demos.
// Switches come from the command line and from a control file that is re-read before every
// login, keepalive datagram and web-service call; every connection thread asks SwitchBoard.
#ifndef QMSIM_SWITCHES_H
#define QMSIM_SWITCHES_H

#include <mutex>
#include <string>

// The login step after which the update server closes the TCP connection.
enum class DropStep { None, Greeting, Key, Auth, Domains, Confirm, ChatId };

const char* DropStepName(DropStep step);
bool ParseDropStep(const std::string& name, DropStep* step);

struct Switches
{
    bool udpSilent = false;      // never answer a keepalive
    bool op1000 = false;         // answer keepalives with the error operation
    bool seqJump = false;        // answer with a sequence number 10 ahead
    bool refuseLogins = false;   // "535 auth failed" whatever the answer
    bool wsFail = false;         // GetMiscInfo answers with result code 2
    DropStep dropAfter = DropStep::None;

    // Sets the switch that word names ("udp-silent", "drop-after=auth", ...; leading dashes are
    // allowed); false for a word that names none.
    bool Apply(const std::string& word);
    // The switches that are on, as their words ("udp-silent seq-jump"), or "none".
    std::string Describe() const;
};

class SwitchBoard
{
public:
    // controlFile may be empty: then only the command-line switches count.
    SwitchBoard(const Switches& base, const std::string& controlFile);
    SwitchBoard(const SwitchBoard&) = delete;
    SwitchBoard& operator=(const SwitchBoard&) = delete;

    // The command-line switches plus those of the control file as it reads now. Logs a line
    // whenever the file's content has changed since the last call.
    Switches Current();

private:
    std::mutex m_mutex;
    const Switches m_base;
    const std::string m_controlFile;
    bool m_read = false;
    std::string m_lastText;
    Switches m_fromFile;
};

#endif
