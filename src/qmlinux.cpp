#include "qmlinux.h"

// ---- interactive start-up ----

// ---- miscellaneous-information retrieval ----

// ---- main update loop ----
