// The two flavors of the solver core: the SDP solver selkan and the BMI solver morvik.
#include "core/model/flavor.h"

namespace pbm {

namespace {

// Constant data, shared by every solve of the process.
const Flavor sdp = {"SELKAN 2.2", "SELKAN failed.\n", "(LMI)", 15, 0};
const Flavor bmi = {"MORVIK 2.1", "MORVIK failed.\n", "(BMI)", 12, 1};

} // namespace

const Flavor &sdp_flavor() { return sdp; }
const Flavor &bmi_flavor() { return bmi; }

} // namespace pbm
