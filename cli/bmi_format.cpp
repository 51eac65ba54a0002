// BMI reader and writer. The reader hands everything before the first section keyword to
// the SDPA reader, so the header, the linear entries, their checks, messages and mapping
// are those of an SDPA file by construction (the line numbers agree because the SDPA
// reader sees the same lines). The sections after it are read here with the SDPA
// reader's separators, comment rules and message style.
#include "cli/bmi_format.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <new>
#include <ostream>
#include <sstream>
#include <string_view>

namespace pbm {

namespace {

// Brackets and commas count as blanks, so "{2, -3}" yields the tokens 2 and -3. Signs, points and
// quotes stay inside tokens.
bool is_separator(char ch) {
    return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n' || ch == '\v' || ch == '\f' ||
           ch == ',' || ch == '{' || ch == '}' || ch == '(' || ch == ')';
}

// Tokens of one line; none for blank and comment lines (first visible character '"' or
// '*'), as in the SDPA reader.
void split(const std::string &text, std::vector<std::string_view> &tokens) {
    // The views point into text and are valid until that string changes, so callers must finish
    // with the tokens before they read the next line into it.
    tokens.clear();
    const char *s = text.data();
    size_t n = text.size(), k = 0;
    while (k < n) {
        while (k < n && is_separator(s[k])) ++k;
        size_t start = k;
        while (k < n && !is_separator(s[k])) ++k;
        // Runs of separators give no empty token, so the tokens[0][0] test below always has a
        // character to look at.
        if (k > start) tokens.emplace_back(s + start, k - start);
    }
    if (!tokens.empty() && (tokens[0][0] == '"' || tokens[0][0] == '*')) tokens.clear();
}

// Caps a token at 40 bytes so that a long run of junk cannot swamp the message; a token of 41
// bytes shows its first 40 and then "...".
std::string quoted(std::string_view t) {
    const size_t limit = 40;
    std::string s = "'";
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
    return "line " + std::to_string(line < 1 ? 1 : line) + ": " + what;
}

// Whole-token conversions; the buffer is reused from token to token.
class NumberParser {
public:
    // Refuses a token that is not an integer to its last character: for "1.5" strtoll stops at the
    // point, so *end is not the terminator. On failure v keeps its old value.
    bool to_int(std::string_view t, int &v) {
        // A string_view has no terminator, and strtoll needs one, hence the copy.
        buf_.assign(t.data(), t.size());
        // strtoll sets errno on overflow but does not reset it on success, so a stale ERANGE would
        // otherwise reject a good number.
        errno = 0;
        char *end = nullptr;
        long long r = std::strtoll(buf_.c_str(), &end, 10);
        if (end == buf_.c_str() || *end != '\0' || errno == ERANGE || r < INT_MIN || r > INT_MAX)
            return false;
        v = static_cast<int>(r);
        return true;
    }
    // Any number strtod takes, finite or not (to tell "nan" from a keyword).
    bool is_number(std::string_view t) {
        buf_.assign(t.data(), t.size());
        char *end = nullptr;
        std::strtod(buf_.c_str(), &end);
        return end != buf_.c_str() && *end == '\0';
    }
    // Takes finite values only: "nan" and "inf" parse but fail isfinite, and so does "1e999",
    // which strtod turns into infinity. Underflow is accepted, because errno is not consulted
    // here.
    bool to_double(std::string_view t, double &v) {
        buf_.assign(t.data(), t.size());
        char *end = nullptr;
        double r = std::strtod(buf_.c_str(), &end);
        if (end == buf_.c_str() || *end != '\0' || !std::isfinite(r)) return false;
        v = r;
        return true;
    }

private:
    std::string buf_;
};

// The values index kSectionNames and first_line_, so the order must match the names. Count gives
// the array size and also serves as the state before a section is open.
enum class Section { Bilinear, Quadratic, Start, Count };

const char *const kSectionNames[] = {"bilinear", "quadratic", "start"};

// A line opens a section when its first token is a word: letters only and not one of the
// words strtod reads as a number ("nan", "inf"), which belong to the number messages.
bool is_word(std::string_view t, NumberParser &num) {
    // A token such as "x1" is therefore not a word; it goes on to the entry parsers, which
    // complain about a bad field. Upper case does make a word, but section_of compares exactly, so
    // "Bilinear" ends as an unknown keyword.
    for (char ch : t)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'))) return false;
    return !num.is_number(t);
}

int section_of(std::string_view t) {
    for (int s = 0; s < static_cast<int>(Section::Count); ++s)
        if (t == kSectionNames[s]) return s;
    return -1;
}

// The line travels with the entry because repeats are found after sorting, when the file order is
// gone.
struct TermEntry {
    int i, j, blk, r, c; // as in the file: 1-based variables, block, row, column
    double v;
    int line;
};

// Here r and c are variable indices, 1-based as in the file.
struct QuadEntry {
    int r, c;
    double v;
    int line;
};

struct StartEntry {
    int j;
    double v;
    int line;
};

// The sections after the SDPA part.
class SectionReader {
public:
    // Holds references to both arguments: the problem must stay in place, and not be moved from,
    // while sections are read, and each failure is written straight into the caller's error
    // string.
    SectionReader(const SdpaProblem &sdp, std::string &error) : sdp_(sdp), error_(error) {
        // Diagonal blocks have a negative size in the structure; order_ keeps the absolute value
        // for the range check, and the sign is looked up again in sdpa_struct.
        for (int s : sdp.sdpa_struct) order_.push_back(s < 0 ? -s : s);
        // Lines count from 1, so 0 can mean that the section has not been seen.
        std::fill(first_line_, first_line_ + static_cast<int>(Section::Count), 0);
    }

