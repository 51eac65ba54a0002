// The few differences between the SDP and the BMI solver, chosen by the entry
// function: banner, failure line, report labels, number of ioptions entries, and
// whether the eigenvalue estimate and its lambda_min line are used.
#pragma once

namespace pbm {

struct Flavor {
    const char *banner;       // "SELKAN 2.2" / "MORVIK 2.1"
    const char *failure_line; // "SELKAN failed.\n" / "MORVIK failed.\n"
    const char *label;        // "(LMI)" / "(BMI)"
    int n_ioptions;           // 15 / 12
    int is_bmi;               // eigenvalue routine and lambda_min line
};

const Flavor &sdp_flavor();
const Flavor &bmi_flavor();

} // namespace pbm
