// Printing: the message buffer of one solve, the host output switch and sink, the
// output level in force, and the report of a caught error.
//
// Routines:
//   print_text(ps, text), print_error(ps, text)   all core text reaches the host here
//   msg_format(ps, fmt, ...) -> buffer            format into the 400-character buffer
//   print_fmt(ps, fmt, ...)                       msg_format + print_text
//   print_at(ps, level, fmt, ...)                 print_fmt when the output level is >= level
//   err_report(ps, error) -> result code          what a catch scope prints for a raise
//
// A PrintState belongs to one solve (it is part of the solve's context); the
// driver copies the host switch and sink into it when the call starts.
#pragma once

#include "base/errors.h"

namespace pbm {

enum { MSG_BUFFER_SIZE = 400 };

typedef void (*PrintSink)(const char *text, void *ctx);

extern const char *const SDP_FAILURE_LINE; // "SELKAN failed.\n"

struct PrintState {
    int output_switch = 1;         // host output switch: print only when >= 1
    PrintSink sink = nullptr;      // null: standard output
    void *sink_ctx = nullptr;
    int output_level = 0;          // ioptions(4) in force
    const char *failure_line = SDP_FAILURE_LINE; // "SELKAN failed.\n" or "MORVIK failed.\n"
    char buffer[MSG_BUFFER_SIZE] = {0};
};

void print_text(PrintState &ps, const char *text);
void print_error(PrintState &ps, const char *text);
// Formats into the message buffer, truncating at 399 characters; returns the buffer.
const char *msg_format(PrintState &ps, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// msg_format followed by print_text.
void print_fmt(PrintState &ps, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// print_fmt only when the output level is at least `level`.
void print_at(PrintState &ps, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// What a catch scope does with a caught error: at output level 1 and above it
// prints the message and the failure line once for every raise the error went
// through. Returns the error's result code (-1 for an error that leaves the
// result code as it is).
int err_report(PrintState &ps, const SolverError &error);
// The same for a failure that did not come through err_raise (the standard library
// running out of memory, for example), reported as error `number`.
int err_report_number(PrintState &ps, int number);

} // namespace pbm
