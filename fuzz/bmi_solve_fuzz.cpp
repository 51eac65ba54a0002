// libFuzzer target: the data checks of bmi_solve, with the quadratic objective and
// the bilinear terms (their seven arrays given or all null). Same decoding and the
// same expectations as the sdp_solve target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz/c_interface_call.h"

namespace {
// FUZZ_NONFINITE=1 in the environment lets values be NaN and infinite.
bool nonfinite_values = false;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    morvik_set_output(1, fuzz::drop_text, nullptr);
    const char *env = std::getenv("FUZZ_NONFINITE");
    nonfinite_values = env && env[0] == '1';
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Bytes in(data, size);
    in.nonfinite = nonfinite_values;
    const fuzz::Problem p = fuzz::decode(in, true);
    fuzz::Outputs o;
    const int status = fuzz::call_bmi_solve(p, o);
    fuzz::check_outputs(status, o, p.x0);
    return 0;
}
