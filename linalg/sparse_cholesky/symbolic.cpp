// Symbolic stages: elimination tree with postorder, column counts after Gilbert,
// Ng and Peyton, child reordering, fundamental supernodes, and the supernodal
// symbolic factorization (row subscripts of every supernode).
//
// Arrays here are addressed 1-based through pointers shifted by one entry; the
// structure arrays xadj/adjncy are the off-diagonal pattern in the input numbering.
#include <algorithm>

#include "linalg/sparse_cholesky/sparse_cholesky.h"
#include "linalg/sparse_cholesky/stages.h"

namespace pbm {

namespace {

// Elimination tree of the permuted matrix (Liu), with path compression on ancestor.
void elimination_tree(int n, const int *xadj, const int *adjncy, const int *perm,
                      const int *invp, int *parent, int *ancestor) {
    for (int i = 1; i <= n; i++) {
        parent[i] = 0;
        ancestor[i] = 0;
        int node = perm[i];
        for (int p = xadj[node]; p < xadj[node + 1]; p++) {
            int nbr = invp[adjncy[p]];
            if (nbr >= i) continue;
            for (;;) {
                int next = ancestor[nbr];
                if (next == i) break;
                ancestor[nbr] = i;
                if (next == 0) {
                    parent[nbr] = i;
                    break;
                }
                nbr = next;
            }
        }
    }
}

// Child lists of the forest: children of each node in increasing order; the roots
// are chained through brother from *root_head.
void child_lists(int n, const int *parent, int *fson, int *brother, int *root_head) {
    for (int i = 1; i <= n; i++) fson[i] = 0;
    *root_head = 0;
    for (int node = n; node >= 1; node--) {
        int p = parent[node];
        if (p > 0) {
            brother[node] = fson[p];
            fson[p] = node;
        } else {
            brother[node] = *root_head;
            *root_head = node;
        }
    }
}

// Depth-first postorder of the forest given by child lists; invpos[node] = new label.
void postorder_lists(int root_head, const int *fson, const int *brother, int *stack,
                     int *invpos) {
    int num = 0;
    int top = 0;
    int node = root_head;
    while (node > 0) {
        while (node > 0) {
            stack[++top] = node;
            node = fson[node];
        }
        while (top > 0) {
            int v = stack[top--];
            invpos[v] = ++num;
            node = brother[v];
            if (node > 0) break;
        }
    }
}

// Relabels the tree, the permutation and (when given) colcnt by invpos.
// tmp: n entries.
void relabel(int n, const int *invpos, int *parent, int *perm, int *invp, int *colcnt,
             int *tmp) {
    for (int i = 1; i <= n; i++) tmp[invpos[i]] = parent[i] > 0 ? invpos[parent[i]] : 0;
    for (int i = 1; i <= n; i++) parent[i] = tmp[i];
    for (int i = 1; i <= n; i++) tmp[invpos[i]] = perm[i];
    for (int i = 1; i <= n; i++) {
        perm[i] = tmp[i];
        invp[perm[i]] = i;
    }
    if (colcnt != nullptr) {
        for (int i = 1; i <= n; i++) tmp[invpos[i]] = colcnt[i];
        for (int i = 1; i <= n; i++) colcnt[i] = tmp[i];
    }
}

// Column counts of L (diagonal included) for a postordered tree: the skeleton
// of each row subtree found through first descendants, least common ancestors by a
// disjoint-set forest with path compression (Gilbert, Ng, Peyton 1994).
void column_counts(int n, const int *xadj, const int *adjncy, const int *perm,
                   const int *invp, const int *parent, int *colcnt, int *first,
                   int *maxfirst, int *prevleaf, int *ancestor) {
    for (int i = 1; i <= n; i++) {
        first[i] = 0;
        maxfirst[i] = 0;
        prevleaf[i] = 0;
        ancestor[i] = i;
    }
    for (int k = 1; k <= n; k++) {
        colcnt[k] = first[k] == 0 ? 1 : 0; // a leaf starts with its diagonal
        for (int j = k; j != 0 && first[j] == 0; j = parent[j]) first[j] = k;
    }
    for (int j = 1; j <= n; j++) {
        if (parent[j] != 0) colcnt[parent[j]]--;
        int node = perm[j];
        for (int p = xadj[node]; p < xadj[node + 1]; p++) {
            int i = invp[adjncy[p]];
            if (i <= j || first[j] <= maxfirst[i]) continue; // j is no leaf of row i
            maxfirst[i] = first[j];
            int jprev = prevleaf[i];
            prevleaf[i] = j;
            colcnt[j]++;
            if (jprev != 0) {
                int q = jprev;
                while (q != ancestor[q]) q = ancestor[q];
                for (int s = jprev; s != q;) {
                    int sp = ancestor[s];
                    ancestor[s] = q;
                    s = sp;
                }
                colcnt[q]--; // overlap of the two leaf paths above their meeting point
            }
        }
        if (parent[j] != 0) ancestor[j] = parent[j];
    }
    for (int j = 1; j <= n; j++)
        if (parent[j] != 0) colcnt[parent[j]] += colcnt[j];
}

} // namespace

int symbolic_init(int n, const int *xadj0, const int *adjncy0, int *perm0, int *invp0,
                  int *colcnt0, int *nnzl, int *nsuper_out, int *xsuper0, int *snode0,
                  int *nsub_out, int *work, int work_size) {
    if (work_size < 7 * n + 3) return -1;
    *nnzl = 0;
    *nsuper_out = 0;
    *nsub_out = 0;
    if (n <= 0) {
        xsuper0[0] = 1;
        return 0;
    }
    const int *xadj = xadj0 - 1;
    const int *adjncy = adjncy0 - 1;
    int *perm = perm0 - 1, *invp = invp0 - 1, *colcnt = colcnt0 - 1;
    int *xsuper = xsuper0 - 1, *snode = snode0 - 1;
    int *parent = work - 1;
    int *a1 = work + n - 1, *a2 = work + 2 * n - 1, *a3 = work + 3 * n - 1;
    int *a4 = work + 4 * n - 1, *a5 = work + 5 * n - 1;

    // (a) elimination tree and postorder.
    elimination_tree(n, xadj, adjncy, perm, invp, parent, a1);
    int root_head;
    child_lists(n, parent, a1, a2, &root_head);
    postorder_lists(root_head, a1, a2, a3, a4);
    relabel(n, a4, parent, perm, invp, nullptr, a5);

    // (b) column counts.
    column_counts(n, xadj, adjncy, perm, invp, parent, colcnt, a1, a2, a3, a4);
    long long total = 0;
    for (int j = 1; j <= n; j++) total += colcnt[j];
    if (total > 2147483647LL) return -2;
    *nnzl = static_cast<int>(total);

    // (c) children reordered so that the child with the largest count is the last
    // one visited: its update stays on top of the stack of pending updates.
    int *fson = a1, *brother = a2;
    child_lists(n, parent, fson, brother, &root_head);
    for (int v = 1; v <= n; v++) {
        int c = fson[v];
        if (c == 0 || brother[c] == 0) continue;
        int best = c, best_prev = 0, prev = 0;
        for (int x = c; x != 0; prev = x, x = brother[x]) {
            if (colcnt[x] >= colcnt[best]) {
                best = x;
                best_prev = prev;
            }
        }
        if (brother[best] == 0) continue; // already last
        // Unlink best and append it at the end.
        if (best_prev == 0)
            fson[v] = brother[best];
        else
            brother[best_prev] = brother[best];
        int last = fson[v];
        while (brother[last] != 0) last = brother[last];
        brother[last] = best;
        brother[best] = 0;
    }
    postorder_lists(root_head, fson, brother, a3, a4);
    relabel(n, a4, parent, perm, invp, colcnt, a5);

    // (d) fundamental supernodes: column k joins k-1 when k-1 is its only child and
    // the structures match (count one less).
    int *nchild = a1;
    for (int j = 1; j <= n; j++) nchild[j] = 0;
    for (int j = 1; j <= n; j++)
        if (parent[j] != 0) nchild[parent[j]]++;
    int nsuper = 1;
    snode[1] = 1;
    long long nsub = colcnt[1];
    for (int k = 2; k <= n; k++) {
        if (parent[k - 1] == k && colcnt[k - 1] == colcnt[k] + 1 && nchild[k] == 1) {
            snode[k] = nsuper;
        } else {
            nsuper++;
            snode[k] = nsuper;
            nsub += colcnt[k];
        }
    }
    for (int k = n; k >= 1; k--) xsuper[snode[k]] = k;
    xsuper[nsuper + 1] = n + 1;
    *nsuper_out = nsuper;
    *nsub_out = static_cast<int>(nsub);
    return 0;
}

int relax_supernodes(int n, const int *parent0, const SupernodeRelax &relax, int *colcnt0,
                     int *nnzl, int *nsuper_io, int *xsuper0, int *snode0, int *nsub_out,
                     int *work, int work_size) {
    if (work_size < 5 * n) return -1;
    const int nsuper = *nsuper_io;
    if (!relax.enabled || nsuper <= 1) return 0;
    const int *parent = parent0 - 1;
    int *colcnt = colcnt0 - 1, *xsuper = xsuper0 - 1, *snode = snode0 - 1;
    // Per fundamental supernode, 1-based; the figures of a merged supernode are kept
    // at its first part.
    int *sparent = work - 1;              // supernode of the parent of the last column
    int *ncols = work + nsuper - 1;       // columns
    int *len = work + 2 * nsuper - 1;     // rows of the first column
    int *zeros = work + 3 * nsuper - 1;   // explicit zeros
    int *newlabel = work + 4 * nsuper - 1; // 0 while merged into the one before
    long long stored = 0;
    for (int s = 1; s <= nsuper; s++) {
        int fst = xsuper[s], lst = xsuper[s + 1] - 1;
        sparent[s] = parent[lst] != 0 ? snode[parent[lst]] : 0;
        ncols[s] = lst - fst + 1;
        len[s] = colcnt[fst];
        zeros[s] = 0;
        newlabel[s] = 1;
        for (int j = fst; j <= lst; j++) stored += colcnt[j];
    }
    for (int s = nsuper - 1; s >= 1; s--) {
        int p = sparent[s];
        // The supernode starting at s+1 (merged with those after it) must contain
        // the parent: then s's columns join it without any relabelling.
        if (p == 0 || xsuper[p] >= xsuper[s + 1] + ncols[s + 1]) continue;
        long long k = ncols[s];
        long long ns = k + ncols[s + 1];
        long long mlen = k + len[s + 1];
        // Each of the k columns gets the rows of the parent's list it lacks; the
        // trapezoid's shape keeps the same number of new rows in every column.
        long long added = k * (mlen - len[s]);
        if (stored + added > 2147483647LL) continue;
        long long total_zeros = added + zeros[s + 1];
        double entries = static_cast<double>(ns) * mlen - 0.5 * static_cast<double>(ns) * (ns - 1);
        double z = static_cast<double>(total_zeros) / entries;
        bool merge = ns <= relax.nrelax[0] || (ns <= relax.nrelax[1] && z < relax.zrelax[0]) ||
                     (ns <= relax.nrelax[2] && z < relax.zrelax[1]) || z < relax.zrelax[2];
        if (!merge) continue;
        stored += added;
        ncols[s] = static_cast<int>(ns);
        len[s] = static_cast<int>(mlen);
        zeros[s] = static_cast<int>(total_zeros);
        newlabel[s + 1] = 0;
    }
    // Renumber: the first parts in order; colcnt from the merged trapezoids.
    int t = 0;
    long long nsub = 0;
    for (int s = 1; s <= nsuper; s++) {
        if (newlabel[s] == 0) continue;
        newlabel[s] = ++t;
        nsub += len[s];
    }
    long long total = 0;
    for (int s = 1; s <= nsuper; s++) {
        if (newlabel[s] == 0) continue;
        int label = newlabel[s];
        // xsuper[s] is read before slot s can be overwritten (labels never exceed s).
        int fst = xsuper[s];
        xsuper[label] = fst;
        for (int c = 0; c < ncols[s]; c++) {
            snode[fst + c] = label;
            colcnt[fst + c] = len[s] - c;
            total += len[s] - c;
        }
    }
    xsuper[t + 1] = n + 1;
    *nsuper_io = t;
    *nnzl = static_cast<int>(total);
    *nsub_out = static_cast<int>(nsub);
    return 0;
}

int symbolic_factor(int n, const int *xadj0, const int *adjncy0, const int *perm0,
                    const int *invp0, const int *colcnt0, int nsuper, const int *xsuper0,
                    const int *snode0, int nsub, int *xlindx0, int *lindx0, int *xlnz0,
                    int *work, int work_size) {
    if (work_size < nsuper + 2 * n + 1) return -1;
    if (n <= 0) {
        xlnz0[0] = 1;
        xlindx0[0] = 1;
        return 0;
    }
    const int *xadj = xadj0 - 1, *adjncy = adjncy0 - 1;
    const int *perm = perm0 - 1, *invp = invp0 - 1, *colcnt = colcnt0 - 1;
    const int *xsuper = xsuper0 - 1, *snode = snode0 - 1;
    int *xlindx = xlindx0 - 1, *lindx = lindx0 - 1, *xlnz = xlnz0 - 1;
    int *child_head = work - 1;             // nsuper: first child supernode
    int *marker = work + nsuper - 1;        // n
    int *child_next = work + nsuper + n - 1; // n + 1 (nsuper used)

    xlnz[1] = 1;
    for (int j = 1; j <= n; j++) xlnz[j + 1] = xlnz[j] + colcnt[j];
    int point = 1;
    for (int s = 1; s <= nsuper; s++) {
        xlindx[s] = point;
        point += colcnt[xsuper[s]];
    }
    xlindx[nsuper + 1] = point;
    if (point != nsub + 1) return -2;
    for (int s = 1; s <= nsuper; s++) child_head[s] = 0;
    for (int i = 1; i <= n; i++) marker[i] = 0;

    for (int s = 1; s <= nsuper; s++) {
        int fst = xsuper[s], lst = xsuper[s + 1] - 1;
        int width = lst - fst + 1;
        int len = colcnt[fst];
        int *sub = lindx + xlindx[s]; // sub[0 .. len-1]
        if (len < width) return -2;
        int cnt = 0;
        for (int j = fst; j <= lst; j++) {
            sub[cnt++] = j;
            marker[j] = s;
        }
        // Rows of the matrix's own columns.
        for (int j = fst; j <= lst; j++) {
            int node = perm[j];
            for (int p = xadj[node]; p < xadj[node + 1]; p++) {
                int i = invp[adjncy[p]];
                if (i <= lst || marker[i] == s) continue;
                if (cnt >= len) return -2;
                marker[i] = s;
                sub[cnt++] = i;
            }
        }
        // Rows of the child supernodes below this supernode.
        for (int c = child_head[s]; c != 0; c = child_next[c]) {
            const int *csub = lindx + xlindx[c];
            int clen = xlindx[c + 1] - xlindx[c];
            for (int k = xsuper[c + 1] - xsuper[c]; k < clen; k++) {
                int i = csub[k];
                if (i <= lst || marker[i] == s) continue;
                if (cnt >= len) return -2;
                marker[i] = s;
                sub[cnt++] = i;
            }
        }
        if (cnt != len) return -2;
        std::sort(sub + width, sub + len);
        if (len > width) {
            int p = snode[sub[width]];
            child_next[s] = child_head[p];
            child_head[p] = s;
        }
    }
    return 0;
}

} // namespace pbm
