/* The public headers compile as C: every declaration is checked against the
 * prototype a C caller expects, without referring to the definitions. */
#include "morvik.h"
#include "selkan.h"

#include <stddef.h>

/* Turns the C view of both solver headers into compile-time checks: function types are spelled out
   by hand, and static assertions compare them with what the headers declare. The one external
   function assigns a C callback to both sink typedefs and returns 1, which the C++ test expects. */
typedef int sdp_solve_type(int, int, int, const int *, double *, double *, const double *,
                           double *, const double *, const double *, const int *, const int *,
                           const double *, const int *, const int *, const int *,
                           const double *, const int *, const int *, const int *,
                           const double *, int *, double *, int *);

typedef int bmi_solve_type(int, int, int, const int *, double *, double *, const double *,
                           double *, const double *, int, const int *, const int *,
                           const double *, const double *, const int *, const int *,
                           const double *, const int *, const int *, const int *,
                           const double *, const int *, const int *, const int *,
                           const int *, const int *, const int *, const double *,
                           const int *, const int *, const int *, const double *, int *,
                           double *, int *);

/* The callback type is written out rather than taken from either header, so a changed sink typedef
   fails the assertions below. */
typedef void set_output_type(int, void (*)(const char *, void *), void *);

/* _Generic does not evaluate its operand, so taking the address here needs no library at link
   time; an incompatible prototype selects default, 0, and stops compilation. */
_Static_assert(_Generic(&sdp_solve, sdp_solve_type *: 1, default: 0), "sdp_solve prototype");
_Static_assert(_Generic(&bmi_solve, bmi_solve_type *: 1, default: 0), "bmi_solve prototype");
_Static_assert(_Generic(&selkan_set_output, set_output_type *: 1, default: 0),
               "selkan_set_output prototype");
_Static_assert(_Generic(&morvik_set_output, set_output_type *: 1, default: 0),
               "morvik_set_output prototype");

static void c_sink(const char *text, void *ctx) {
    (void)text;
    (void)ctx;
}

/* Called from the C++ test so that this translation unit is part of it. */
int public_headers_c_sink_types(void) {
    /* The initialization itself checks that a plain C function fits the typedef. */
    selkan_print_fn s = c_sink;
    morvik_print_fn m = c_sink;
    return s != NULL && m != NULL;
}
