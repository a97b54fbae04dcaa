// qmconst.h: the values the client shares with the Quillmoor service and its simulator.
// Host names, the web-service namespace and the login constants; used by every module.
#ifndef QM_QMCONST_H
#define QM_QMCONST_H

#define QM_DEFAULT_UPDATE_HOST "update.quillmoor.example"
#define QM_BUILTIN_SERVICE_HOST "ws.quillmoor.example"
#define QM_CONFIG_SERVICE_HOST "service.quillmoor.example"
#define QM_SERVICE_NAMESPACE "http://webservice.quillmoor.example/"
#define QM_WEB_ADDRESS "http://www.quillmoor.example/"

#define QM_DEFAULT_CONFIG_FILE "/etc/qmlinux.conf"
#define QM_DEFAULT_LOG_FILE "/var/log/qmlinux.log"
#define QM_DEFAULT_WEBROOT "/usr/local/qmlinux/webadmin"

// Login constants: ORed into challengetime, and the fixed clientinfo word (both little-endian).
#define QM_CHALLENGETIME_MASK 0x2D000000u
#define QM_CLIENTINFO 0x03010808u

#endif
