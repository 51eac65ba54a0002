// The store of CG pairs and the L-BFGS preconditioner built from it.
#include <cmath>
#include <new>

#include "linalg/iterative/iterative.h"

namespace pbm {

namespace {

// |(y, s)| at or below this rejects a pair: rho = 1/(y, s) would be meaningless.
const double CURVATURE_FLOOR = 1e-30;

double dot(const double *a, const double *b, int n) {
    double s = 0.0;
    for (int i = 0; i < n; i++)
        s += a[i] * b[i];
    return s;
}

// Adds the pair (alpha p, alpha q) at the end of the active list; 1 stored, 0 rejected
// (no free slot, or (y, s) = 0).
int pair_add(PairStore &st, double alpha, const Vec *p, const Vec *q, int key, PrintState *ps) {
    if (st.n_free == 0)
        return 0;
    // The slot is only looked up here and leaves the free list once the pair is accepted, so a
    // rejected pair merely overwrites the contents of a free slot.
    const int slot = st.free_slots[st.n_free - 1];
    double *s = &st.s[(size_t)slot * st.n];
    double *y = &st.y[(size_t)slot * st.n];
    for (int i = 0; i < st.n; i++) {
        s[i] = alpha * p->values[i];
        y[i] = alpha * q->values[i];
    }
    const double ys = dot(y, s, st.n);
    // The absolute value lets pairs with negative (y, s) in; the negated test also rejects NaN.
    if (!(std::fabs(ys) > CURVATURE_FLOOR)) {
        if (ps) {
            print_at(*ps, 4, "!Error v ukladani cpairu: y*s (== %e) == 0\n", ys);
            print_at(*ps, 4, "   ||y||=%e, ||s||=%e\n", std::sqrt(dot(y, y, st.n)), std::sqrt(dot(s, s, st.n)));
        }
        return 0;
    }
    st.n_free--;
    st.rho[slot] = 1.0 / ys;
    st.key[slot] = key;
    st.active[st.count++] = slot;
    return 1;
}

// Removes the oldest pair taken at iteration `key`; false when there is none.
bool pair_remove(PairStore &st, long long key) {
    for (int k = 0; k < st.count; k++) {
        const int slot = st.active[k];
        if (st.key[slot] != key)
            continue;
        // Shifting keeps the list in order of age, which lbfgs_apply relies on; the slot goes to
        // the end of the free list, where the next pair_add takes it.
        for (int j = k + 1; j < st.count; j++)
            st.active[j - 1] = st.active[j];
        st.count--;
        st.free_slots[st.n_free++] = slot;
        return true;
    }
    return false;
}

} // namespace

int pair_store_create(PairStore &st, int m, int n) {
    pair_store_release(st);
    try {
        st.m = m;
        st.n = n;
        st.key.assign(m, 0);
        st.rho.assign(m, 0.0);
        st.s.assign((size_t)m * n, 0.0);
        st.y.assign((size_t)m * n, 0.0);
        st.active.assign(m, 0);
        st.free_slots.assign(m, 0);
        st.work.assign((size_t)m + n, 0.0);
    } catch (const std::bad_alloc &) {
        pair_store_release(st);
        return -1;
    }
    pair_store_clear(st);
    return 0;
}

void pair_store_release(PairStore &st) {
    st = PairStore();
}

void pair_store_clear(PairStore &st) {
    st.count = 0;
    // Slots are taken from the end of the free list: slot 0 first.
    for (int k = 0; k < st.m; k++)
        st.free_slots[k] = st.m - 1 - k;
    st.n_free = st.m;
    st.level = 1;
}

// Keys must arrive in increasing order without gaps, since the level rises only on the last
// sampled key. With m = 4, keys 0 to 3 fill the store; at level 1 key 4 replaces 1 and key 6
// replaces 3, then at level 2 key 8 replaces 2 and key 12 replaces 6, leaving 0, 4, 8, 12.
int pair_store_offer(PairStore &st, double alpha, const Vec *p, const Vec *q, int key,
                     PrintState *ps) {
    if (st.m == 0)
        return 0;
    // While a slot is free an offer is tried whatever its key, including after a replacement whose
    // new pair was rejected.
    if (st.n_free > 0)
        return pair_add(st, alpha, p, q, key, ps);
    const int half = st.m / 2;
    // The cap keeps the shift defined; at 2^40 no int key can match any more.
    const long long x = 1LL << (st.level < 40 ? st.level : 40);
    for (int i = 1; i <= half; i++) {
        if ((long long)key != x * (half + i - 1))
            continue;
        const long long old = x * (2 * i - 1) / 2;
        if (!pair_remove(st, old) && ps)
            print_at(*ps, 4, "!Error: Nepodarilo se odstranit z cps prvek k'\n");
        const int added = pair_add(st, alpha, p, q, key, ps);
        // A full store here means that the removal failed; a pair rejected for its (y, s) leaves
        // the slot free and was reported by pair_add.
        if (!added && st.n_free == 0 && ps)
            print_at(*ps, 4, "!Error: Nepodarilo se pridat do cps prvek k\n");
        if (i == half)
            st.level++;
        return added;
    }
    return -1;
}

// The recursion writes its coefficients to st.work, so two calls must not run on one store at the
// same time. For H = 2I and the single pair s = (1, 0), y = (2, 0), rho is 0.5: r = (4, 6) gives a
// = 2, q = (0, 6), gamma = 0.5 and z = (2, 3) = H^-1 r.
void lbfgs_apply(PairStore &st, const Vec *r, Vec *z) {
    const int n = r->dim;
    for (int i = 0; i < n; i++)
        z->values[i] = r->values[i];
    if (st.count == 0)
        return;
    double *a = st.work.data();
    double *q = z->values;
    // Newest to oldest here and oldest to newest below: the mirrored order makes the operator
    // symmetric, as conjugate gradients need.
    for (int k = st.count - 1; k >= 0; k--) {
        const int slot = st.active[k];
        const double *s = &st.s[(size_t)slot * st.n];
        const double *y = &st.y[(size_t)slot * st.n];
        a[k] = st.rho[slot] * dot(s, q, n);
        for (int i = 0; i < n; i++)
            q[i] -= a[k] * y[i];
    }
    const int newest = st.active[st.count - 1];
    const double *sn = &st.s[(size_t)newest * st.n];
    const double *yn = &st.y[(size_t)newest * st.n];
    const double yy = dot(yn, yn, n);
    const double gamma = yy > 0.0 ? dot(sn, yn, n) / yy : 1.0;
    for (int i = 0; i < n; i++)
        q[i] *= gamma;
    for (int k = 0; k < st.count; k++) {
        const int slot = st.active[k];
        const double *s = &st.s[(size_t)slot * st.n];
        const double *y = &st.y[(size_t)slot * st.n];
        const double b = st.rho[slot] * dot(y, q, n);
        for (int i = 0; i < n; i++)
            q[i] += (a[k] - b) * s[i];
    }
}

} // namespace pbm
