// What every call of the C interface must give, whatever its data: a result code of
// the table, a status that agrees with it, and, for a call that ends without results
// (codes 5 to 7), untouched output arrays. A violation aborts, so that the fuzzer
// reports it with its input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace fuzz {

const double kUntouched = -4242.0;
const int kUntouchedInt = -4242;

struct Outputs {
    double f = kUntouched;
    std::vector<double> x, u;
    int iresults[4] = {kUntouchedInt, kUntouchedInt, kUntouchedInt, kUntouchedInt};
    double fresults[5] = {kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
    int info = kUntouchedInt;
};

// Null when the outputs are as they must be, else what is wrong.
inline const char *output_fault(int status, const Outputs &o, const std::vector<double> &x0) {
    if (o.info < 0 || o.info > 7) return "result code outside 0..7";
    if (status != (o.info == 0 ? 0 : -1)) return "status disagrees with the result code";
    if (o.info < 5) return nullptr;
    if (o.f != kUntouched) return "f written by a call without results";
    // Compared bit for bit: a NaN start value is unequal to itself.
    if (o.x.size() != x0.size() ||
        (!x0.empty() && std::memcmp(o.x.data(), x0.data(), x0.size() * sizeof(double)) != 0))
        return "x written by a call without results";
    for (double v : o.u)
        if (v != kUntouched) return "u written by a call without results";
    for (int v : o.iresults)
        if (v != kUntouchedInt) return "iresults written by a call without results";
    for (double v : o.fresults)
        if (v != kUntouched) return "fresults written by a call without results";
    return nullptr;
}

inline void check_outputs(int status, const Outputs &o, const std::vector<double> &x0) {
    if (const char *fault = output_fault(status, o, x0)) {
        std::fprintf(stderr, "fuzz: %s (result code %d)\n", fault, o.info);
        std::abort();
    }
}

inline void drop_text(const char *, void *) {}

} // namespace fuzz
