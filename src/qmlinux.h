// qmlinux.h: the client's top-level jobs on the main thread: the interactive start-up of a
// first run, the retrieval of miscellaneous information from the web service, and the main
// update loop that drives login and keepalives for ever.
#ifndef QM_QMLINUX_H
#define QM_QMLINUX_H

// ---- interactive start-up ----
// Run by main() on the main thread before the log is open and before any other thread exists.

// Reads one entry from standard input (read(2), byte by byte) into szDest, up to a byte of
// EndKey, which is consumed and not stored. The entry ends after maxlen + 1 bytes, so szDest
// must hold maxlen + 2; the rest of a longer line stays unread for the next entry.
// password_input false hides the entry (terminal echo off; put back also when SIGINT, SIGTERM
// or SIGHUP ends the process meanwhile). False when EndKey is null or empty (szDest untouched),
// or when standard input ends before the entry does.
bool request_input(char* szDest, const char* EndKey, int maxlen, bool password_input);

// Asks for the web-service host, the update-server host, the account and the password, stores
// them in qmglobal and offers to save them to szConfigFile. Prints a message and returns false
// when standard input ends during the dialogue; true otherwise.
bool interactStart();

// ---- miscellaneous-information retrieval ----

// ---- main update loop ----

#endif
