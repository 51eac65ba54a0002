// Small vector helpers the inner minimizers share (the Newton method, the line
// search, the trust region, the truncated Newton method). Plain loops in index
// order, so every caller gets the same sums.
#pragma once

#include <algorithm>
#include <cmath>

#include "base/containers.h"

namespace pbm {

// Make v hold n entries, keeping its storage when it is large enough. v_resize hands
// back a new record for a vector created empty; the old record is released then.
inline void ensure_len(Vec *&v, int n) {
    Vec *r = v_resize(v, n);
    if (r != v)
        v_free(v);
    v = r;
}

inline double dot(const Vec *a, const Vec *b) {
    double s = 0.0;
    for (int i = 0; i < a->dim; i++)
        s += a->values[i] * b->values[i];
    return s;
}

inline double norm_two(const Vec *v) { return std::sqrt(dot(v, v)); }

inline double norm_inf(const Vec *v) {
    double m = 0.0;
    for (int i = 0; i < v->dim; i++)
        m = std::max(m, std::fabs(v->values[i]));
    return m;
}

inline bool all_finite(const Vec *v) {
    for (int i = 0; i < v->dim; i++)
        if (!std::isfinite(v->values[i]))
            return false;
    return true;
}

// to = from, entry by entry (to holds at least from->dim entries).
inline void copy_into(Vec *to, const Vec *from) {
    for (int i = 0; i < from->dim; i++)
        to->values[i] = from->values[i];
}

} // namespace pbm