    // A keyword line: the name must be known and new, and alone on its line.
    bool open(const std::vector<std::string_view> &t, int line) {
        // The sections may come in any order, each at most once. t must hold at least one token.
        int s = section_of(t[0]);
        if (s < 0)
            return fail(line, "unknown section keyword " + quoted(t[0]) +
                                  " (the sections are bilinear, quadratic and start)");
        if (first_line_[s] != 0)
            return fail(line, "section '" + std::string(kSectionNames[s]) +
                                  "' given twice (first on line " +
                                  std::to_string(first_line_[s]) + ")");
        if (t.size() != 1)
            return fail(line, "unexpected " + quoted(t[1]) + " after the section keyword '" +
                                  std::string(kSectionNames[s]) + "'");
        // Recorded after the checks have passed; from here on entry() sends lines to the parser of
        // this section until another keyword opens the next one.
        first_line_[s] = line;
        current_ = static_cast<Section>(s);
        return true;
    }

    // read_bmi opens a section before it passes the first entry line, so the Count case, which
    // would fail without a message, is not reached.
    bool entry(const std::vector<std::string_view> &t, int line) {
        switch (current_) {
        case Section::Bilinear: return bilinear(t, line);
        case Section::Quadratic: return quadratic(t, line);
        case Section::Start: return start(t, line);
        case Section::Count: break;
        }
        return false;
    }

    std::vector<TermEntry> terms;
    std::vector<QuadEntry> quad;
    std::vector<StartEntry> start_values;

private:
    bool fail(int line, const std::string &what) {
        error_ = at_line(line, what);
        return false;
    }

    // Parses the first count tokens into the fields and stops at the first bad one. It does not
    // look at t.size(), so callers compare the number of fields beforehand.
    bool ints(const std::vector<std::string_view> &t, int line, const char *const *names,
              int *const *fields, int count) {
        for (int f = 0; f < count; ++f)
            if (!num_.to_int(t[f], *fields[f]))
                return fail(line, std::string("bad ") + names[f] + " " + quoted(t[f]));
        return true;
    }

    bool variable_in_range(int j, int line) {
        if (j < 1 || j > sdp_.vars)
            return fail(line, "variable index " + std::to_string(j) + " out of range 1.." +
                                  std::to_string(sdp_.vars));
        return true;
    }

    bool upper_triangle(int r, int c, int line) {
        if (r > c)
            return fail(line, "entry (" + std::to_string(r) + "," + std::to_string(c) +
                                  ") below the diagonal; give the upper triangle (r <= c)");
        return true;
    }

