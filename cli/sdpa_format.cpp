// SDPA reader: header (mDIM, nBLOCK, bLOCKsTRUCT, c), then the matrix entries, either
// as sparse lines "matno blkno i j value" or as dense matrices F_0 ... F_m. Both layouts
// are turned into a list of checked entries and converted by one routine, so the sign
// mapping and the split into linear and matrix constraints exist only once.
#include "cli/sdpa_format.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <new>
#include <string_view>

namespace pbm {

namespace {

// Brackets, commas and carriage returns count as blanks, so a block structure written "{2, -3}"
// yields the tokens 2 and -3, and files with CRLF line ends need no special handling. An '=' is
// not a separator, so "3=mDIM" stays one token and fails as an integer, while "3 =mDIM" gives 3
// followed by an annotation.
bool is_separator(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f' ||
           ch == ',' || ch == '{' || ch == '}' || ch == '(' || ch == ')';
}

// Quote a token for a message, shortened so that a line of junk stays one readable line.
std::string quoted(std::string_view t) {
    const size_t limit = 40;
    std::string s = "'";
    // A token of exactly 40 characters is quoted whole; from 41 on, the first 40 are kept and
    // "..." is added.
    if (t.size() > limit) {
        s.append(t.substr(0, limit));
        s += "...";
    } else {
        s.append(t);
    }
    s += "'";
    return s;
}

std::string at_line(int line, const std::string &what) {
    // An empty input has no line 0 to point at; name the first line.
    return "line " + std::to_string(line < 1 ? 1 : line) + ": " + what;
}

// Lines of the input split into tokens. Blank lines and comment lines (first visible
// character '"' or '*') are skipped wherever they occur. Tokens point into `text`, which
// is reused from line to line.
class Tokenizer {
public:
    explicit Tokenizer(std::istream &in) : in_(in) {}

    // Next token, pulling further lines as needed; false at the end of the input.
    bool next_token(std::string_view &tok) {
        while (pos_ >= tokens_.size()) {
            if (!next_line()) return false;
        }
        tok = tokens_[pos_++];
        return true;
    }

    // Forget what is left of the current line (annotations such as "=mdim").
    void drop_rest_of_line() { pos_ = tokens_.size(); }

    // Tokens of the next non-blank, non-comment line; false at the end of the input.
    bool next_line() {
        tokens_.clear();
        // The old views are dropped before getline overwrites the text they point into.
        pos_ = 0;
        while (std::getline(in_, text_)) {
            ++line_;
            split();
            // Lines made up only of separators, such as "{ }", produce no tokens and count as
            // blank. The comment test looks at the first token, so leading blanks before '*' or
            // '"' do not matter.
            if (!tokens_.empty()) {
                char first = tokens_[0][0];
                if (first == '"' || first == '*') {
                    tokens_.clear();
                    continue;
                }
                return true;
            }
        }
        // getline stops in the same way at the end of the data and on an I/O error; bad() tells
        // them apart. The flag is therefore meaningful only after next_line or next_token has
        // returned false.
        read_failed_ = in_.bad();
        return false;
    }

    const std::vector<std::string_view> &tokens() const { return tokens_; }
    int line() const { return line_; }
    bool read_failed() const { return read_failed_; }

private:
    void split() {
        const char *s = text_.data();
        size_t n = text_.size(), k = 0;
        while (k < n) {
            while (k < n && is_separator(s[k])) ++k;
            size_t start = k;
            while (k < n && !is_separator(s[k])) ++k;
            // The view refers to text_'s own buffer, not a copy, which is why text_ must not
            // change while tokens_ is in use.
            if (k > start) tokens_.emplace_back(s + start, k - start);
        }
    }

