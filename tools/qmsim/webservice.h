// webservice.h: the HTTP/1.1 side of the simulated web service: reads requests from one
// connection (keep-alive, Content-Length bodies, "Expect: 100-continue"), hands SOAP posts to
// SoapService and answers malformed requests with a 4xx status. One call per connection thread.
#ifndef QMSIM_WEBSERVICE_H
#define QMSIM_WEBSERVICE_H

#include <netinet/in.h>

#include "soapservice.h"

class WebService
{
public:
    explicit WebService(SoapService& soap) : m_soap(soap) {}
    WebService(const WebService&) = delete;
    WebService& operator=(const WebService&) = delete;

    // Serves requests on fd until the peer closes, idles out or sends something malformed;
    // the caller closes fd afterwards.
    void ServeConnection(int fd, const sockaddr_in& peer);

private:
    SoapService& m_soap;
};

#endif