    bool bilinear(const std::vector<std::string_view> &t, int line) {
        // The field count has to come first, since the parsing below indexes t[0] to t[5] without
        // a further test.
        if (t.size() != 6)
            return fail(line, "expected 6 fields (i j blkno r c value) in the bilinear section, "
                              "found " + std::to_string(t.size()));
        TermEntry e{0, 0, 0, 0, 0, 0.0, line};
        const char *names[5] = {"first variable index", "second variable index",
                                "block number", "row index", "column index"};
        int *fields[5] = {&e.i, &e.j, &e.blk, &e.r, &e.c};
        if (!ints(t, line, names, fields, 5)) return false;
        if (!num_.to_double(t[5], e.v)) return fail(line, "bad value " + quoted(t[5]));
        if (!variable_in_range(e.i, line) || !variable_in_range(e.j, line)) return false;
        // i = j is allowed and stands for a squared variable. Fixing the order keeps the pairs
        // (1,2) and (2,1) from being two spellings of one term, which the repeat test would miss.
        if (e.i > e.j)
            return fail(line, "variable pair (" + std::to_string(e.i) + "," +
                                  std::to_string(e.j) + ") out of order; give i <= j");
        int nblock = static_cast<int>(order_.size());
        if (e.blk < 1 || e.blk > nblock)
            return fail(line, "block number " + std::to_string(e.blk) + " out of range 1.." +
                                  std::to_string(nblock));
        // The block number was checked just above; without that this index could run outside
        // order_.
        int order = order_[e.blk - 1];
        if (e.r < 1 || e.r > order || e.c < 1 || e.c > order)
            return fail(line, "index (" + std::to_string(e.r) + "," + std::to_string(e.c) +
                                  ") out of range 1.." + std::to_string(order) + " of block " +
                                  std::to_string(e.blk));
        if (!upper_triangle(e.r, e.c, line)) return false;
        // convert_terms depends on this refusal: a diagonal block has no matrix constraint there,
        // and its target is -1.
        if (sdp_.sdpa_struct[e.blk - 1] < 0)
            return fail(line, "bilinear entry in diagonal block " + std::to_string(e.blk) +
                                  "; diagonal blocks are linear constraints (give a bilinear "
                                  "scalar constraint as a block of size 1)");
        terms.push_back(e);
        return true;
    }

    bool quadratic(const std::vector<std::string_view> &t, int line) {
        if (t.size() != 3)
            return fail(line, "expected 3 fields (r c value) in the quadratic section, found " +
                                  std::to_string(t.size()));
        QuadEntry e{0, 0, 0.0, line};
        const char *names[2] = {"row index", "column index"};
        int *fields[2] = {&e.r, &e.c};
        if (!ints(t, line, names, fields, 2)) return false;
        if (!num_.to_double(t[2], e.v)) return fail(line, "bad value " + quoted(t[2]));
        if (!variable_in_range(e.r, line) || !variable_in_range(e.c, line)) return false;
        // The order of the tests decides the message: with 3 variables, "5 1 2.0" is reported as
        // out of range and "2 1 2.0" as below the diagonal.
        if (!upper_triangle(e.r, e.c, line)) return false;
        quad.push_back(e);
        return true;
    }

    bool start(const std::vector<std::string_view> &t, int line) {
        if (t.size() != 2)
            return fail(line, "expected 2 fields (j value) in the start section, found " +
                                  std::to_string(t.size()));
        StartEntry e{0, 0.0, line};
        const char *names[1] = {"variable index"};
        int *fields[1] = {&e.j};
        if (!ints(t, line, names, fields, 1)) return false;
        if (!num_.to_double(t[1], e.v)) return fail(line, "bad value " + quoted(t[1]));
        if (!variable_in_range(e.j, line)) return false;
        // A zero is stored like any other value, so a second start value for the same variable is
        // still found as a repeat.
        start_values.push_back(e);
        return true;
    }