    std::istream &in_;
    std::string text_;
    std::vector<std::string_view> tokens_;
    size_t pos_ = 0;
    int line_ = 0;
    bool read_failed_ = false;
};

// Whole-token number conversion; the buffer is reused so that big files do not allocate
// per token.
class NumberParser {
public:
    // The output is written only on success. The token has to be copied first because strtoll
    // needs a terminating null, which a view into the middle of a line lacks.
    bool to_int(std::string_view t, int &v) {
        buf_.assign(t.data(), t.size());
        // strtoll sets errno on overflow but never resets it, so an old ERANGE would otherwise
        // reject a good number.
        errno = 0;
        char *end = nullptr;
        long long r = std::strtoll(buf_.c_str(), &end, 10);
        // The whole token must be used up, so "5x" and "3.0" fail. Parsing in long long lets a
        // value such as 2147483648 be seen and refused by the INT_MAX comparison instead of being
        // cut down to an int.
        if (end == buf_.c_str() || *end != '\0' || errno == ERANGE || r < INT_MIN || r > INT_MAX)
            return false;
        v = static_cast<int>(r);
        return true;
    }
    bool to_double(std::string_view t, double &v) {
        buf_.assign(t.data(), t.size());
        char *end = nullptr;
        double r = std::strtod(buf_.c_str(), &end);
        // strtod accepts "inf" and "nan" and returns an infinity on overflow; isfinite turns all
        // of these down, so later comparisons and sorting of entries never meet a NaN.
        if (end == buf_.c_str() || *end != '\0' || !std::isfinite(r)) return false;
        v = r;
        return true;
    }

private:
    std::string buf_;
};

// A positive size is the order of a symmetric matrix block; a negative size -s is a diagonal block
// with s entries. After a successful header(), sizes holds nblock values, none of them 0, and c
// holds m values.
struct Header {
    int m = 0;
    int nblock = 0;
    std::vector<int> sizes;
    std::vector<double> c;
};

// The line number serves both the error messages and the sorts in convert, where it puts the
// earlier of two equal positions first.
struct Entry {
    int mat, blk, i, j; // as in the file: 0-based matrix number, 1-based block, row, column
    double v;
    int line;
};

// Use it once per stream: header() first, then one of the two entry readers, which continue where
// the header stopped and rely on its checked sizes. Every false return has gone through fail(), so
// the error text is set. The string is held by reference and must outlive the reader.
class Reader {
public:
    Reader(std::istream &in, std::string &error) : tok_(in), error_(error) {}

    bool header(Header &h) {
        if (!leading_int("mDIM (number of variables)", h.m)) return false;
        if (h.m < 1) return fail(tok_.line(), "mDIM must be at least 1, found " +
                                                  std::to_string(h.m));
        if (!leading_int("nBLOCK (number of blocks)", h.nblock)) return false;
        if (h.nblock < 1) return fail(tok_.line(), "nBLOCK must be at least 1, found " +
                                                       std::to_string(h.nblock));
        // Sizes are appended as they are read, so a huge count in a short file costs nothing.
        int64_t u_len = 0;
        for (int b = 0; b < h.nblock; ++b) {
            std::string_view t;
            if (!tok_.next_token(t))
                return truncated("the block structure (" + std::to_string(b) + " of " +
                                 std::to_string(h.nblock) + " sizes)");
            int s = 0;
            if (!num_.to_int(t, s)) return fail(tok_.line(), "bad block size " + quoted(t));
            if (s == 0) return fail(tok_.line(), "block " + std::to_string(b + 1) +
                                                     " has size 0");
            // Widened before the arithmetic: s + 1 overflows an int for s = INT_MAX.
            const int64_t order = s < 0 ? -static_cast<int64_t>(s) : static_cast<int64_t>(s);
            // Counts the multipliers: one for each diagonal entry, and the upper triangle for a
            // matrix block. Sizes 3 and -2 give 6 + 2 = 8. The largest single matrix block that
            // passes is 65535, with 2147450880; 65536 would need 2147516416.
            u_len += s < 0 ? order : order * (order + 1) / 2;
            // Checking after each block keeps the 64-bit sum far from overflow. It also rejects a
            // size of INT_MIN, whose order is one more than INT_MAX, so later code can negate any
            // stored size as a plain int.
            if (u_len > INT_MAX)
                return fail(tok_.line(), "the blocks are too large (more than " +
                                             std::to_string(INT_MAX) + " multipliers)");
            h.sizes.push_back(s);
        }
        // Block sizes may span several lines, but text after the last one is ignored, and the
        // objective vector begins on the next line.
        tok_.drop_rest_of_line();
        for (int k = 0; k < h.m; ++k) {
            std::string_view t;
            if (!tok_.next_token(t))
                return truncated("the objective vector (" + std::to_string(k) + " of " +
                                 std::to_string(h.m) + " values)");
            double v = 0;
            if (!num_.to_double(t, v))
                return fail(tok_.line(), "bad number " + quoted(t) + " in the objective vector");
            h.c.push_back(v);
        }
        // Numbers left over on the last objective line are dropped here, so they are not taken for
        // the first values of a dense F_0.
        tok_.drop_rest_of_line();
        return true;
    }

