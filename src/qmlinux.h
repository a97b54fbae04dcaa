// qmlinux.h: the client's top-level jobs on the main thread: the interactive start-up of a
// first run, the retrieval of miscellaneous information from the web service, and the main
// update loop that drives login and keepalives for ever.
#ifndef QM_QMLINUX_H
#define QM_QMLINUX_H

// ---- interactive start-up ----

// ---- miscellaneous-information retrieval ----

// Asks the web service (szServiceHost) for the update server, the service level and the public
// address, stores them in qmglobal and rewrites the configuration file. True when the service
// answered with result 0 and at least one field; the main loop calls it before every login.
bool getmiscinfo();

// ---- main update loop ----

#endif
