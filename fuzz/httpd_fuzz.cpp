// Fuzzes the status server's router with request bytes, handed over the way onReceive hands
// a complete buffer to OnPacketReceived. The file worker runs on its own thread against a
// small web root, so file requests, reports, errors and the language switch all run.
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "QMGlobal.h"
#include "httpd/httpd.h"
#include "httpd/httpfile.h"
#include "log.h"
#include "strutil.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    char dir[] = "/tmp/qmfuzz-httpd.XXXXXX";
    if (mkdtemp(dir) == nullptr)
        abort();
    std::string root = std::string(dir) + "/root";
    mkdir(root.c_str(), 0755);
    FILE* f = fopen((root + "/index.html").c_str(), "w");
    if (f != nullptr)
    {
        fputs("<html>status</html>", f);
        fclose(f);
    }
    qmglobal = new QMGlobal();
    qm_copy(qmglobal->httproot, root.c_str());
    qm_copy(szConfigFile, (std::string(dir) + "/qmlinux.conf").c_str());
    Log::logLevel = 0;
    // The worker prints a line per file request.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        abort();
    HttpFile::init();
    pthread_t worker;
    pthread_create(&worker, nullptr, httpFileThread, nullptr);
    pthread_detach(worker);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Httpd* session = new Httpd();
    size_t n = size < sizeof(session->buf) - 1 ? size : sizeof(session->buf) - 1;
    memcpy(session->buf, data, n);
    session->buf[n] = '\0';
    session->bufSize = int(n);
    session->OnPacketReceived(session->buf, session->bufSize);
    session->onClose();
    return 0;
}