    // Sparse layout: one entry per line, five fields.
    bool sparse_entries(const Header &h, std::vector<Entry> &entries) {
        while (tok_.next_line()) {
            // This is a reference to the tokenizer's own list, valid until the next next_line
            // call; the entry made from it holds plain numbers and can be kept.
            const auto &t = tok_.tokens();
            int line = tok_.line();
            if (t.size() != 5)
                return fail(line, "expected 5 fields (matno blkno i j value), found " +
                                      std::to_string(t.size()));
            Entry e{0, 0, 0, 0, 0.0, line};
            const char *names[4] = {"matrix number", "block number", "row index",
                                    "column index"};
            int *fields[4] = {&e.mat, &e.blk, &e.i, &e.j};
            for (int f = 0; f < 4; ++f) {
                if (!num_.to_int(t[f], *fields[f]))
                    return fail(line, std::string("bad ") + names[f] + " " + quoted(t[f]));
            }
            if (!num_.to_double(t[4], e.v))
                return fail(line, "bad value " + quoted(t[4]));
            // Every entry is checked before it is stored, since convert uses block and index
            // values directly as array subscripts without testing them again.
            if (!check_entry(h, e)) return false;
            entries.push_back(e);
        }
        // next_line also returns false on an I/O error, so without this test a partly read file
        // would pass as a complete one.
        if (tok_.read_failed()) return fail(tok_.line(), "read error");
        return true;
    }

