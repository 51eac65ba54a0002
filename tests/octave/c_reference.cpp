// Solves one problem through the C interface (libselkan.so / libmorvik.so), for
// comparison with the Octave plug-ins.
//
//   c_reference <problem file> <result file>
//
// Problem file: one array per line, "name count v1 ... vcount"; the line "kind 1 s"
// selects sdp_solve (s = 1) or bmi_solve (s = 2). Arrays that are absent are null.
// ioptions and foptions are given in full. Result file: the same format with x,
// f, info, status, u, iresults and fresults, values printed with 17 digits.
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "morvik.h"
#include "selkan.h"

namespace {

typedef std::map<std::string, std::vector<double>> Arrays;

// Blank lines are skipped, and a line such as "ci 2 0 -1" stores {0, -1} under "ci". Text after
// the last counted value is not read, and a name that appears twice keeps its later line. A
// missing or negative count, or fewer values than the count, ends the read with false, with the
// arrays of earlier lines already stored.
bool read_arrays(const char *path, Arrays &arrays) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string name;
        long long count = 0;
        if (!(ls >> name))
            continue;
        if (!(ls >> count) || count < 0)
            return false;
        std::vector<double> values(static_cast<size_t>(count));
        for (double &v : values)
            if (!(ls >> v))
                return false;
        arrays[name] = values;
    }
    return true;
}

// Each array is held twice, as the doubles read from the file and as an int copy that main fills
// in, so a name can be passed to a solver in the type its parameter has. The pointers handed out
// point into these maps and hold only while the vectors stay unchanged.
struct Problem {
    Arrays doubles;
    std::map<std::string, std::vector<int>> ints;

    // An absent name and an array of count 0 both give null.
    const double *d(const char *name) const {
        auto it = doubles.find(name);
        return it == doubles.end() || it->second.empty() ? nullptr : it->second.data();
    }
    const int *i(const char *name) const {
        auto it = ints.find(name);
        return it == ints.end() || it->second.empty() ? nullptr : it->second.data();
    }
    // A missing scalar reads as 0, so a problem file without "q_nzs" has no quadratic entries.
    int scalar(const char *name) const {
        auto it = doubles.find(name);
        return it == doubles.end() || it->second.empty() ? 0 : static_cast<int>(it->second[0]);
    }
};

// 17 significant digits are enough for a finite double to read back as the same value. With n = 0
// the line is just the name and 0, which read_arrays also accepts.
void write_array(std::FILE *out, const char *name, const double *v, long long n) {
    std::fprintf(out, "%s %lld", name, n);
    for (long long k = 0; k < n; k++)
        std::fprintf(out, " %.17g", v[k]);
    std::fprintf(out, "\n");
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: c_reference <problem file> <result file>\n");
        return 2;
    }
    Problem p;
    if (!read_arrays(argv[1], p.doubles)) {
        std::fprintf(stderr, "c_reference: cannot read %s\n", argv[1]);
        return 2;
    }
    // This must run before the first call of p.i, which looks only in the int copies. The cast
    // drops any fraction.
    for (const auto &kv : p.doubles) {
        std::vector<int> v;
        for (double x : kv.second)
            v.push_back(static_cast<int>(x));
        p.ints[kv.first] = v;
    }
    const int kind = p.scalar("kind");
    const int vars = p.scalar("vars"), constr = p.scalar("constr"), mconstr = p.scalar("mconstr");
    // Without an "x0" line the lookup gives an empty vector, and resize then makes the start point
    // all zeros.
    std::vector<double> x(p.doubles["x0"]);
    x.resize(static_cast<size_t>(vars));
    // u has one entry per linear constraint and a triangle of m(m+1)/2 entries per matrix block:
    // constr = 2 with msizes {3, 1} gives 2 + 6 + 1 = 9.
    long long ulen = constr;
    for (int k = 0; k < mconstr; k++) {
        const long long m = p.ints["msizes"][static_cast<size_t>(k)];
        ulen += m * (m + 1) / 2;
    }
    // The extra entry keeps u.data() a real address when there are no constraints at all; it is
    // not written to the result file.
    std::vector<double> u(static_cast<size_t>(ulen) + 1), fresults(5);
    std::vector<int> iresults(4);
    double f = 0.0;
    int info = 0, status;
    selkan_set_output(0, nullptr, nullptr);
    morvik_set_output(0, nullptr, nullptr);
    // Every kind other than 1 takes the bmi_solve branch.
    if (kind == 1) {
        status = sdp_solve(vars, constr, mconstr, p.i("msizes"), &f, x.data(), nullptr, u.data(),
                           p.d("fobj"), p.d("ci"), p.i("bi_dim"), p.i("bi_idx"), p.d("bi_val"),
                           p.i("ai_dim"), p.i("ai_idx"), p.i("ai_nzs"), p.d("ai_val"),
                           p.i("ai_col"), p.i("ai_row"), p.i("ioptions"), p.d("foptions"),
                           iresults.data(), fresults.data(), &info);
    } else {
        status = bmi_solve(vars, constr, mconstr, p.i("msizes"), &f, x.data(), nullptr, u.data(),
                           p.d("fobj"), p.scalar("q_nzs"), p.i("q_col"), p.i("q_row"),
                           p.d("q_val"), p.d("ci"), p.i("bi_dim"), p.i("bi_idx"), p.d("bi_val"),
                           p.i("ai_dim"), p.i("ai_idx"), p.i("ai_nzs"), p.d("ai_val"),
                           p.i("ai_col"), p.i("ai_row"), p.i("ki_dim"), p.i("ki_idx"),
                           p.i("kj_idx"), p.i("ki_nzs"), p.d("ki_val"), p.i("ki_col"),
                           p.i("ki_row"), p.i("ioptions"), p.d("foptions"), iresults.data(),
                           fresults.data(), &info);
    }
    // The result is written whatever the solver returned, since status and info are part of the
    // comparison; exit code 2 is kept for usage and file errors.
    std::FILE *out = std::fopen(argv[2], "w");
    if (!out) {
        std::fprintf(stderr, "c_reference: cannot write %s\n", argv[2]);
        return 2;
    }
    const double scalars[3] = {f, static_cast<double>(info), static_cast<double>(status)};
    write_array(out, "f", &scalars[0], 1);
    write_array(out, "info", &scalars[1], 1);
    write_array(out, "status", &scalars[2], 1);
    write_array(out, "x", x.data(), vars);
    write_array(out, "u", u.data(), ulen);
    // write_array takes doubles only, so the int counters are copied first.
    std::vector<double> ir(iresults.begin(), iresults.end());
    write_array(out, "iresults", ir.data(), 4);
    write_array(out, "fresults", fresults.data(), 5);
    std::fclose(out);
    return 0;
}
