// A stand-in client for bench/status_server.sh while the program's entry does not start the
// status server yet: it sets up the server and the file worker the way start-up does, with a
// logged-in looking state, and serves until killed. Built by the script, not by CMake.
// Usage: status_driver <port> <web root>
#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "QMGlobal.h"
#include "httpd/httpd.h"
#include "httpd/httpfile.h"
#include "log.h"
#include "strutil.h"

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        fprintf(stderr, "usage: %s <port> <web root>\n", argv[0]);
        return 2;
    }
    qmglobal = new QMGlobal();
    qmglobal->httpdPort = short(atoi(argv[1]));
    qm_copy(qmglobal->httproot, argv[2]);
    qm_copy(qmglobal->szUserID, "bench");
    qmglobal->bTcpUpdateSuccessed = true;
    qmglobal->cLastResult = okKeepAliveRecved;
    qmglobal->ip = long(inet_addr("203.0.113.7"));
    qm_copy(qmglobal->szActiveDomains[0], "home.example.net");
    qm_copy(qmglobal->szActiveDomains[1], "nas.example.org");
    qm_copy(qmglobal->szActiveDomains[2], ".");
    Log::logLevel = 1;
    if (!Httpd::init() || !HttpFile::init())
        return 1;
    pthread_t server, worker;
    pthread_create(&server, nullptr, dbHandleHttpRequestThread, nullptr);
    pthread_create(&worker, nullptr, httpFileThread, nullptr);
    pthread_join(server, nullptr);
    return 0;
}
