// The two flavors of the solver core: the SDP solver selkan and the BMI solver morvik.
#include "core/flavor.h"

const Flavor &sdp_flavor() {
    static const Flavor flavor = {"SELKAN 2.2", "SELKAN failed.\n", "(LMI)", 15, 0};
    return flavor;
}

const Flavor &bmi_flavor() {
    static const Flavor flavor = {"MORVIK 2.1", "MORVIK failed.\n", "(BMI)", 12, 1};
    return flavor;
}
