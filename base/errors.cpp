// The error table and raising.
#include "base/errors.h"

namespace pbm {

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

} // namespace

const char *SolverError::what() const noexcept {
    const char *t = text();
    return t ? t : err_message(table_number());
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

void err_raise(const char *file, int number, int line, const char *routine) {
    (void)file;
    (void)line;
    if (number < 0)
        number = 0;
    // A catch scope tells "no error" (0) from an error, so number 0 travels as -1.
    throw SolverError(number == 0 ? -1 : number, routine);
}

void err_reraise(const SolverError &caught, const char *routine) {
    if (caught.owned())
        throw SolverError(caught.number(), routine, caught.raises() + 1, caught.owned());
    throw SolverError(caught.number(), routine, caught.raises() + 1, caught.text());
}

void err_raise_text(int number, const char *routine, const char *text) {
    if (number < 0)
        number = 0;
    throw SolverError(number == 0 ? -1 : number, routine, 1, text);
}

void err_raise_message(int number, const char *routine, std::string text) {
    if (number < 0)
        number = 0;
    throw SolverError(number == 0 ? -1 : number, routine, 1,
                      std::make_shared<const std::string>(std::move(text)));
}

} // namespace pbm
