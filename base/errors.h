// Numbered errors: the table of messages and result codes, and raising.
//
// Routines:
//   err_raise(file, number, line, routine)     raise error `number` (throws SolverError)
//   ERR_RAISE(number, routine)                  the same with __FILE__/__LINE__
//   err_reraise(error, routine)                 raise a caught error again under another name
//   err_message(number), err_result_code(number)
//
// A raise only throws: it needs no state, so every routine of the core can raise
// without being handed the solve's context. The catch scope that receives the
// error prints its message and failure line (err_report in base/print.h) once per
// raise the error went through, and takes the result code from the table.
#pragma once

#include <exception>
#include <memory>
#include <string>

namespace pbm {

// The error table; each value is the error's number.
enum ErrorNumber {
    ERR_UNKNOWN = 0,
    ERR_IN_SITU_NON_SQUARE = 1,
    ERR_IN_SITU = 2,
    ERR_SIZES = 3,
    ERR_INDEX = 4,
    ERR_NULL = 5,
    ERR_NEGATIVE = 6,
    ERR_HESSIAN_STRUCTURE = 7,
    ERR_CHOLESKY = 8,
    ERR_EMPTY_COLUMN = 9,
    ERR_REORDER = 10,
    ERR_SYMBOLIC = 11,
    ERR_BLOCK_FACTOR = 12,
    ERR_MEMORY = 13,
    ERR_REALLOC = 14,
    ERR_WRONG_PARAMETERS = 15,
    ERR_ITERATION_LIMIT = 16,
    ERR_LINE_SEARCH = 17,
    ERR_NO_PROGRESS = 18,
    ERR_CHOLESKY_STOP = 19,
    ERR_PENALTY_UPDATE = 20,
    ERR_TABLE_SIZE = 21
};

// The exception that carries a raised error to the innermost catch scope.
// `number` is the error number as delivered to the catch scope (0 arrives as -1);
// `raises` counts the raises it went through (a local scope that raises again
// adds one, and every raise prints the message once).
class SolverError : public std::exception {
public:
    SolverError(int number, const char *routine, int raises = 1, const char *text = nullptr)
        : number_(number), routine_(routine), raises_(raises), text_(text) {}
    // With a message composed at the raise (it travels with the exception).
    SolverError(int number, const char *routine, int raises,
                std::shared_ptr<const std::string> owned)
        : number_(number), routine_(routine), raises_(raises), text_(nullptr),
          owned_(std::move(owned)) {}
    int number() const { return number_; }
    // The table number (-1 back to 0).
    int table_number() const { return number_ < 0 ? 0 : number_; }
    const char *routine() const { return routine_; }
    int raises() const { return raises_; }
    // A message of its own in place of the table's, or null.
    const char *text() const { return owned_ ? owned_->c_str() : text_; }
    const std::shared_ptr<const std::string> &owned() const { return owned_; }
    const char *what() const noexcept override;

private:
    int number_;
    const char *routine_;
    int raises_;
    const char *text_;
    std::shared_ptr<const std::string> owned_;
};

[[noreturn]] void err_raise(const char *file, int number, int line, const char *routine);
#define ERR_RAISE(number, routine) ::pbm::err_raise(__FILE__, (number), __LINE__, (routine))
// Raises the error caught in a local catch scope again under `routine`.
[[noreturn]] void err_reraise(const SolverError &caught, const char *routine);
// Raises error `number` with a message of its own (a static string) in place of
// the table's.
[[noreturn]] void err_raise_text(int number, const char *routine, const char *text);
// Raises error `number` with a message composed by the caller (names an argument
// and a position, for instance); printed in place of the table's.
[[noreturn]] void err_raise_message(int number, const char *routine, std::string text);

const char *err_message(int number);     // message of the table ("Unknown error" outside)
int err_result_code(int number);          // result code of the table (-1: unchanged, for 15)

} // namespace pbm
