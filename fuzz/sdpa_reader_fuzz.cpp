// libFuzzer target: the SDPA reader, sparse and dense layout, fed arbitrary bytes.
// A refusal must name a line in one line of text and leave the output alone; an
// accepted problem must be consistent (every count matches its arrays, every index
// lies inside its range). Small accepted problems are then solved with a few outer
// iterations, so that what the reader lets through also meets the solver.
#include <cstddef>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli/sdpa_format.h"
#include "fuzz/c_interface_check.h"
#include "selkan.h"

namespace {

using pbm::SdpaProblem;

void require(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz: %s\n", what);
        std::abort();
    }
}

template <class T> size_t sum(const std::vector<T> &v) {
    size_t n = 0;
    for (T t : v) {
        require(t >= 0, "negative count");
        n += static_cast<size_t>(t);
    }
    return n;
}

void check_consistent(const SdpaProblem &p) {
    require(p.vars >= 1 && p.fobj.size() == static_cast<size_t>(p.vars), "fobj length");
    require(p.msizes.size() == static_cast<size_t>(p.mconstr), "msizes length");
    require(p.ci.size() == static_cast<size_t>(p.constr), "ci length");
    require(p.bi_dim.size() == static_cast<size_t>(p.constr), "bi_dim length");
    const size_t nb = sum(p.bi_dim);
    require(nb == p.bi_idx.size() && nb == p.bi_val.size(), "bi lengths");
    for (int idx : p.bi_idx) require(idx >= 0 && idx < p.vars, "bi_idx range");
    require(p.ai_dim.size() == static_cast<size_t>(p.mconstr), "ai_dim length");
    require(sum(p.ai_dim) == p.ai_idx.size() && p.ai_idx.size() == p.ai_nzs.size(),
            "ai_idx length");
    const size_t ne = sum(p.ai_nzs);
    require(ne == p.ai_val.size() && ne == p.ai_row.size() && ne == p.ai_col.size(),
            "entry lengths");
    size_t t = 0, e = 0;
    long long orders = 0;
    for (int k = 0; k < p.mconstr; ++k) {
        require(p.msizes[k] >= 1, "block order");
        for (int q = 0; q < p.ai_dim[k]; ++q, ++t) {
            require(p.ai_idx[t] >= 0 && p.ai_idx[t] <= p.vars, "ai_idx range");
            for (int z = 0; z < p.ai_nzs[t]; ++z, ++e)
                require(p.ai_row[e] >= 0 && p.ai_row[e] <= p.ai_col[e] &&
                            p.ai_col[e] < p.msizes[k],
                        "entry position");
        }
        orders += p.msizes[k];
    }
    long long diagonal = 0;
    for (int s : p.sdpa_struct) {
        require(s != 0, "block of size 0");
        if (s < 0) diagonal += -static_cast<long long>(s);
    }
    require(diagonal == p.constr, "diagonal blocks and linear constraints");
    require(pbm::sdpa_u_length(p) >= p.constr, "u length");
    (void)orders;
}

// The solver on what the reader accepted, when it is small enough to be quick.
void solve_small(const SdpaProblem &p) {
    long long orders = 0;
    for (int m : p.msizes) orders += m;
    if (p.vars > 30 || p.constr > 30 || orders > 30 || p.ai_val.size() > 500) return;
    fuzz::Outputs o;
    o.x.assign(p.vars, 0.0);
    o.u.assign(pbm::sdpa_u_length(p), fuzz::kUntouched);
    int ioptions[15] = {1, 2, 20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    double foptions[12] = {1.0, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01, 1.1, 0.0, 1.0, 1e-7, 0.05};
    auto ptr = [](const auto &v) { return v.empty() ? nullptr : v.data(); };
    const int status =
        sdp_solve(p.vars, p.constr, p.mconstr, ptr(p.msizes), &o.f, o.x.data(), nullptr,
                  o.u.empty() ? nullptr : o.u.data(), ptr(p.fobj), ptr(p.ci), ptr(p.bi_dim), ptr(p.bi_idx), ptr(p.bi_val),
                  ptr(p.ai_dim), ptr(p.ai_idx), ptr(p.ai_nzs), ptr(p.ai_val), ptr(p.ai_col),
                  ptr(p.ai_row), ioptions, foptions, o.iresults, o.fresults, &o.info);
    fuzz::check_outputs(status, o, std::vector<double>(p.vars, 0.0));
}

bool separator(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f' ||
           ch == ',' || ch == '{' || ch == '}' || ch == '(' || ch == ')';
}

// The total order of the diagonal blocks a text declares, read the way the reader reads
// the header (one number on each of the first two lines, then the block sizes). A few
// bytes can declare a diagonal block of order 5e8, a valid header whose linear
// constraints the reader then allocates, gigabytes that AddressSanitizer refuses with
// an abort (its operator new cannot throw). Such texts are left out; sizes that the
// reader must refuse (more than INT_MAX multipliers) are not.
long long declared_diagonal_order(const std::string &text) {
    std::istringstream in(text);
    int leading = 0;
    long long nblock = -1, diagonal = 0, packed = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> t;
        for (size_t k = 0; k < line.size();) {
            while (k < line.size() && separator(line[k])) ++k;
            size_t start = k;
            while (k < line.size() && !separator(line[k])) ++k;
            if (k > start) t.push_back(line.substr(start, k - start));
        }
        if (t.empty() || t[0][0] == '"' || t[0][0] == '*') continue;
        if (leading < 2) {
            if (++leading == 2) nblock = std::strtoll(t[0].c_str(), nullptr, 10);
            continue; // the rest of a leading line is an annotation
        }
        for (size_t q = 0; q < t.size() && nblock > 0; ++q, --nblock) {
            long long v = std::strtoll(t[q].c_str(), nullptr, 10);
            if (v < INT_MIN || v > INT_MAX) return 0; // a size the reader refuses
            if (v < 0) diagonal += -v;
            else packed += v * (v + 1) / 2;
            if (diagonal + packed > INT_MAX) return 0;
        }
        if (nblock <= 0) break;
    }
    return diagonal + packed > INT_MAX ? 0 : diagonal;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    selkan_set_output(0, nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (declared_diagonal_order(text) > 1000000) return 0;
    for (int dense = 0; dense < 2; ++dense) {
        std::istringstream in(text);
        SdpaProblem p;
        p.vars = -77;
        std::string error;
        const bool ok = dense ? pbm::sdpa_read_dense_stream(in, p, error)
                              : pbm::sdpa_read_stream(in, p, error);
        if (!ok) {
            require(p.vars == -77, "output changed by a refused input");
            require(error.rfind("line ", 0) == 0 || error.rfind("out of memory", 0) == 0,
                    "refusal without a line");
            require(error.find('\n') == std::string::npos, "refusal of more than one line");
            continue;
        }
        check_consistent(p);
        solve_small(p);
    }
    return 0;
}