    const SdpaProblem &sdp_;
    std::string &error_;
    NumberParser num_;
    std::vector<int> order_;
    int first_line_[static_cast<int>(Section::Count)];
    Section current_ = Section::Count;
};

// The first repeated position of a sorted list, as (line, message); line 0 when none.
struct Repeat {
    int line = 0;
    std::string what;
};

// Sorting visits the repeats out of file order, so the smallest line is kept and the user hears of
// the first one in the file. The same Repeat is passed through all three conversions, which makes
// this hold across sections too.
void keep_earliest(Repeat &best, int line, const std::string &what) {
    if (best.line == 0 || line < best.line) {
        best.line = line;
        best.what = what;
    }
}

// Bilinear entries into the arrays of bmi_solve: per matrix block, per variable pair,
// the upper triangle of K = -F_ij. Zero values are dropped after the repeat test, as in
// the SDPA reader.
void convert_terms(std::vector<TermEntry> &terms, const SdpaProblem &sdp, BmiProblem &p,
                   Repeat &repeat) {
    // Maps the blocks of the file to matrix constraints, which skip the diagonal blocks: the
    // structure 2 -3 4 gives the targets 0, -1, 1.
    std::vector<int> target(sdp.sdpa_struct.size(), -1);
    int k = 0;
    for (size_t b = 0; b < sdp.sdpa_struct.size(); ++b)
        if (sdp.sdpa_struct[b] > 0) target[b] = k++;
    // Sorting groups the entries by block and then by variable pair, the nesting of the output
    // arrays. The line as last key puts equal positions side by side in file order, so the
    // neighbour test below finds each repeat.
    std::sort(terms.begin(), terms.end(), [](const TermEntry &a, const TermEntry &b) {
        if (a.blk != b.blk) return a.blk < b.blk;
        if (a.i != b.i) return a.i < b.i;
        if (a.j != b.j) return a.j < b.j;
        if (a.r != b.r) return a.r < b.r;
        if (a.c != b.c) return a.c < b.c;
        return a.line < b.line;
    });
    p.ki_dim.assign(sdp.mconstr, 0);
    int last_blk = -1, last_i = -1, last_j = -1;
    for (size_t n = 0; n < terms.size(); ++n) {
        const TermEntry &e = terms[n];
        if (n > 0) {
            const TermEntry &f = terms[n - 1];
            if (e.blk == f.blk && e.i == f.i && e.j == f.j && e.r == f.r && e.c == f.c) {
                keep_earliest(repeat, e.line,
                              "bilinear entry " + std::to_string(e.i) + " " +
                                  std::to_string(e.j) + " " + std::to_string(e.blk) + " " +
                                  std::to_string(e.r) + " " + std::to_string(e.c) +
                                  " given twice (first on line " + std::to_string(f.line) + ")");
                continue;
            }
        }
        // Dropped before a matrix is opened, so a pair whose entries are all zero leaves no empty
        // matrix behind. Coming after the repeat test, a zero and a nonzero at one position are
        // still refused.
        if (e.v == 0.0) continue;
        // A change of block or pair starts a new matrix with a count of 0, which the entries that
        // follow raise. Because of the sort, a pair cannot come back later within its block.
        if (e.blk != last_blk || e.i != last_i || e.j != last_j) {
            p.ki_dim[target[e.blk - 1]] += 1;
            p.ki_idx.push_back(e.i);
            p.kj_idx.push_back(e.j);
            p.ki_nzs.push_back(0);
            last_blk = e.blk;
            last_i = e.i;
            last_j = e.j;
        }
        // Variable indices stay 1-based while rows and columns become 0-based. The line "1 2 1 1 1
        // 1" gives ki_idx 1, kj_idx 2, one entry with value -1, row 0 and column 0.
        p.ki_nzs.back() += 1;
        p.ki_val.push_back(-e.v);
        p.ki_row.push_back(e.r - 1);
        p.ki_col.push_back(e.c - 1);
    }
}

void convert_quadratic(std::vector<QuadEntry> &quad, BmiProblem &p, Repeat &repeat) {
    std::sort(quad.begin(), quad.end(), [](const QuadEntry &a, const QuadEntry &b) {
        if (a.r != b.r) return a.r < b.r;
        if (a.c != b.c) return a.c < b.c;
        return a.line < b.line;
    });
    for (size_t n = 0; n < quad.size(); ++n) {
        const QuadEntry &e = quad[n];
        if (n > 0 && e.r == quad[n - 1].r && e.c == quad[n - 1].c) {
            keep_earliest(repeat, e.line,
                          "quadratic entry " + std::to_string(e.r) + " " + std::to_string(e.c) +
                              " given twice (first on line " + std::to_string(quad[n - 1].line) +
                              ")");
            continue;
        }
        if (e.v == 0.0) continue;
        // Unlike the bilinear terms, both variable indices become 0-based here and the value keeps
        // its sign.
        p.q_row.push_back(e.r - 1);
        p.q_col.push_back(e.c - 1);
        p.q_val.push_back(e.v);
    }
}

void convert_start(std::vector<StartEntry> &start, BmiProblem &p, Repeat &repeat) {
    std::sort(start.begin(), start.end(), [](const StartEntry &a, const StartEntry &b) {
        if (a.j != b.j) return a.j < b.j;
        return a.line < b.line;
    });
    for (size_t n = 0; n < start.size(); ++n) {
        const StartEntry &e = start[n];
        if (n > 0 && e.j == start[n - 1].j) {
            keep_earliest(repeat, e.line,
                          "start value " + std::to_string(e.j) + " given twice (first on line " +
                              std::to_string(start[n - 1].line) + ")");
            continue;
        }
        // x0 must already have one element per variable; read_bmi fills it with zeros, so
        // variables without a start value begin at 0.
        p.x0[e.j - 1] = e.v;
    }
}

// The SDPA reader ran out of input at a section keyword: say so at the keyword.
void blame_keyword(std::string &error, int keyword_line, std::string_view keyword) {
    const std::string eof = ": end of file while reading ";
    size_t k = error.find(eof);
    if (k == std::string::npos) return;
    error = at_line(keyword_line, "section keyword " + quoted(keyword) + " while reading " +
                                      error.substr(k + eof.size()));
}

// Works in three steps: collect the lines up to the first keyword, let the SDPA reader parse them,
// then read and convert the sections. The result is built in a local problem and moved to out at
// the end, so a failure leaves out untouched.
bool read_bmi(std::istream &in, BmiProblem &out, std::string &error) {
    NumberParser num;
    std::vector<std::string_view> tokens;
    std::string text, prefix;
    int line = 0;
    bool have_section = false;
    while (std::getline(in, text)) {
        ++line;
        // Only a line that starts with a letter can open a section; the others go to the
        // SDPA reader without being split here.
        size_t first = 0;
        while (first < text.size() && is_separator(text[first])) ++first;
        if (first < text.size() && std::isalpha(static_cast<unsigned char>(text[first]))) {
            split(text, tokens);
            // The line starts with a letter, so split returned at least one token. "nan" and "inf"
            // are not words and go on to the SDPA reader with the other lines.
            if (is_word(tokens[0], num)) {
                have_section = true;
                // The loop ends with the keyword line still in text. tokens points into it and is
                // used again below, so text must not change before sections.open has run.
                break;
            }
        }
        // Comment and blank lines are copied as well; leaving them out would shift the line
        // numbers in the SDPA reader's messages.
        prefix += text;
        prefix += '\n';
    }
    // At a normal end of input getline sets eofbit and failbit; badbit alone tells a real read
    // error.
    if (in.bad()) {
        error = at_line(line, "read error");
        return false;
    }

    BmiProblem p;
    {
        std::istringstream sdpa_part(prefix);
        prefix.clear();
        if (!sdpa_read_stream(sdpa_part, p.sdp, error)) {
            if (have_section) blame_keyword(error, line, tokens[0]);
            return false;
        }
    }
    // Set here so that a file without sections also gets a count of 0 for each matrix constraint
    // and a start point of full length.
    p.ki_dim.assign(p.sdp.mconstr, 0);
    p.x0.assign(p.sdp.vars, 0.0);
    if (!have_section) {
        out = std::move(p);
        return true;
    }

    // The reader keeps a reference to p.sdp, so p may be moved to out only after the last section
    // line has been read.
    SectionReader sections(p.sdp, error);
    if (!sections.open(tokens, line)) return false;
    while (std::getline(in, text)) {
        ++line;
        split(text, tokens);
        if (tokens.empty()) continue;
        // From here on a word is always taken as a keyword, so a misspelt one is reported as an
        // unknown section rather than as a bad number.
        bool ok = is_word(tokens[0], num) ? sections.open(tokens, line)
                                          : sections.entry(tokens, line);
        if (!ok) return false;
    }
    if (in.bad()) {
        error = at_line(line, "read error");
        return false;
    }

    // The repeats are judged once after all three conversions, so that the one earliest in the
    // file is reported whichever section it is in.
    Repeat repeat;
    convert_terms(sections.terms, p.sdp, p, repeat);
    convert_quadratic(sections.quad, p, repeat);
    convert_start(sections.start_values, p, repeat);
    if (repeat.line != 0) {
        error = at_line(repeat.line, repeat.what);
        return false;
    }
    out = std::move(p);
    return true;
}

// ---------------------------------------------------------------------------------------
// Writer

std::string number(double v) {
    char buf[40];
    // 17 significant digits bring a finite double back exactly when it is read. The longest such
    // text, like -1.7976931348623157e+308, has 24 characters and fits the buffer.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// The block structure to write: the problem's own when it has one (checked against the
// constraint counts), otherwise the matrix blocks followed by one diagonal block.
bool block_structure(const SdpaProblem &p, std::vector<int> &sizes, std::string &error) {
    sizes = p.sdpa_struct;
    // Without a structure of its own, a problem with matrix sizes 2 and 4 and 3 linear constraints
    // is written as the blocks 2 4 -3.
    if (sizes.empty()) {
        sizes = p.msizes;
        if (p.constr > 0) sizes.push_back(-p.constr);
    }
    int k = 0;
    int64_t rows = 0;
    for (int s : sizes) {
        if (s < 0) {
            // Widened before the sign change, since negating the smallest int would overflow.
            rows += -static_cast<int64_t>(s);
        } else if (s == 0 || k >= p.mconstr || static_cast<size_t>(k) >= p.msizes.size() ||
                   p.msizes[k++] != s) {
            // The condition above tests the bounds before it reads msizes[k++], and k advances
            // with each positive block. The positive sizes must therefore equal msizes in the same
            // order, not merely in number.
            error = "the block structure does not match the matrix constraints";
            return false;
        }
    }
    // Catches what the loop cannot see: matrix constraints left without a block, or diagonal
    // blocks whose sizes do not add up to the linear constraints. For 2 -3 this requires mconstr =
    // 1 and constr = 3.
    if (k != p.mconstr || rows != p.constr) {
        error = "the block structure does not match the constraint counts";
        return false;
    }
    if (sizes.empty()) {
        error = "the problem has no constraint block; the format needs at least one";
        return false;
    }
    return true;
}

// Counts and lengths of one three-level group (blocks, matrices, entries) agree and every
// entry lies in the upper triangle of its block.
bool group_consistent(const std::vector<int> &msizes, const std::vector<int> &dim,
                      size_t matrices, const std::vector<int> &nzs, size_t values,
                      const std::vector<int> &row, const std::vector<int> &col) {
    if (dim.size() != msizes.size() || nzs.size() != matrices || row.size() != values ||
        col.size() != values)
        return false;
    // Summed in 64 bits so that large counts cannot wrap round and match by accident.
    int64_t total = 0, entries = 0;
    for (int d : dim) {
        if (d < 0) return false;
        total += d;
    }
    if (static_cast<size_t>(total) != matrices) return false;
    for (int n : nzs) {
        if (n < 0) return false;
        entries += n;
    }
    if (static_cast<size_t>(entries) != values) return false;
    // t runs over the matrices and e over the entries of all blocks without restarting. The totals
    // compared above are what keep nzs[t], row[e] and col[e] within their arrays, so this walk has
    // to come last.
    size_t t = 0, e = 0;
    for (size_t k = 0; k < msizes.size(); ++k)
        for (int q = 0; q < dim[k]; ++q, ++t)
            for (int z = 0; z < nzs[t]; ++z, ++e)
                if (row[e] < 0 || row[e] > col[e] || col[e] >= msizes[k]) return false;
    return true;
}

// The writer indexes these arrays without further tests, so lengths, signs and ranges are all
// settled here; the message names the group that failed.
bool arrays_consistent(const BmiProblem &p, std::string &error) {
    const SdpaProblem &s = p.sdp;
    auto bad = [&](const char *what) {
        error = std::string("inconsistent problem arrays (") + what + ")";
        return false;
    };
    if (s.vars < 1) return bad("vars");
    if (s.fobj.size() != static_cast<size_t>(s.vars)) return bad("fobj");
    if (s.msizes.size() != static_cast<size_t>(s.mconstr)) return bad("msizes");
    if (s.ci.size() != static_cast<size_t>(s.constr) || s.bi_dim.size() != s.ci.size())
        return bad("ci, bi_dim");
    int64_t coefficients = 0;
    for (int d : s.bi_dim) {
        if (d < 0) return bad("bi_dim");
        coefficients += d;
    }
    // The counts must add up to the length of bi_idx because the writer walks it with one running
    // position.
    if (s.bi_idx.size() != static_cast<size_t>(coefficients) ||
        s.bi_val.size() != s.bi_idx.size())
        return bad("bi_idx, bi_val");
    // Index bases differ between the groups: bi_idx counts variables from 0, while ai_idx uses 0
    // for the constant matrix and 1..vars for the variables, as tested below.
    for (int j : s.bi_idx)
        if (j < 0 || j >= s.vars) return bad("bi_idx");
    if (s.ai_idx.size() != s.ai_nzs.size() ||
        !group_consistent(s.msizes, s.ai_dim, s.ai_idx.size(), s.ai_nzs, s.ai_val.size(),
                          s.ai_row, s.ai_col))
        return bad("ai_*");
    for (int j : s.ai_idx)
        if (j < 0 || j > s.vars) return bad("ai_idx");
    // A problem without bilinear terms may leave ki_dim empty instead of holding a zero per matrix
    // constraint, so the group test is skipped for it.
    bool no_terms = p.ki_dim.empty() && p.ki_idx.empty();
    if (!no_terms &&
        (p.ki_idx.size() != p.ki_nzs.size() || p.kj_idx.size() != p.ki_nzs.size() ||
         !group_consistent(s.msizes, p.ki_dim, p.ki_idx.size(), p.ki_nzs, p.ki_val.size(),
                           p.ki_row, p.ki_col)))
        return bad("ki_*");
    for (size_t t = 0; t < p.ki_idx.size(); ++t)
        if (p.ki_idx[t] < 1 || p.ki_idx[t] > s.vars || p.kj_idx[t] < 1 || p.kj_idx[t] > s.vars)
            return bad("ki_idx, kj_idx");
    if (p.q_row.size() != p.q_val.size() || p.q_col.size() != p.q_val.size()) return bad("q_*");
    // Either triangle is accepted, since the writer orders each pair itself.
    for (size_t e = 0; e < p.q_val.size(); ++e)
        if (p.q_row[e] < 0 || p.q_row[e] >= s.vars || p.q_col[e] < 0 || p.q_col[e] >= s.vars)
            return bad("q_row, q_col");
    if (!p.x0.empty() && p.x0.size() != static_cast<size_t>(s.vars)) return bad("x0");
    return true;
}

} // namespace

bool bmi_read_stream(std::istream &in, BmiProblem &out, std::string &error) {
    error.clear();
    // No standard exception leaves this function: it becomes an error text and false. bad_alloc
    // derives from std::exception and so has to be caught first.
    try {
        return read_bmi(in, out, error);
    } catch (const std::bad_alloc &) {
        error = "out of memory while reading the problem";
    } catch (const std::exception &ex) {
        error = std::string("cannot read the problem: ") + ex.what();
    }
    return false;
}

bool bmi_read_dense_stream(std::istream &in, BmiProblem &out, std::string &error) {
    BmiProblem p;
    if (!sdpa_read_dense_stream(in, p.sdp, error)) return false;
    // The dense format brings no bilinear terms and no start point; these are the same defaults
    // that read_bmi sets.
    p.ki_dim.assign(p.sdp.mconstr, 0);
    p.x0.assign(p.sdp.vars, 0.0);
    out = std::move(p);
    return true;
}

bool bmi_read_file(const std::string &path, BmiProblem &out, std::string &error) {
    std::ifstream in(path);
    if (!in) {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    // The path alone picks the format; the content is not examined.
    bool ok = sdpa_is_dense_path(path) ? bmi_read_dense_stream(in, out, error)
                                       : bmi_read_stream(in, out, error);
    if (!ok) error = path + ": " + error;
    return ok;
}

// Writes the form that the reader takes, undoing its sign changes and index shifts. Both checks
// come before the first output, so a refused problem leaves the stream empty. Without bilinear
// terms, quadratic entries or nonzero start values no section is written and the result is a plain
// SDPA file.
bool bmi_write_stream(std::ostream &out, const BmiProblem &p, std::string &error) {
    error.clear();
    const SdpaProblem &s = p.sdp;
    std::vector<int> sizes;
    if (!bmi_arrays_consistent(p, error) || !bmi_block_structure(p, sizes, error)) return false;

    out << s.vars << "\n" << sizes.size() << "\n";
    for (size_t b = 0; b < sizes.size(); ++b) out << (b ? " " : "") << sizes[b];
    out << "\n";
    for (int j = 0; j < s.vars; ++j) out << (j ? " " : "") << number(s.fobj[j]);
    out << "\n";

    // Where each solver block and linear constraint sits among the SDPA blocks.
    std::vector<int> matrix_block, row_block, row_entry;
    // For the blocks 2 -3 4 this gives matrix_block 1 3, row_block 2 2 2 and row_entry 1 2 3: the
    // matrix constraint with index 1 goes to block 3, and the last linear constraint to position 3
    // of block 2.
    for (size_t b = 0; b < sizes.size(); ++b) {
        int blk = static_cast<int>(b) + 1;
        if (sizes[b] > 0) {
            matrix_block.push_back(blk);
        } else {
            for (int d = 1; d <= -sizes[b]; ++d) {
                row_block.push_back(blk);
                row_entry.push_back(d);
            }
        }
    }

    // Linear constraints g_i = sum a x - b: F_0,dd = -b, F_j,dd = -a_j.
    size_t pos = 0;
    for (int i = 0; i < s.constr; ++i) {
        std::string at = " " + std::to_string(row_block[i]) + " " +
                         std::to_string(row_entry[i]) + " " + std::to_string(row_entry[i]) + " ";
        // Zero constants are left out, since an absent entry means zero. pos is not reset between
        // constraints, because bi_idx and bi_val hold the coefficients of all of them in a row.
        if (s.ci[i] != 0.0) out << 0 << at << number(-s.ci[i]) << "\n";
        for (int d = 0; d < s.bi_dim[i]; ++d, ++pos)
            out << s.bi_idx[pos] + 1 << at << number(-s.bi_val[pos]) << "\n";
    }
    // Matrix terms: F_0 = A_0, F_j = -A_j.
    size_t mat = 0, e = 0;
    for (int k = 0; k < s.mconstr; ++k) {
        for (int q = 0; q < s.ai_dim[k]; ++q, ++mat) {
            // Already the matrix number of the file, 0 for the constant term, so unlike bi_idx it
            // is written without adding 1.
            int idx = s.ai_idx[mat];
            for (int z = 0; z < s.ai_nzs[mat]; ++z, ++e)
                out << idx << " " << matrix_block[k] << " " << s.ai_row[e] + 1 << " "
                    << s.ai_col[e] + 1 << " " << number(idx == 0 ? s.ai_val[e] : -s.ai_val[e])
                    << "\n";
        }
    }
    if (bmi_has_terms(p)) {
        out << "bilinear\n";
        size_t t = 0;
        // The bilinear arrays are separate from the linear ones, so the entry position starts
        // again at 0.
        e = 0;
        for (int k = 0; k < s.mconstr; ++k) {
            for (int q = 0; q < p.ki_dim[k]; ++q, ++t) {
                // The reader refuses i > j, so a pair stored as (2,1) is written as 1 2; the
                // product of the two variables is the same.
                int i = std::min(p.ki_idx[t], p.kj_idx[t]), j = std::max(p.ki_idx[t], p.kj_idx[t]);
                for (int z = 0; z < p.ki_nzs[t]; ++z, ++e)
                    out << i << " " << j << " " << matrix_block[k] << " " << p.ki_row[e] + 1
                        << " " << p.ki_col[e] + 1 << " " << number(-p.ki_val[e]) << "\n";
            }
        }
    }
    if (!p.q_val.empty()) {
        // Q may be given by either triangle; the file holds the upper one.
        out << "quadratic\n";
        for (size_t n = 0; n < p.q_val.size(); ++n)
            out << std::min(p.q_row[n], p.q_col[n]) + 1 << " "
                << std::max(p.q_row[n], p.q_col[n]) + 1 << " " << number(p.q_val[n]) << "\n";
    }
    // An all-zero start is what the reader assumes anyway, so the section is then omitted;
    // otherwise just the nonzero values are listed. An empty x0 writes nothing either.
    bool start = false;
    for (double v : p.x0) start = start || v != 0.0;
    if (start) {
        out << "start\n";
        for (size_t j = 0; j < p.x0.size(); ++j)
            if (p.x0[j] != 0.0) out << j + 1 << " " << number(p.x0[j]) << "\n";
    }
    // A failed stream stays failed, so one test after the last line covers all the output above.
    if (!out) {
        error = "write error";
        return false;
    }
    return true;
}

bool bmi_arrays_consistent(const BmiProblem &p, std::string &error) {
    return arrays_consistent(p, error);
}

bool bmi_block_structure(const BmiProblem &p, std::vector<int> &sizes, std::string &error) {
    return block_structure(p.sdp, sizes, error);
}

bool bmi_is_bmi_path(const std::string &path) {
    const std::string ext = ".dat-b";
    // The size is compared first because the subtraction is unsigned and would wrap for a path
    // shorter than the extension. The match is case-sensitive.
    return path.size() >= ext.size() &&
           path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
}

bool bmi_has_terms(const BmiProblem &p) { return !p.ki_idx.empty(); }

// Counts coefficient matrices, not entries: a variable pair that occurs in two blocks counts
// twice, however many values each matrix holds.
int bmi_term_count(const BmiProblem &p) { return static_cast<int>(p.ki_idx.size()); }

} // namespace pbm
