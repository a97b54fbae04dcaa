// report.h: the status report of the status server: the "/report" JavaScript text built from
// the client state (QMGlobal::HtmlReport, Httpd::Report), the error page, and the English and
// Chinese (GBK) texts of the status codes. Server thread only; the static buffers are its own.
#ifndef QM_HTTPD_REPORT_H
#define QM_HTTPD_REPORT_H

#include <cstddef>

// Each returns its own static buffer; an unknown code leaves the last text in it.
const char* convert_status_code(int nCode);
const char* convert_status_code_cn(int nCode);
// Local time of `time` as "%Y/%m/%d %H:%M:%S" in a static buffer.
const char* convert_time2string(long time);

// Copies a value from the configuration or a peer into out[size] so that it can stand inside
// a quoted JavaScript string that the page puts into HTML (text or a quoted attribute):
// & < > " ' \ and control bytes become character references. Whole GBK characters are kept
// as they are; a GBK lead byte that starts no character becomes '?', so that the page's GBK
// decoder cannot join it with the byte after it.
const char* escapeReportValue(const char* in, char* out, size_t size);

#endif
