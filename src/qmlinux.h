// qmlinux.h: the client's top-level jobs on the main thread: the interactive start-up of a
// first run, the retrieval of miscellaneous information from the web service, and the main
// update loop that drives login and keepalives for ever.
#ifndef QM_QMLINUX_H
#define QM_QMLINUX_H

// ---- interactive start-up ----

// ---- miscellaneous-information retrieval ----

// ---- main update loop ----

#endif
