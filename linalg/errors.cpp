// Numbered errors, the two print routines, the message buffer, the random source
// and the process clock.
#include "linalg/errors.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct ErrorEntry {
    const char *message;
    int result_code; // -1: the raise leaves the result code as it is
};

// Indexed by error number. The result code is what the entry function reports in
// `info`: 6 for memory, 1 to 4 for the outcomes of the outer method, 7 otherwise.
const ErrorEntry error_table[ERR_TABLE_SIZE] = {
    {"Unknown error", 7},
    {"Can't do operation in situ for non-square matrix.", 7},
    {"Can't do operation in situ.", 7},
    {"Sizes of objects don't match.", 7},
    {"Index out of bounds.", 7},
    {"NULL objects passed.", 7},
    {"Negative argument.", 7},
    {"Structure of sparse hessian changed.", 7},
    {"Cholesky factorization failed.", 7},
    {"There is an empty column in the matrix.", 7},
    {"Reordering failed.", 7},
    {"Symbolic factorization failed.", 7},
    {"Block factorization failed.", 7},
    {"Can't allocate memory.", 6},
    {"Reallocation of structure failed.", 6},
    {"Wrong parameters.", -1},
    {"Stopped by iterations counter. Result may be wrong.", 4},
    {"Stopped by linesearch failure. Result may be wrong.", 3},
    {"No progress.", 2},
    {"Stopped by cholesky failure. Result may be wrong.", 1},
    {"Penalty parameter could not be updated, due to numerical difficulties. Result may be "
     "wrong.",
     7},
};

const char *const sdp_failure_line = "SELKAN failed.\n";

// Formats into `out` (MSG_BUFFER_SIZE characters, always terminated). The text is
// first formatted into a local copy so that an argument may be the message buffer
// itself.
void format_into(char *out, const char *fmt, va_list args) {
    char local[MSG_BUFFER_SIZE];
    int n = std::vsnprintf(local, sizeof local, fmt, args);
    if (n < 0)
        local[0] = '\0';
    std::memcpy(out, local, sizeof local);
    out[MSG_BUFFER_SIZE - 1] = '\0';
}

} // namespace

const char *SolverError::what() const noexcept {
    return err_message(number_ < 0 ? 0 : number_);
}

const char *err_message(int number) {
    if (number < 0 || number >= ERR_TABLE_SIZE)
        number = 0;
    return error_table[number].message;
}

int err_result_code(int number) {
    if (number < 0 || number >= ERR_TABLE_SIZE)
        number = 0;
    return error_table[number].result_code;
}

// ---- state

PrintState &print_state() {
    // The host output switch starts at 1 so that a library caller sees what the
    // output level asks for; the gateways and the C interfaces set it per call.
    static PrintState state = {1, nullptr, nullptr, 0, sdp_failure_line, {0}};
    return state;
}

void print_state_reset() {
    PrintState &ps = print_state();
    ps.output_level = 0;
    ps.failure_line = sdp_failure_line;
    ps.buffer[0] = '\0';
}

ErrorState &error_state() {
    static ErrorState state = {0, ERR_MODE_DEFAULT};
    return state;
}

void error_state_reset() {
    ErrorState &es = error_state();
    es.result_code = 0;
    es.mode = ERR_MODE_DEFAULT;
}

int err_set_mode(int mode) {
    ErrorState &es = error_state();
    int previous = es.mode;
    es.mode = mode;
    return previous;
}

// ---- raising

void err_raise(const char *file, int number, int line, const char *routine) {
    (void)file;
    (void)line;
    if (number < 0)
        number = 0;
    PrintState &ps = print_state();
    if (ps.output_level >= 1) {
        print_error(msg_format("\n%s\n\n", err_message(number)));
        print_text(msg_format("%s", ps.failure_line ? ps.failure_line : sdp_failure_line));
    }
    int code = err_result_code(number);
    if (code >= 0)
        error_state().result_code = code;
    // A catch scope tells "no error" (0) from an error, so number 0 travels as -1.
    throw SolverError(number == 0 ? -1 : number, routine);
}

// ---- printing

void print_text(const char *text) {
    const PrintState &ps = print_state();
    if (!text || ps.output_switch < 1)
        return;
    if (ps.sink) {
        ps.sink(text, ps.sink_ctx);
    } else {
        std::fputs(text, stdout);
        std::fflush(stdout);
    }
}

void print_error(const char *text) {
    const PrintState &ps = print_state();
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

const char *msg_format(const char *fmt, ...) {
    PrintState &ps = print_state();
    va_list args;
    va_start(args, fmt);
    format_into(ps.buffer, fmt, args);
    va_end(args);
    return ps.buffer;
}

void print_fmt(const char *fmt, ...) {
    PrintState &ps = print_state();
    va_list args;
    va_start(args, fmt);
    format_into(ps.buffer, fmt, args);
    va_end(args);
    print_text(ps.buffer);
}

void print_at(int level, const char *fmt, ...) {
    PrintState &ps = print_state();
    if (ps.output_level < level)
        return;
    va_list args;
    va_start(args, fmt);
    format_into(ps.buffer, fmt, args);
    va_end(args);
    print_text(ps.buffer);
}

// ---- random source: lagged subtractive generator, modulus 2^31 - 1

namespace {

const int32_t rand_modulus = 2147483647;

// Products and differences of the table wrap around in 32 bits, as the generator's
// integer arithmetic has always done; the arithmetic is carried out unsigned so
// that the wrap-around is well defined.
int32_t wrap_mul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
int32_t wrap_sub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

double draw(RandState &rs) {
    if (++rs.a >= 55)
        rs.a = 0;
    if (++rs.b >= 55)
        rs.b = 0;
    int32_t v = wrap_sub(rs.table[rs.a], rs.table[rs.b]);
    if (v < 0)
        v += rand_modulus;
    rs.table[rs.a] = v;
    return v * 4.656612875245797e-10;
}

} // namespace

RandState &rand_state() {
    static RandState state = {{0}, 0, 31, 0};
    return state;
}

void rand_state_reset() {
    RandState &rs = rand_state();
    std::memset(rs.table, 0, sizeof rs.table);
    rs.a = 0;
    rs.b = 31;
    rs.seeded = 0;
}

void rand_seed(int seed) {
    RandState &rs = rand_state();
    rs.table[0] = wrap_mul(seed, 123413) % rand_modulus;
    for (int i = 1; i < 55; i++)
        rs.table[i] = wrap_mul(rs.table[i - 1], 123413) % rand_modulus;
    rs.seeded = 1;
    for (int i = 0; i < 3025; i++)
        draw(rs);
}

double rand_next() {
    RandState &rs = rand_state();
    if (!rs.seeded)
        rand_seed(3127);
    return draw(rs);
}

void rand_fill(double *array, int count) {
    for (int i = 0; i < count; i++)
        array[i] = rand_next();
}

// ---- clock

double clock_seconds() {
    // Millisecond ticks of the process clock, as every timer of the core counts them.
    long long ticks = static_cast<long long>(std::clock()) * 1000 / CLOCKS_PER_SEC;
    return static_cast<double>(ticks) * 0.001;
}
