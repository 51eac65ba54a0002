// Internal stages of the sparse Cholesky package, shared between its source files.
// Not for use outside linalg/sparse_cholesky/.
//
// All arrays hold 1-based contents and are addressed 0-based (a[k-1] is entry k).
// Each stage checks its work size first and returns -1 when it is too small.
#pragma once

namespace pbm {

// Multiple minimum degree ordering (Liu). xadj (n+1) / adjncy: off-diagonal
// structure, destroyed. Yields perm (new -> old), invp (old -> new) and the
// ordering's subscript count. work: at least 4n integers.
int mmd_order(int n, int *xadj, int *adjncy, int delta, int maxint, int *perm, int *invp,
              int *nofsub, int *work, int work_size);

// Symbolic initialization: elimination tree + postorder, column counts (Gilbert,
// Ng, Peyton), child reordering, fundamental supernodes. xadj/adjncy: intact
// off-diagonal structure in the input numbering. perm/invp are replaced by an
// equivalent ordering. work: at least 7n+3 integers; on return its first n entries
// hold the elimination tree in the new numbering (parent of each column, 0 for a
// root), which relax_supernodes reads.
int symbolic_init(int n, const int *xadj, const int *adjncy, int *perm, int *invp,
                  int *colcnt, int *nnzl, int *nsuper, int *xsuper, int *snode, int *nsub,
                  int *work, int work_size);

struct SupernodeRelax;

// Relaxed amalgamation of the fundamental supernodes of symbolic_init (parent: its
// elimination tree). Walking the supernodes from the last to the first, supernode s
// is merged into the (possibly already merged) supernode that starts at the next
// column when that one contains the parent of s and the rule of SupernodeRelax
// accepts the merge; the postorder keeps every merged supernode's columns
// contiguous, so the permutation stays as it is. The merged supernode's row list is
// the union of its parts' lists, its columns are stored in full: colcnt, nnzl
// (entries stored, zeros included), nsuper, xsuper, snode and nsub are replaced. No
// merge lets the stored entries exceed 2^31-1. work: at least 5n integers (-1 when
// smaller).
int relax_supernodes(int n, const int *parent, const SupernodeRelax &relax, int *colcnt,
                     int *nnzl, int *nsuper, int *xsuper, int *snode, int *nsub, int *work,
                     int work_size);

// Supernodal symbolic factorization: fills xlindx (nsuper+1), lindx (nsub) and
// xlnz (n+1). Returns -1 for too little work (nsuper+2n+1 integers) and -2 for an
// inconsistency between the counts and the structure.
int symbolic_factor(int n, const int *xadj, const int *adjncy, const int *perm,
                    const int *invp, const int *colcnt, int nsuper, const int *xsuper,
                    const int *snode, int nsub, int *xlindx, int *lindx, int *xlnz, int *work,
                    int work_size);

} // namespace pbm
