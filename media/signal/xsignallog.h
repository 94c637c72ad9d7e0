#pragma once
// The signalling client's log: one installable sink for every line.
//
// Each line is formatted in a buffer of its own (so agents on different threads never share
// one), cut to 16383 bytes, cleaned for the sink and handed over with a newline and a zero
// appended; the length given to the sink counts both. Cleaning means:
//   - secrets print "***": the values of "tkt" and "ticket" (conference tickets),
//     "credential", "password", "pwd" and "token" (TURN credentials of the enter answer's
//     rtcCfg among them), wherever they are nested, and the values of "a=ice-pwd:" lines (ICE
//     passwords) inside logged frames and requests;
//   - control characters are escaped ("\n", "\r", "\t", "\xNN"), so text taken from the
//     network cannot forge lines.
// Only log lines are cleaned; frames handed to the host stay unchanged.

#include <cstdarg>
#include <string>
#include <string_view>

namespace quorvel::xsig {

// Receives one finished line: text, length including the newline and the terminating zero.
using xsignal_log_func = void (*)(const char* text, int len);

// Installs the sink; nullptr restores the default (standard output, flushed). Resets the
// predicate below. Returns 0.
int xsignal_set_log_func(xsignal_log_func func);

// Asked before a line is built: false means nobody takes lines now (a sink whose own log is
// gone), and the line is neither formatted nor cleaned. nullptr (the default, and after each
// xsignal_set_log_func): always true.
using xsignal_log_wanted = bool (*)();
void xsignal_set_log_wanted(xsignal_log_wanted wanted);

// Writes one line "<xsig>[I] ..." (level 'I') or "<xsig>[E] ..." (level 'E').
void xsig_log(char level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void xsig_vlog(char level, const char* format, va_list args);
// Writes one line "<xsig>[<level>] <what><text>" without a format (the frame log lines).
void xsig_log_text(char level, const char* what, const char* text, size_t length);
// Logs a frame (or host request) by its op, ids and size: "<xsig>[I] <what>op=<op> tsxId=<id>
// rtcId=<id> bytes=<n>" (ids left out when absent). Only while frame dumps are on does the whole
// frame follow, cleaned, on a line of level 'D', so a secret under a key nobody listed yet never
// reaches the log by default.
void xsig_log_frame(const char* what, const char* text, size_t length);
// Frame dumps (a debugging aid, off by default; process-wide).
void xsig_set_frame_dump(bool on);
bool xsig_frame_dump();

// The cleaning applied to every line (exposed for tests): secrets blanked, control characters
// escaped.
std::string xsig_redact_secrets(std::string_view text);
std::string xsig_escape_controls(std::string_view text);

}  // namespace quorvel::xsig

#define XSIG_LOGI(...) ::quorvel::xsig::xsig_log('I', __VA_ARGS__)
#define XSIG_LOGE(...) ::quorvel::xsig::xsig_log('E', __VA_ARGS__)
