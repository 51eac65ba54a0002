// The print routines and the message buffer.
#include "base/print.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace pbm {

const char *const SDP_FAILURE_LINE = "SELKAN failed.\n";

namespace {

// Formats into `out` (MSG_BUFFER_SIZE characters, always terminated). The text is
// first formatted into a local copy so that an argument may be the message buffer
// itself.
void format_into(char *out, const char *fmt, va_list args) {
    char local[MSG_BUFFER_SIZE];
    int n = std::vsnprintf(local, sizeof local, fmt, args);
    // A negative return means the format could not be converted. The text then becomes empty, so
    // the copy below has a terminated string to work from.
    if (n < 0)
        local[0] = '\0';
    std::memcpy(out, local, sizeof local);
    out[MSG_BUFFER_SIZE - 1] = '\0';
}

} // namespace

void print_text(PrintState &ps, const char *text) {
    if (!text || ps.output_switch < 1)
        return;
    if (ps.sink) {
        ps.sink(text, ps.sink_ctx);
    } else {
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
}

// The sink takes one string per call, so the prefix is joined to the text first and the host
// receives the error in a single piece.
void print_error(PrintState &ps, const char *text) {
    if (!text || ps.output_switch < 1)
        return;
    if (ps.sink) {
        std::string line = "MORVIK Error: ";
        line += text;
        ps.sink(line.c_str(), ps.sink_ctx);
    } else {
        std::printf("MORVIK Error: %s", text);
        std::fflush(stdout);
    }
}

const char *msg_format(PrintState &ps, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    format_into(ps.buffer, fmt, args);
    va_end(args);
    return ps.buffer;
}

// Formats directly rather than through msg_format, because a variadic argument list cannot be
// passed on to another "..." function. The text stays in ps.buffer until the next format.
void print_fmt(PrintState &ps, const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    format_into(ps.buffer, fmt, args);
    va_end(args);
    print_text(ps, ps.buffer);
}

void print_at(PrintState &ps, int level, const char *fmt, ...) {
    // The test comes before the formatting, so a suppressed message leaves the buffer as it was.
    if (ps.output_level < level)
        return;
    va_list args;
    va_start(args, fmt);
    format_into(ps.buffer, fmt, args);
    va_end(args);
    print_text(ps, ps.buffer);
}

int err_report_number(PrintState &ps, int number) {
    if (ps.output_level >= 1) {
        // Both lines share ps.buffer, so the error must be printed before the next msg_format
        // overwrites it.
        print_error(ps, msg_format(ps, "\n%s\n\n", err_message(number)));
        print_text(ps, msg_format(ps, "%s", ps.failure_line ? ps.failure_line : SDP_FAILURE_LINE));
    }
    return err_result_code(number);
}

int err_report(PrintState &ps, const SolverError &error) {
    // With raises() at 3 and level 1, the pair of lines is printed three times. At level 0 nothing
    // is printed, but the result code is still returned.
    for (int k = 0; k < error.raises() && ps.output_level >= 1; k++) {
        print_error(ps, msg_format(ps, "\n%s\n\n", error.what()));
        print_text(ps, msg_format(ps, "%s", ps.failure_line ? ps.failure_line : SDP_FAILURE_LINE));
    }
    return err_result_code(error.table_number());
}

} // namespace pbm