    // Dense layout: F_0, ..., F_m, each block by block; a dense block is its full s-by-s
    // matrix row by row, a diagonal block its s diagonal entries.
    bool dense_entries(const Header &h, std::vector<Entry> &entries) {
        std::vector<double> full;
        std::vector<int> lines;
        for (int mat = 0; mat <= h.m; ++mat) {
            for (int b = 0; b < h.nblock; ++b) {
                int s = h.sizes[b];
                // Squared in 64 bits, because an order of 50000 already gives 2500000000 values,
                // more than an int can hold.
                int64_t count = s > 0 ? static_cast<int64_t>(s) * s : -static_cast<int64_t>(s);
                full.clear();
                lines.clear();
                for (int64_t k = 0; k < count; ++k) {
                    std::string_view t;
                    if (!tok_.next_token(t))
                        return truncated("F_" + std::to_string(mat) + ", block " +
                                         std::to_string(b + 1));
                    double v = 0;
                    if (!num_.to_double(t, v))
                        return fail(tok_.line(), "bad value " + quoted(t) + " in F_" +
                                                     std::to_string(mat) + ", block " +
                                                     std::to_string(b + 1));
                    // The buffer grows with the values actually read instead of being reserved
                    // from count, so a large block in a short file ends in the truncation message.
                    full.push_back(v);
                    lines.push_back(tok_.line());
                }
                if (s < 0) {
                    for (int d = 0; d < -s; ++d) {
                        // Only nonzero values become entries. The indices come from the loops and
                        // are in range by construction, so this layout does not need check_entry.
                        if (full[d] != 0.0)
                            entries.push_back(Entry{mat, b + 1, d + 1, d + 1, full[d], lines[d]});
                    }
                    continue;
                }
                for (int i = 0; i < s; ++i) {
                    for (int j = i; j < s; ++j) {
                        // Row-major positions of (i,j) and its mirror image. For s = 3, i = 0, j =
                        // 2 they are 2 and 6; on the diagonal both are the same element.
                        size_t up = static_cast<size_t>(i) * s + j;
                        size_t lo = static_cast<size_t>(j) * s + i;
                        double a = full[up], c = full[lo];
                        // The tolerance is relative for large values and absolute below 1: entries
                        // near 1000 may differ by about 1e-6, entries near 0.001 by 1e-9.
                        double scale = std::max({1.0, std::fabs(a), std::fabs(c)});
                        if (std::fabs(a - c) > 1e-9 * scale)
                            return fail(lines[lo], "F_" + std::to_string(mat) + ", block " +
                                                       std::to_string(b + 1) +
                                                       " is not symmetric at (" +
                                                       std::to_string(i + 1) + "," +
                                                       std::to_string(j + 1) + ")");
                        // Averaging evens out rounding differences between the two halves and
                        // leaves exactly equal values unchanged. One upper-triangle entry then
                        // stands for both, as in the sparse layout.
                        double v = 0.5 * (a + c);
                        if (v != 0.0) entries.push_back(Entry{mat, b + 1, i + 1, j + 1, v, lines[up]});
                    }
                }
            }
        }
        std::string_view t;
        // Anything after the last matrix is an error, because it usually means that the sizes in
        // the header do not match the data.
        if (tok_.next_token(t))
            return fail(tok_.line(), "unexpected data " + quoted(t) + " after F_" +
                                         std::to_string(h.m));
        if (tok_.read_failed()) return fail(tok_.line(), "read error");
        return true;
    }

    // Returns false so that callers can record the message and leave in one statement.
    bool fail(int line, const std::string &what) {
        error_ = at_line(line, what);
        return false;
    }

private:
    bool leading_int(const char *what, int &v) {
        std::string_view t;
        if (!tok_.next_token(t)) return truncated(what);
        if (!num_.to_int(t, v))
            return fail(tok_.line(), std::string("bad ") + what + " " + quoted(t));
        tok_.drop_rest_of_line();
        return true;
    }

    // Called when next_token has returned false, which may be an I/O error as well as the end of
    // the input; the read error takes precedence.
    bool truncated(const std::string &what) {
        if (tok_.read_failed()) return fail(tok_.line(), "read error");
        return fail(tok_.line(), "end of file while reading " + what);
    }

    // The order of the tests matters: the block number must be in range before it selects a size,
    // and the size must be known before the indices can be judged.
    bool check_entry(const Header &h, const Entry &e) {
        if (e.mat < 0 || e.mat > h.m)
            return fail(e.line, "matrix number " + std::to_string(e.mat) +
                                    " out of range 0.." + std::to_string(h.m));
        if (e.blk < 1 || e.blk > h.nblock)
            return fail(e.line, "block number " + std::to_string(e.blk) +
                                    " out of range 1.." + std::to_string(h.nblock));
        int s = h.sizes[e.blk - 1];
        int order = s < 0 ? -s : s;
        if (e.i < 1 || e.i > order || e.j < 1 || e.j > order)
            return fail(e.line, "index (" + std::to_string(e.i) + "," + std::to_string(e.j) +
                                    ") out of range 1.." + std::to_string(order) +
                                    " of block " + std::to_string(e.blk));
        // Lower-triangle entries are refused, not mirrored, so (2,1) is an error even if (1,2) is
        // absent. This gives each matrix element one possible position, which the duplicate test
        // depends on.
        if (e.i > e.j)
            return fail(e.line, "entry (" + std::to_string(e.i) + "," + std::to_string(e.j) +
                                    ") below the diagonal; give the upper triangle (i <= j)");
        if (s < 0 && e.i != e.j)
            return fail(e.line, "off-diagonal entry (" + std::to_string(e.i) + "," +
                                    std::to_string(e.j) + ") in diagonal block " +
                                    std::to_string(e.blk));
        return true;
    }

