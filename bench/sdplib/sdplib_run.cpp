// Solves one SDPA file through libselkan.so with the gateway's default options and
// prints one line: problem, result code, f, relative error to a reference value (when
// given, "-" for none), outer and inner iterations, seconds.
//
//   sdplib_run FILE [REFERENCE] [iK=V | fK=V ...]
//
// iK=V sets ioptions(K) (for example i4=2 prints the iteration table, i5=1 asks for
// the dense Hessian), fK=V sets foptions(K).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/sdpa_format.h"
#include "selkan.h"

using namespace pbm;

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [REFERENCE] [iK=V | fK=V ...]\n", argv[0]);
        return 64;
    }
    std::string path = argv[1];
    bool have_ref = argc > 2 && std::string(argv[2]) != "-";
    double ref = have_ref ? std::atof(argv[2]) : 0.0;

    SdpaProblem p;
    std::string error;
    if (!sdpa_read_file(path, p, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 65;
    }
    int ioptions[15] = {1, 50, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    double foptions[12] = {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};
    for (int a = 3; a < argc; a++) {
        char kind = 0;
        int k = 0;
        double v = 0.0;
        if (std::sscanf(argv[a], "%c%d=%lf", &kind, &k, &v) != 3 ||
            !((kind == 'i' && k >= 1 && k <= 15) || (kind == 'f' && k >= 1 && k <= 12))) {
            std::fprintf(stderr, "bad option %s (iK=V with K in 1..15, fK=V with K in 1..12)\n",
                         argv[a]);
            return 64;
        }
        if (kind == 'i')
            ioptions[k - 1] = (int)v;
        else
            foptions[k - 1] = v;
    }
    std::vector<double> x(p.vars, 0.0), u(sdpa_u_length(p) + 1);
    int iresults[4] = {0, 0, 0, 0}, info = -1;
    double fresults[5] = {0, 0, 0, 0, 0}, f = 0.0;
    auto ptr = [](auto &v) { return v.empty() ? nullptr : v.data(); };

    auto t0 = std::chrono::steady_clock::now();
    sdp_solve(p.vars, p.constr, p.mconstr, ptr(p.msizes), &f, x.data(), nullptr, u.data(),
              p.fobj.data(), ptr(p.ci), ptr(p.bi_dim), ptr(p.bi_idx), ptr(p.bi_val), ptr(p.ai_dim),
              ptr(p.ai_idx), ptr(p.ai_nzs), ptr(p.ai_val), ptr(p.ai_col), ptr(p.ai_row), ioptions,
              foptions, iresults, fresults, &info);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    std::string name = path.substr(path.find_last_of('/') + 1);
    name = name.substr(0, name.find('.'));
    char rel[32] = "-";
    if (have_ref)
        std::snprintf(rel, sizeof rel, "%.2e", std::fabs(f - ref) / std::max(1.0, std::fabs(ref)));
    std::printf("%-10s %4d %22.12e %10s %6d %6d %9.2f\n", name.c_str(), info, f, rel,
                iresults[0], iresults[1], secs);
    return 0;
}
