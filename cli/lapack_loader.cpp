#include "cli/lapack_loader.h"

#include <dlfcn.h>

#include <cstdlib>

#include "linalg/blas_lapack.h"

namespace pbm {

DsyevrFn load_dsyevr(std::string &error) {
    // The same library the solver's binding opens; the handle is kept for the
    // process, as the binding keeps its own. Lazily bound like the binding's: asking
    // for every binding now would resolve all of the library's relocations after
    // the solve, a millisecond of a small problem's run.
    void *lib = dlopen("liblapack.so.3", RTLD_LAZY | RTLD_GLOBAL);
    if (!lib) {
        const char *why = dlerror();
        error = std::string("could not open liblapack.so.3") + (why ? ": " + std::string(why) : "");
        return nullptr;
    }
    void *entry = dlsym(lib, "dsyevr_");
    if (!entry) {
        error = "liblapack.so.3 has no dsyevr_";
        return nullptr;
    }
    return reinterpret_cast<DsyevrFn>(entry);
}

void start_blas_with_one_thread() {
    if (std::getenv("OPENBLAS_NUM_THREADS") || std::getenv("GOTO_NUM_THREADS") ||
        std::getenv("OMP_NUM_THREADS"))
        return;
    // main runs this before any thread exists, so changing the environment is safe
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    blas_threads_claim();
    // Idle OpenBLAS workers spin for about 2^28 cycles after each call before they
    // sleep, on the cores the solve's own pool needs; at the least value they sleep at
    // once (the answer check's threaded eigenvalues of large blocks wake them).
    if (!std::getenv("OPENBLAS_THREAD_TIMEOUT") && !std::getenv("GOTO_THREAD_TIMEOUT"))
        setenv("OPENBLAS_THREAD_TIMEOUT", "4", 1);
}

} // namespace pbm