    Tokenizer tok_;
    NumberParser num_;
    std::string &error_;
};

bool same_position(const Entry &a, const Entry &b) {
    return a.mat == b.mat && a.blk == b.blk && a.i == b.i && a.j == b.j;
}

std::string duplicate_message(const Entry &e, int first_line) {
    return "entry " + std::to_string(e.mat) + " " + std::to_string(e.blk) + " " +
           std::to_string(e.i) + " " + std::to_string(e.j) + " given twice (first on line " +
           std::to_string(first_line) + ")";
}

// The conversion into the sdp_solve arrays (see the header for the mapping).
bool convert(const Header &h, std::vector<Entry> &entries, SdpaProblem &p, std::string &error) {
    p = SdpaProblem();
    p.vars = h.m;
    p.fobj = h.c;
    p.sdpa_struct = h.sizes;

    // Where each SDPA block goes: matrix block k or linear constraints starting at offset.
    std::vector<int> target(h.nblock);
    int constr = 0, mconstr = 0;
    for (int b = 0; b < h.nblock; ++b) {
        int s = h.sizes[b];
        if (s > 0) {
            target[b] = mconstr++;
            p.msizes.push_back(s);
        } else {
            target[b] = constr;
            constr += -s;
        }
    }
    p.constr = constr;
    p.mconstr = mconstr;

    auto is_diag = [&](const Entry &e) { return h.sizes[e.blk - 1] < 0; };
    // Diagonal-block entries now lie before mid and matrix-block entries from mid on, so each part
    // can be sorted by its own key.
    auto mid = std::stable_partition(entries.begin(), entries.end(), is_diag);

    // Linear constraints: ordered by constraint row, then by variable.
    auto row_of = [&](const Entry &e) { return target[e.blk - 1] + e.i - 1; };
    std::sort(entries.begin(), mid, [&](const Entry &a, const Entry &b) {
        int ra = row_of(a), rb = row_of(b);
        if (ra != rb) return ra < rb;
        if (a.mat != b.mat) return a.mat < b.mat;
        return a.line < b.line;
    });
    p.ci.assign(constr, 0.0);
    p.bi_dim.assign(constr, 0);
    for (auto it = entries.begin(); it != mid; ++it) {
        // Sorting has put equal positions side by side, so comparing neighbours finds every
        // duplicate. This comes before the zero test, so a repeated position is reported even if
        // one of its values is 0.
        if (it != entries.begin() && same_position(*it, *(it - 1))) {
            error = at_line(it->line, duplicate_message(*it, (it - 1)->line));
            return false;
        }
        if (it->v == 0.0) continue;
        int row = row_of(*it);
        if (it->mat == 0) {
            // Both sides of a linear row change sign: F_0 = 2 and F_1 = 3 are stored as ci = -2
            // and a coefficient of -3. Rows without an F_0 entry keep the 0 assigned above.
            p.ci[row] = -it->v;
        } else {
            p.bi_dim[row] += 1;
            // Matrix number k belongs to variable k - 1. The coefficients of all rows are appended
            // to one list, and bi_dim says how many belong to each row, so this depends on the
            // sort by row.
            p.bi_idx.push_back(it->mat - 1);
            p.bi_val.push_back(-it->v);
        }
    }

    // Matrix constraints: block, then matrix number, then position.
    std::sort(mid, entries.end(), [](const Entry &a, const Entry &b) {
        if (a.blk != b.blk) return a.blk < b.blk;
        if (a.mat != b.mat) return a.mat < b.mat;
        if (a.i != b.i) return a.i < b.i;
        if (a.j != b.j) return a.j < b.j;
        return a.line < b.line;
    });
    p.ai_dim.assign(mconstr, 0);
    // No block or matrix number is negative here, so -1 makes the first nonzero entry open a
    // group.
    int last_blk = -1, last_mat = -1;
    for (auto it = mid; it != entries.end(); ++it) {
        if (it != mid && same_position(*it, *(it - 1))) {
            error = at_line(it->line, duplicate_message(*it, (it - 1)->line));
            return false;
        }
        if (it->v == 0.0) continue;
        // A new group starts when the block or the matrix changes. Zeros were skipped before this,
        // so a matrix whose entries in a block are all zero gets no group, and each count in
        // ai_nzs is at least 1.
        if (it->blk != last_blk || it->mat != last_mat) {
            p.ai_dim[target[it->blk - 1]] += 1;
            // Unlike bi_idx, this keeps the file's numbering, in which 0 is the constant matrix
            // F_0 and k is the matrix of variable k.
            p.ai_idx.push_back(it->mat);
            p.ai_nzs.push_back(0);
            last_blk = it->blk;
            last_mat = it->mat;
        }
        p.ai_nzs.back() += 1;
        // Here F_0 keeps its sign and only the variable matrices are negated, whereas the linear
        // part negates both.
        p.ai_val.push_back(it->mat == 0 ? it->v : -it->v);
        p.ai_row.push_back(it->i - 1);
        p.ai_col.push_back(it->j - 1);
    }
    return true;
}

// Common path of both layouts. The result is built in a local and moved to out only at the end, so
// a failed read leaves the caller's problem as it was.
bool read_any(std::istream &in, SdpaProblem &out, std::string &error, bool dense) {
    error.clear();
    try {
        Reader reader(in, error);
        Header h;
        std::vector<Entry> entries;
        if (!reader.header(h)) return false;
        bool ok = dense ? reader.dense_entries(h, entries) : reader.sparse_entries(h, entries);
        if (!ok) return false;
        SdpaProblem p;
        if (!convert(h, entries, p, error)) return false;
        out = std::move(p);
        return true;
    } catch (const std::bad_alloc &) {
        error = "out of memory while reading the problem";
    } catch (const std::exception &ex) {
        error = std::string("cannot read the problem: ") + ex.what();
    }
    return false;
}

bool ends_with(const std::string &s, const char *suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

} // namespace

// The whole suffix must match, with case: "a.dat" is dense, while "a.dat-s" and any other name are
// read as sparse.
bool sdpa_is_dense_path(const std::string &path) { return ends_with(path, ".dat"); }

bool sdpa_read_stream(std::istream &in, SdpaProblem &out, std::string &error) {
    return read_any(in, out, error, false);
}

bool sdpa_read_dense_stream(std::istream &in, SdpaProblem &out, std::string &error) {
    return read_any(in, out, error, true);
}

bool sdpa_read_file(const std::string &path, SdpaProblem &out, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    bool ok = sdpa_is_dense_path(path) ? sdpa_read_dense_stream(in, out, error)
                                       : sdpa_read_stream(in, out, error);
    if (!ok) error = path + ": " + error;
    return ok;
}

// Total number of multipliers: one per linear constraint plus the upper triangle of each matrix
// block. With constr = 4 and orders 2 and 4 it is 4 + 3 + 10 = 17. For a problem from the reader
// the result fits an int, because header() has bounded the same sum.
int sdpa_u_length(const SdpaProblem &p) {
    int64_t n = p.constr;
    for (int m : p.msizes) n += static_cast<int64_t>(m) * (static_cast<int64_t>(m) + 1) / 2;
    return static_cast<int>(n);
}

} // namespace pbm
