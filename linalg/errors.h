// Numbered errors, printing, message buffer, random source and process clock.
//
// Routines:
//   err_raise(file, number, line, routine)    raise error `number` (throws SolverError)
//   ERR_RAISE(number, routine)                 the same with __FILE__/__LINE__
//   err_set_mode(mode) -> previous mode        jump while a catch scope is open
//   err_message(number), err_result_code(number)
//   print_text(text), print_error(text)        all core text reaches the host here
//   msg_format(fmt, ...) -> buffer             format into the 400-character buffer
//   print_fmt(fmt, ...)                        msg_format + print_text
//   rand_seed(seed), rand_next(), rand_fill(array, count), rand_state_reset()
//   clock_seconds()                            process clock in seconds (1 ms ticks)
//
// State: PrintState (host output switch, sink, output level, failure line),
// ErrorState (result code, mode), RandState. Each has an accessor and a reset.
#pragma once

#include <exception>

enum { ERR_TABLE_SIZE = 21 };
enum { MSG_BUFFER_SIZE = 400 };

// The exception that carries a raised error to the innermost catch scope.
// `number` is the error number as delivered to the catch scope (0 arrives as -1).
class SolverError : public std::exception {
public:
    SolverError(int number, const char *routine) : number_(number), routine_(routine) {}
    int number() const { return number_; }
    const char *routine() const { return routine_; }
    const char *what() const noexcept override;

private:
    int number_;
    const char *routine_;
};

[[noreturn]] void err_raise(const char *file, int number, int line, const char *routine);
#define ERR_RAISE(number, routine) err_raise(__FILE__, (number), __LINE__, (routine))

const char *err_message(int number);     // message of the table ("Unknown error" outside)
int err_result_code(int number);          // result code of the table (-1: unchanged, for 15)

enum ErrMode { ERR_MODE_DEFAULT = 0, ERR_MODE_JUMP = 1 };
int err_set_mode(int mode);

typedef void (*PrintSink)(const char *text, void *ctx);

struct PrintState {
    int output_switch;          // host output switch: print only when >= 1 (starts at 1)
    PrintSink sink;             // null: standard output
    void *sink_ctx;
    int output_level;           // ioptions(4) in force
    const char *failure_line;   // "SELKAN failed.\n" or "MORVIK failed.\n"
    char buffer[MSG_BUFFER_SIZE];
};
PrintState &print_state();
// Resets the output level to 0 and the failure line to the SDP one; keeps the host
// switch and the sink (they belong to the host side).
void print_state_reset();

struct ErrorState {
    int result_code; // result code of the current solver call
    int mode;        // ErrMode
};
ErrorState &error_state();
void error_state_reset();

void print_text(const char *text);
void print_error(const char *text);
// Formats into the message buffer, truncating at 399 characters; returns the buffer.
const char *msg_format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// msg_format followed by print_text.
void print_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// print_fmt only when the output level is at least `level`.
void print_at(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

struct RandState {
    int table[55];
    int a, b;
    int seeded;
};
RandState &rand_state();
// Back to the state of a fresh process (unseeded, cursors 0 and 31); for tests.
void rand_state_reset();
void rand_seed(int seed);
double rand_next();
void rand_fill(double *array, int count);

double clock_seconds();
