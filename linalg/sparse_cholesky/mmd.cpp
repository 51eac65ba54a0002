// Multiple minimum degree ordering after Liu (ACM TOMS 11, 1985).
//
// The graph is kept as a quotient graph in the adjacency arrays themselves: an
// eliminated node becomes an element whose list holds its reachable set; lists of
// elements may continue in the storage of absorbed elements (a negative entry -e
// links to the storage of e; 0 ends a list early). Indistinguishable nodes are
// merged into supernodes (qsize), degrees are external degrees, and each pass
// eliminates an independent set of nodes whose degree lies within delta of the
// minimum. Degrees are stored shifted by one (degree d lives in list d+1).
//
// Arrays here are addressed 1-based through pointers shifted by one entry.
#include "linalg/sparse_cholesky/stages.h"

namespace pbm {

namespace {

struct MmdGraph {
    int n;
    int maxint;
    int *xadj, *adjncy;       // quotient graph
    int *dhead;               // head of each degree list
    int *dforw, *dbakw;       // degree-list links (forward in invp, backward in perm)
    int *qsize;               // supernode sizes (0 for a merged node)
    int *llist;               // temporary lists
    int *marker;              // tags
};

void clear_markers(MmdGraph &g) {
    for (int i = 1; i <= g.n; i++)
        if (g.marker[i] < g.maxint) g.marker[i] = 0;
}

void mmd_init(MmdGraph &g) {
    for (int node = 1; node <= g.n; node++) {
        g.dhead[node] = 0;
        g.qsize[node] = 1;
        g.marker[node] = 0;
        g.llist[node] = 0;
    }
    for (int node = 1; node <= g.n; node++) {
        int ndeg = g.xadj[node + 1] - g.xadj[node] + 1;
        int fnode = g.dhead[ndeg];
        g.dforw[node] = fnode;
        g.dhead[ndeg] = node;
        if (fnode > 0) g.dbakw[fnode] = node;
        g.dbakw[node] = -ndeg;
    }
}

// Eliminates mdnode: its list becomes the reachable set (stored over its own list
// and the lists of the elements it absorbs), and every reachable node is taken out
// of the degree lists, purged and flagged for a degree update, or merged into
// mdnode when nothing else is left in its list.
void mmd_eliminate(MmdGraph &g, int mdnode, int tag) {
    int *xadj = g.xadj, *adjncy = g.adjncy, *marker = g.marker;
    int *dforw = g.dforw, *dbakw = g.dbakw, *qsize = g.qsize, *llist = g.llist;

    marker[mdnode] = tag;
    int istrt = xadj[mdnode];
    int istop = xadj[mdnode + 1] - 1;
    int elmnt = 0; // list of adjacent elements
    int rloc = istrt;
    int rlmt = istop;
    for (int i = istrt; i <= istop; i++) {
        int nabor = adjncy[i];
        if (nabor == 0) break;
        if (marker[nabor] >= tag) continue;
        marker[nabor] = tag;
        if (dforw[nabor] < 0) {
            llist[nabor] = elmnt;
            elmnt = nabor;
        } else {
            adjncy[rloc++] = nabor;
        }
    }
    // Merge in the nodes reachable through the adjacent elements.
    while (elmnt > 0) {
        adjncy[rlmt] = -elmnt;
        int link = elmnt;
        for (;;) {
            int jstrt = xadj[link];
            int jstop = xadj[link + 1] - 1;
            bool more = false;
            for (int j = jstrt; j <= jstop; j++) {
                int node = adjncy[j];
                if (node < 0) {
                    link = -node;
                    more = true;
                    break;
                }
                if (node == 0) break;
                if (marker[node] < tag && dforw[node] >= 0) {
                    marker[node] = tag;
                    // Reuse the storage of absorbed elements when the list is full.
                    while (rloc >= rlmt) {
                        int l = -adjncy[rlmt];
                        rloc = xadj[l];
                        rlmt = xadj[l + 1] - 1;
                    }
                    adjncy[rloc++] = node;
                }
            }
            if (!more) break;
        }
        elmnt = llist[elmnt];
    }
    if (rloc <= rlmt) adjncy[rloc] = 0;

    // Visit the reachable set.
    int link = mdnode;
    for (;;) {
        int i0 = xadj[link];
        int i1 = xadj[link + 1] - 1;
        bool more = false;
        for (int i = i0; i <= i1; i++) {
            int rnode = adjncy[i];
            if (rnode < 0) {
                link = -rnode;
                more = true;
                break;
            }
            if (rnode == 0) return;
            // Take rnode out of its degree list.
            int pvnode = dbakw[rnode];
            if (pvnode != 0 && pvnode != -g.maxint) {
                int nxnode = dforw[rnode];
                if (nxnode > 0) dbakw[nxnode] = pvnode;
                if (pvnode > 0) dforw[pvnode] = nxnode;
                if (pvnode < 0) g.dhead[-pvnode] = nxnode;
            }
            // Purge the inactive quotient neighbours of rnode.
            int jstrt = xadj[rnode];
            int jstop = xadj[rnode + 1] - 1;
            int xqnbr = jstrt;
            for (int j = jstrt; j <= jstop; j++) {
                int nabor = adjncy[j];
                if (nabor == 0) break;
                if (marker[nabor] < tag) adjncy[xqnbr++] = nabor;
            }
            int nqnbrs = xqnbr - jstrt;
            if (nqnbrs <= 0) {
                // Nothing but the new element is adjacent: rnode joins mdnode.
                qsize[mdnode] += qsize[rnode];
                qsize[rnode] = 0;
                marker[rnode] = g.maxint;
                dforw[rnode] = -mdnode;
                dbakw[rnode] = -g.maxint;
            } else {
                // Flag for a degree update and make the new element a neighbour.
                dforw[rnode] = nqnbrs + 1;
                dbakw[rnode] = 0;
                adjncy[xqnbr++] = mdnode;
                if (xqnbr <= jstop) adjncy[xqnbr] = 0;
            }
        }
        if (!more) return;
    }
}

void insert_degree(MmdGraph &g, int enode, int deg, int *mdeg) {
    deg = deg - g.qsize[enode] + 1;
    int fnode = g.dhead[deg];
    g.dforw[enode] = fnode;
    g.dbakw[enode] = -deg;
    if (fnode > 0) g.dbakw[fnode] = enode;
    g.dhead[deg] = enode;
    if (deg < *mdeg) *mdeg = deg;
}

// Updates the degrees of the nodes adjacent to the elements formed in this pass
// (list ehead through llist); merges indistinguishable nodes with two neighbours.
void mmd_update(MmdGraph &g, int ehead, int delta, int *mdeg, int *tag) {
    int *xadj = g.xadj, *adjncy = g.adjncy, *marker = g.marker;
    int *dforw = g.dforw, *dbakw = g.dbakw, *qsize = g.qsize, *llist = g.llist;

    int mdeg0 = *mdeg + delta;
    for (int elmnt = ehead; elmnt > 0; elmnt = llist[elmnt]) {
        int mtag = *tag + mdeg0;
        if (mtag >= g.maxint) {
            *tag = 1;
            clear_markers(g);
            mtag = *tag + mdeg0;
        }
        // Split the element's nodes into those with two quotient neighbours and
        // the rest; deg0 is the element's size.
        int q2head = 0, qxhead = 0, deg0 = 0;
        int link = elmnt;
        for (;;) {
            int istrt = xadj[link];
            int istop = xadj[link + 1] - 1;
            bool more = false;
            for (int i = istrt; i <= istop; i++) {
                int enode = adjncy[i];
                if (enode < 0) {
                    link = -enode;
                    more = true;
                    break;
                }
                if (enode == 0) break;
                if (qsize[enode] != 0) {
                    deg0 += qsize[enode];
                    marker[enode] = mtag;
                    if (dbakw[enode] == 0) {
                        if (dforw[enode] != 2) {
                            llist[enode] = qxhead;
                            qxhead = enode;
                        } else {
                            llist[enode] = q2head;
                            q2head = enode;
                        }
                    }
                }
            }
            if (!more) break;
        }

        // Nodes with two neighbours: the element and one other.
        for (int enode = q2head; enode > 0; enode = llist[enode]) {
            if (dbakw[enode] != 0) continue;
            (*tag)++;
            int deg = deg0;
            int istrt = xadj[enode];
            int nabor = adjncy[istrt];
            if (nabor == elmnt) nabor = adjncy[istrt + 1];
            if (dforw[nabor] >= 0) {
                deg += qsize[nabor];
            } else {
                int l = nabor;
                for (;;) {
                    int jstrt = xadj[l];
                    int jstop = xadj[l + 1] - 1;
                    bool more = false;
                    for (int j = jstrt; j <= jstop; j++) {
                        int node = adjncy[j];
                        if (node == enode) continue;
                        if (node < 0) {
                            l = -node;
                            more = true;
                            break;
                        }
                        if (node == 0) break;
                        if (qsize[node] == 0) continue;
                        if (marker[node] < *tag) {
                            marker[node] = *tag;
                            deg += qsize[node];
                        } else if (dbakw[node] == 0 && dforw[node] == 2) {
                            // Adjacent to the same two elements: indistinguishable.
                            qsize[enode] += qsize[node];
                            qsize[node] = 0;
                            marker[node] = g.maxint;
                            dforw[node] = -enode;
                            dbakw[node] = -g.maxint;
                        }
                    }
                    if (!more) break;
                }
            }
            insert_degree(g, enode, deg, mdeg);
        }

        // The remaining nodes of the element.
        for (int enode = qxhead; enode > 0; enode = llist[enode]) {
            if (dbakw[enode] != 0) continue;
            (*tag)++;
            int deg = deg0;
            int istrt = xadj[enode];
            int istop = xadj[enode + 1] - 1;
            for (int i = istrt; i <= istop; i++) {
                int nabor = adjncy[i];
                if (nabor == 0) break;
                if (marker[nabor] >= *tag) continue;
                marker[nabor] = *tag;
                if (dforw[nabor] >= 0) {
                    deg += qsize[nabor];
                    continue;
                }
                int l = nabor;
                for (;;) {
                    int jstrt = xadj[l];
                    int jstop = xadj[l + 1] - 1;
                    bool more = false;
                    for (int j = jstrt; j <= jstop; j++) {
                        int node = adjncy[j];
                        if (node < 0) {
                            l = -node;
                            more = true;
                            break;
                        }
                        if (node == 0) break;
                        if (marker[node] < *tag) {
                            marker[node] = *tag;
                            deg += qsize[node];
                        }
                    }
                    if (!more) break;
                }
            }
            insert_degree(g, enode, deg, mdeg);
        }
        *tag = mtag;
    }
}

// Final numbering: merged nodes follow their representative.
void mmd_number(int n, int *perm, int *invp, const int *qsize) {
    for (int node = 1; node <= n; node++) {
        if (qsize[node] <= 0)
            perm[node] = invp[node];
        else
            perm[node] = -invp[node];
    }
    for (int node = 1; node <= n; node++) {
        if (perm[node] > 0) continue;
        int father = node;
        while (perm[father] <= 0) father = -perm[father];
        int root = father;
        int num = perm[root] + 1;
        invp[node] = -num;
        perm[root] = num;
        father = node;
        int nextf;
        while ((nextf = -perm[father]) > 0) {
            perm[father] = -root;
            father = nextf;
        }
    }
    for (int node = 1; node <= n; node++) {
        int num = -invp[node];
        invp[node] = num;
        perm[num] = node;
    }
}

} // namespace

int mmd_order(int n, int *xadj0, int *adjncy0, int delta, int maxint, int *perm0, int *invp0,
              int *nofsub, int *work, int work_size) {
    if (work_size < 4 * n) return -1;
    *nofsub = 0;
    if (n <= 0) return 0;
    MmdGraph g;
    g.n = n;
    g.maxint = maxint;
    g.xadj = xadj0 - 1;
    g.adjncy = adjncy0 - 1;
    g.dhead = work - 1;
    g.qsize = work + n - 1;
    g.llist = work + 2 * n - 1;
    g.marker = work + 3 * n - 1;
    g.dforw = invp0 - 1;
    g.dbakw = perm0 - 1;
    int *invp = g.dforw;
    int *perm = g.dbakw;

    mmd_init(g);

    // Isolated nodes first.
    int num = 1;
    int nextmd = g.dhead[1];
    while (nextmd > 0) {
        int mdnode = nextmd;
        nextmd = invp[mdnode];
        g.marker[mdnode] = maxint;
        invp[mdnode] = -num;
        num++;
    }
    if (num <= n) {
        int tag = 1;
        g.dhead[1] = 0;
        int mdeg = 2;
        for (;;) {
            while (mdeg <= n && g.dhead[mdeg] <= 0) mdeg++;
            if (mdeg > n) return -2; // no node left although some are unnumbered
            // Eliminate an independent set of nodes of degree mdeg .. mdeg+delta.
            int mdlmt = mdeg + delta;
            int ehead = 0;
            bool finished = false;
            for (;;) {
                int mdnode = g.dhead[mdeg];
                while (mdnode <= 0) {
                    mdeg++;
                    if (mdeg > mdlmt || mdeg > n) break;
                    mdnode = g.dhead[mdeg];
                }
                if (mdnode <= 0) break;
                nextmd = invp[mdnode];
                g.dhead[mdeg] = nextmd;
                if (nextmd > 0) perm[nextmd] = -mdeg;
                invp[mdnode] = -num;
                *nofsub += mdeg + g.qsize[mdnode] - 2;
                if (num + g.qsize[mdnode] > n) {
                    finished = true;
                    break;
                }
                tag++;
                if (tag >= maxint) {
                    tag = 1;
                    clear_markers(g);
                }
                mmd_eliminate(g, mdnode, tag);
                num += g.qsize[mdnode];
                g.llist[mdnode] = ehead;
                ehead = mdnode;
                if (delta < 0) break;
            }
            if (finished || num > n) break;
            mmd_update(g, ehead, delta, &mdeg, &tag);
        }
    }
    mmd_number(n, perm, invp, g.qsize);
    return 0;
}

} // namespace pbm
