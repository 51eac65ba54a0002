// The public C interface: prototypes as callers see them from C++ (and, through
// public_headers_c.c, from C), and the symbols the two libraries export.
#include <gtest/gtest.h>

#include <type_traits>

#include "morvik.h"
#include "selkan.h"

#if defined(SELKAN_LIBRARY) && defined(MORVIK_LIBRARY)
#include <dlfcn.h>
#endif

extern "C" int public_headers_c_sink_types(void);

namespace {

using SdpSolve = int(int, int, int, const int *, double *, double *, const double *, double *,
                     const double *, const double *, const int *, const int *, const double *,
                     const int *, const int *, const int *, const double *, const int *,
                     const int *, const int *, const double *, int *, double *, int *);

using BmiSolve = int(int, int, int, const int *, double *, double *, const double *, double *,
                     const double *, int, const int *, const int *, const double *,
                     const double *, const int *, const int *, const double *, const int *,
                     const int *, const int *, const double *, const int *, const int *,
                     const int *, const int *, const int *, const int *, const double *,
                     const int *, const int *, const int *, const double *, int *, double *,
                     int *);

static_assert(std::is_same<decltype(sdp_solve), SdpSolve>::value, "sdp_solve: 24 arguments");
static_assert(std::is_same<decltype(bmi_solve), BmiSolve>::value, "bmi_solve: 35 arguments");
static_assert(std::is_same<selkan_print_fn, void (*)(const char *, void *)>::value, "sink");
static_assert(std::is_same<morvik_print_fn, void (*)(const char *, void *)>::value, "sink");
static_assert(std::is_same<decltype(selkan_set_output), void(int, selkan_print_fn, void *)>::value,
              "selkan_set_output");
static_assert(std::is_same<decltype(morvik_set_output), void(int, morvik_print_fn, void *)>::value,
              "morvik_set_output");

TEST(PublicHeaders, CompileFromCAndCpp) {
    // The static assertions above and in the C unit are the test; this call links
    // the C unit into the test program.
    EXPECT_EQ(public_headers_c_sink_types(), 1);
}

#if defined(SELKAN_LIBRARY) && defined(MORVIK_LIBRARY)

struct LibraryCase {
    const char *path;
    const char *exported[2];
    const char *hidden[5];
};

// Each library exports its entry function and output setter and nothing of the
// core (C++ names of the containers, errors, options) nor the other flavor.
TEST(PublicHeaders, LibrariesExportOnlyTheirInterface) {
    const LibraryCase cases[] = {
        {SELKAN_LIBRARY,
         {"sdp_solve", "selkan_set_output"},
         {"bmi_solve", "morvik_set_output", "mexFunction", "_Z5v_geti", "_Z12option_statev"}},
        {MORVIK_LIBRARY,
         {"bmi_solve", "morvik_set_output"},
         {"sdp_solve", "selkan_set_output", "mexFunction", "_Z5v_geti", "_Z12option_statev"}},
    };
    for (const LibraryCase &c : cases) {
        void *h = dlopen(c.path, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(h, nullptr) << dlerror();
        for (const char *name : c.exported)
            EXPECT_NE(dlsym(h, name), nullptr) << c.path << " should export " << name;
        for (const char *name : c.hidden)
            EXPECT_EQ(dlsym(h, name), nullptr) << c.path << " should not export " << name;
        dlclose(h);
    }
}

#endif

} // namespace
