// updateserver.h: the update server half of the simulator: the TCP login dialogue (ServeLogin,
// on the thread of each accepted connection) and the UDP keepalive answers (HandleDatagram, on
// the main thread). Owns the table of logged-in sessions, keyed by chat ID, under one mutex.
#ifndef QMSIM_UPDATESERVER_H
#define QMSIM_UPDATESERVER_H

#include <netinet/in.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "accounts.h"
#include "switches.h"

class UpdateServer
{
public:
    static const int kChallengeLen = 16;
    static const int kStartId = 100;   // first sequence number handed to every session

    UpdateServer(const AccountBook& accounts, SwitchBoard& switches);
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    // One login on an accepted connection, up to the goodbye or the first fault; the caller
    // closes fd afterwards.
    void ServeLogin(int fd, const sockaddr_in& peer);
    // Checks one datagram that arrived on udpFd, sent to the local address `local`, and answers
    // it from there.
    void HandleDatagram(int udpFd, const unsigned char* data, size_t len, const sockaddr_in& from,
                        const in_addr& local);

private:
    struct Session
    {
        std::string account;
        unsigned char challenge[kChallengeLen];
    };

    int AddSession(const std::string& account, const unsigned char* challenge);
    bool FindSession(int chatId, Session* out);

    const AccountBook& m_accounts;
    SwitchBoard& m_switches;
    std::mutex m_mutex;                  // guards the two members below
    std::map<int, Session> m_sessions;   // chat ID -> session
    int m_nextChatId = 1;
};

#endif
