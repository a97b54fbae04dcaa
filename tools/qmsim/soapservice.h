// soapservice.h: the SOAP half of the web service: checks one posted envelope (its method, its
// AuthHeader) and builds the reply the client expects, or a fault. Called by WebService on each
// connection's thread; holds only read-only data, so calls run side by side.
#ifndef QMSIM_SOAPSERVICE_H
#define QMSIM_SOAPSERVICE_H

#include <string>

#include "accounts.h"
#include "switches.h"

// What goes back for one request.
struct WebAnswer
{
    int status = 200;
    std::string contentType = "text/xml; charset=utf-8";
    std::string body;
    std::string why;   // for a 400: what was wrong, for the log
};

class SoapService
{
public:
    SoapService(const AccountBook& accounts, SwitchBoard& switches, const std::string& serverAddress);
    SoapService(const SoapService&) = delete;
    SoapService& operator=(const SoapService&) = delete;

    // True for the .asmx paths the service has (compared without regard to case).
    bool KnowsPath(const std::string& path) const;
    // Answers one POST to a known path. soapAction is the header's value, "" when absent.
    WebAnswer Call(const std::string& path, const std::string& soapAction, const std::string& body,
                   const std::string& clientIp);

private:
    const AccountBook& m_accounts;
    SwitchBoard& m_switches;
    const std::string m_serverAddress;
};

#endif
