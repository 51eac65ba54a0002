// The inputs in fuzz/regressions/ that made the fuzz targets fail, replayed through the
// same decoding and the same calls (fuzz/fuzz_input.h, fuzz/c_interface_call.h). Each
// case names the fault it found; the test checks the result code it must give now and
// what every call must give (a code of the table, untouched outputs without results).
// Under the sanitizer configuration a return of the fault shows as its report.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/c_interface_call.h"

namespace {

const std::string kRegressions = std::string(TEST_DATA_DIR) + "/../../fuzz/regressions/";

std::vector<uint8_t> bytes_of(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void drop(const char *, void *) {}

struct RegressionCase {
    const char *name;
    const char *file; // under fuzz/regressions/
    bool bmi;
    int info; // the result code it gives now
};

const RegressionCase kCases[] = {
    // A bilinear pair (x1, x1) listed twice in a block: the repeat is an empty record,
    // and doubling its values copied from a null array. The problem leaves x2 out of
    // every matrix, so the sparse Newton matrix then has an empty column (error 9).
    {"repeated square term with an empty repeat", "bmi_solve/repeated_square_term_empty_repeat",
     true, 7},
    // The starting penalty of a bilinear block needed more than 4.5e12: the bisection
    // between the last failing and the first good penalty never ended once the two were
    // neighbouring doubles more than 0.001 apart.
    // The call asks for the iterative Newton solver; with it the run now ends at its
    // outer iteration limit.
    {"starting penalty bisection between neighbouring doubles",
     "bmi_solve/penalty_bisection_between_neighbours", true, 4},
};

TEST(FuzzRegressions, FoundInputsGiveTheirResultCode) {
    selkan_set_output(1, drop, nullptr);
    morvik_set_output(1, drop, nullptr);
    for (const RegressionCase &c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> data = bytes_of(kRegressions + c.file);
        ASSERT_FALSE(data.empty()) << "missing " << c.file;
        fuzz::Bytes in(data.data(), data.size());
        const fuzz::Problem p = fuzz::decode(in, c.bmi);
        fuzz::Outputs o;
        const int status = c.bmi ? fuzz::call_bmi_solve(p, o) : fuzz::call_sdp_solve(p, o);
        const char *fault = fuzz::output_fault(status, o, p.x0);
        EXPECT_EQ(fault, nullptr) << fault;
        EXPECT_EQ(o.info, c.info);
    }
    selkan_set_output(1, nullptr, nullptr);
    morvik_set_output(1, nullptr, nullptr);
}

} // namespace
