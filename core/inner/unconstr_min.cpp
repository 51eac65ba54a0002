// Truncated Newton method for the inner minimization: preconditioned conjugate
// gradients on H d = -g for each direction, then the line search.
//
// The CG iteration stops at a relative residual, at an iteration limit or at
// negative curvature; negative curvature shifts H by a growing multiple of the
// identity and starts the direction again. When the CG runs into its limit, the
// direct fallback (ioptions(13)) takes a Cholesky direction instead and switches to
// the diagonal or the frozen-Cholesky preconditioner. Everything the method keeps
// between steps and calls is in ctx.iter.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <new>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "core/auglag/auglag.h"
#include "core/inner/inner.h"
#include "core/inner/inner_report.h"
#include "core/inner/inner_vectors.h"
#include "linalg/dense_cholesky.h"
#include "linalg/iterative/iterative.h"
#include "linalg/sparse_cholesky/sparse_cholesky.h"
#include "linalg/vecops.h"

namespace pbm {

namespace {

const double STEP_FAILED = 1e-16;      // a step below this ends the call with status -1
const double FD_STEP = 1e-6;           // finite-difference step (||x|| + 1) * 1e-6 / ||v||
const double PERT_START = 1e-6;        // remembered perturbation at the start of a call
const int PERT_TRIES = 30;             // negative-curvature restarts of one direction
const double ROBUST_FACTOR = 1e-16;    // direct fallback: sqrt(n)*||diag(H)||*1e-16
const double DIAG_FLOOR = 1e-8;        // diagonal preconditioner of the fallback
const int REFINE_STEPS = 10;           // steps of the refinement phase
const int CAP_ORDER = 2000; // with the fallback the direction limit is 50 below this order, else 100
const int DUMP_CALL = 105, DUMP_STEPS = 2;             // the diagnostic dump
// After a failed line search: |g'd| at or below this times |F(x)| means the search
// compared values that differ by rounding noise only (as in the Newton method).
const double NOISE_DECREASE = 1e-12;

const char *const PREC_NAMES[] = {"CGM (prec.off)", "PCGM (diag)", "PCGM (LBFGS)",
                                  "PCGM (AINV)", "PCGM (SSOR)", "PCGM (SGS)",
                                  "(PCGM) Frozen Cholesky", "!set new name!"};

const char *prec_name(int prectype) {
    return PREC_NAMES[prectype >= 0 && prectype <= 6 ? prectype : 7];
}

bool dense_mode(InnerContext &ctx) { return ctx.sparse_chol.hessian_mode == 1; }

void free_vec(Vec *&v) {
    v_free(v);
    v = nullptr;
}

// The Newton matrix as the preconditioners read it: the formed Hessian (products from
// it), or the dense Hessian the fallback formed (other sources).
const Mat *stored_dense(InnerContext &ctx) {
    const IterativeState &it = ctx.iter;
    if (!dense_mode(ctx))
        return nullptr;
    if (ctx.opt.hessian_source == 1 || it.dense_formed)
        return ctx.inner.hess_dense;
    return nullptr;
}
const NgPeyton *stored_record(InnerContext &ctx) {
    if (dense_mode(ctx) || ctx.opt.hessian_source != 1)
        return nullptr;
    return ctx.inner.hess_record;
}

// z = M^-1 r by the preconditioner in force.
void precondition(InnerContext &ctx, const Vec *r, Vec *z) {
    IterativeState &it = ctx.iter;
    const int source = ctx.opt.hessian_source;
    switch (ctx.opt.PRECTYPE) {
    case 1:
        if (source == 1) {
            const Mat *H = stored_dense(ctx);
            const NgPeyton *R = stored_record(ctx);
            if (H || R) {
                diag_apply(H, R, r, z);
                return;
            }
        } else if (it.diag_valid && dense_mode(ctx)) {
            // Without a formed Hessian the diagonal is the one the fallback kept (the
            // dense Hessian's own diagonal holds its factor by now).
            diag_vector_apply(it.diag, r, z);
            return;
        }
        break;
    case 2:
        lbfgs_apply(it.stores[it.active], r, z);
        return;
    case 3:
        if (it.ainv.built) {
            approx_inverse_apply(it.ainv, r, z, it.t);
            return;
        }
        break;
    case 4:
    case 5: {
        const Mat *H = stored_dense(ctx);
        const NgPeyton *R = stored_record(ctx);
        if ((H && source == 1) || R) {
            sgs_apply(source == 1 ? H : nullptr, R, r, z);
            return;
        }
        break;
    }
    case 6:
        if (it.frozen && dense_mode(ctx)) {
            const double t0 = clock_seconds();
            frozen_chol_apply(it.frozen, r, z, ctx.pool);
            ctx.dense_chol.dense_chol_time += clock_seconds() - t0;
            return;
        }
        break;
    default:
        break;
    }
    copy_into(z, r);
}

// The Hessian of the current step into the dense matrix or the sparse record.
void form_hessian(InnerContext &ctx, const IterativeCall &call) {
    if (dense_mode(ctx)) {
        ctx.inner.hess_dense = static_cast<Mat *>(call.d2F(ctx, call.x, ctx.inner.hess_dense, nullptr));
        if (ctx.opt.hessian_source != 1)
            ctx.iter.dense_formed = true;
    } else {
        if (!ctx.inner.hess_record)
            ERR_RAISE(ERR_NULL, "unconstr_min");
        call.d2F(ctx, call.x, nullptr, ctx.inner.hess_record);
    }
}

// The diagnostic dump of the Newton system: the full symmetric matrix (n*n doubles
// after the order as a 32-bit integer) and -g, in native byte order.
void dump_system(InnerContext &ctx, const Vec *g) {
    const int n = g->dim;
    bool saved = false;
    if (FILE *f = std::fopen("_matrix.dat", "wb")) {
        const int32_t order = n;
        bool ok = std::fwrite(&order, sizeof order, 1, f) == 1;
        const Mat *H = dense_mode(ctx) ? ctx.inner.hess_dense : nullptr;
        const NgPeyton *R = dense_mode(ctx) ? nullptr : ctx.inner.hess_record;
        std::vector<double> row(n);
        for (int i = 0; i < n && ok; i++) {
            std::fill(row.begin(), row.end(), 0.0);
            if (H) {
                for (int j = 0; j < n; j++)
                    row[j] = j < i ? H->rows[j][i] : H->rows[i][j];
            } else if (R) {
                for (int p = R->xadj[i] - 1; p < R->xadj[i + 1] - 1; p++)
                    row[R->adj[p] - 1] = R->anz[p];
            }
            ok = std::fwrite(row.data(), sizeof(double), n, f) == (size_t)n;
        }
        saved = std::fclose(f) == 0 && ok && (H || R);
    }
    if (FILE *f = std::fopen("_matrixb.dat", "wb")) {
        for (int i = 0; i < n; i++) {
            const double v = -g->values[i];
            std::fwrite(&v, sizeof v, 1, f);
        }
        std::fclose(f);
    }
    print_at(ctx.print, 4, "Matrix was %s\n", saved ? "saved" : "NOT saved");
}

} // namespace

// ---------------------------------------------------------------- workspace
void unconstr_min_free(IterativeState &it) {
    for (PairStore &s : it.stores)
        pair_store_release(s);
    approx_inverse_release(it.ainv);
    Vec **vecs[] = {&it.r, &it.z, &it.p, &it.q, &it.d, &it.g_saved, &it.x_saved,
                    &it.x_fd, &it.g_fd, &it.diag, &it.t, &it.d_best, &it.spare};
    for (Vec **v : vecs)
        free_vec(*v);
    m_free(it.frozen_copy);
    it.frozen_copy = nullptr;
    it.frozen = nullptr;
    it.allocated = false;
    it.N = 0;
    it.capacity = 0;
    it.calls = -1;
}

void unconstr_min_release(InnerContext &ctx) {
    IterativeState &it = ctx.iter;
    if (!it.allocated)
        return;
    print_at(ctx.print, 4, "Deallocation ...\n");
    for (PairStore &s : it.stores)
        pair_store_release(s);
    approx_inverse_release(it.ainv);
    m_free(it.frozen_copy);
    it.frozen_copy = nullptr;
    it.frozen = nullptr;
    it.active = 0;
    it.calls = -1;
    it.allocated = false;
    it.capacity = 0;
    it.diag_valid = false;
    it.dense_formed = false;
}

int unconstr_min_allocate(InnerContext &ctx, int n) {
    IterativeState &it = ctx.iter;
    if (it.allocated && it.N == n && it.capacity >= ITERATIVE_PAIRS)
        return 0;
    print_at(ctx.print, 4, "Allocation ...\n");
    unconstr_min_release(ctx);
    try {
        Vec **vecs[] = {&it.r, &it.z, &it.p, &it.q, &it.d, &it.g_saved, &it.x_saved,
                        &it.x_fd, &it.g_fd, &it.diag, &it.t, &it.d_best, &it.spare};
        for (Vec **v : vecs)
            ensure_len(*v, n);
        if (pair_store_create(it.stores[0], ITERATIVE_PAIRS, n) != 0 ||
            pair_store_create(it.stores[1], ITERATIVE_PAIRS, n) != 0 ||
            approx_inverse_create(it.ainv, n) != 0)
            throw std::bad_alloc();
    } catch (const std::exception &) {
        // Out of memory (a SolverError of the containers, or the C++ allocator).
        unconstr_min_free(it);
        print_at(ctx.print, 3, "Error: UNCONSTR_MIN - memory allocation problem\n");
        return 255;
    }
    it.N = n;
    it.capacity = ITERATIVE_PAIRS;
    it.active = 0;
    it.allocated = true;
    it.diag_valid = false;
    it.dense_formed = false;
    ctx.inner.release_iterative = unconstr_min_release;
    return 0;
}

// ---------------------------------------------------------------- products
void hessian_product(InnerContext &ctx, const IterativeCall &call, const Vec *v, Vec *out) {
    IterativeState &it = ctx.iter;
    switch (ctx.opt.hessian_source) {
    case 1:
        if (dense_mode(ctx))
            hessian_mat_vec(ctx.sparse_chol, ctx.pool, v, out, ctx.inner.hess_dense, 1);
        else
            hessian_mat_vec(ctx.sparse_chol, ctx.pool, v, out, ctx.inner.hess_record, 0);
        break;
    case 2:
        call.d2Fv(ctx, call.x, v, out);
        break;
    default: {
        // Forward difference of the gradient along v, the step scaled to x.
        const double vn = norm_two(v);
        if (vn == 0.0) {
            v_zero(out);
            break;
        }
        const double h = (norm_two(call.x) + 1.0) * FD_STEP / vn;
        for (int i = 0; i < v->dim; i++)
            it.x_fd->values[i] = call.x->values[i] + h * v->values[i];
        call.F(ctx, it.x_fd); // the gradient reuses what the value leaves
        call.dF(ctx, it.x_fd, it.g_fd);
        for (int i = 0; i < v->dim; i++)
            out->values[i] = (it.g_fd->values[i] - call.g->values[i]) / h;
        break;
    }
    }
    if (it.hessian_shift > 0) {
        for (int i = 0; i < v->dim; i++)
            out->values[i] += it.hessian_shift * v->values[i];
    }
}

// ---------------------------------------------------------------- directions
CgOutcome cg_direction(InnerContext &ctx, const IterativeCall &call, int maxiter) {
    IterativeState &it = ctx.iter;
    const int n = call.g->dim;
    Vec *r = it.r, *z = it.z, *p = it.p, *q = it.q, *d = it.d;
    const double gnorm = norm_two(call.g);
    const double tol = ctx.opt.CG_TOL_DIR;
    CgOutcome out;
    double pert = 0.0, prev_pert = 0.0;
    int tries = 0;
    int iters = 0;
    double kappa = 0.0, rnorm = 0.0;
    PairStore &collect = it.stores[1 - it.active];

    for (;;) {
        if (pert > 0) {
            iters = 0;
            it.hessian_shift += pert - prev_pert;
        }
        if (ctx.opt.PRECTYPE == 3) {
            const Mat *H = stored_dense(ctx);
            const NgPeyton *R = stored_record(ctx);
            approx_inverse_build(it.ainv, H, R, &ctx.print);
            print_at(ctx.print, 3, "AINV generated ...\n");
            if (H)
                print_at(ctx.print, 3, "Hessian dense\n");
            else if (R)
                print_at(ctx.print, 3, "Hessian nonzeros: %i\n", R->nnz);
        }
        v_zero(d);
        for (int i = 0; i < n; i++)
            r->values[i] = -call.g->values[i];
        precondition(ctx, r, z);
        copy_into(p, z);
        double rho = dot(z, r);
        rnorm = norm_two(r);
        bool restart = false;
        while ((gnorm > 0 && rnorm / gnorm >= tol) && iters < maxiter) {
            hessian_product(ctx, call, p, q);
            kappa = dot(q, p);
            if (std::isnan(kappa) || std::isinf(kappa)) {
                // No curvature to speak of: products that are not finite.
                out.finite = false;
                break;
            }
            if (!(kappa > 0)) {
                // Negative (or no) curvature along p: shift H and start again.
                prev_pert = pert;
                pert = tries == 0 ? it.remembered_pert + PERT_START : 2.0 * pert;
                tries++;
                restart = tries < PERT_TRIES;
                break;
            }
            const double alpha = rho / kappa;
            for (int i = 0; i < n; i++) {
                r->values[i] -= alpha * q->values[i];
                d->values[i] += alpha * p->values[i];
            }
            if (ctx.opt.PRECTYPE == 2)
                pair_store_offer(collect, alpha, p, q, iters, &ctx.print);
            precondition(ctx, r, z);
            if (rho <= 0)
                print_at(ctx.print, 3, "!Error??? in PCGM in iter %i: (zk,rk)<=0!\n", iters);
            const double rho_new = dot(z, r);
            const double beta = rho_new / rho;
            for (int i = 0; i < n; i++)
                p->values[i] = z->values[i] + beta * p->values[i];
            rho = rho_new;
            rnorm = norm_two(r);
            iters++;
            it.cg_call++;
            ctx.inner.cg_steps++;
        }
        if (!restart)
            break;
    }
    it.remembered_pert = pert;
    if (pert > 0)
        print_at(ctx.print, 4, "\nPERT: %f (%d)\n", pert, tries);
    out.iterations = iters;
    out.rel_residual = gnorm > 0 ? rnorm / gnorm : 0.0;
    out.curvature = kappa;
    out.pert = pert;
    out.tries = tries;
    out.limit = iters >= maxiter;
    return out;
}

bool direct_direction(InnerContext &ctx, const IterativeCall &call, int restart) {
    IterativeState &it = ctx.iter;
    const int n = call.g->dim;
    if (ctx.opt.hessian_source != 1)
        form_hessian(ctx, call);
    if (dense_mode(ctx)) {
        Mat *H = ctx.inner.hess_dense;
        if (restart == 1) {
            for (int i = 0; i < n; i++)
                it.diag->values[i] = std::max(H->rows[i][i], DIAG_FLOOR);
            it.diag_valid = true;
        }
        double dn = 0.0;
        for (int i = 0; i < n; i++)
            dn += H->rows[i][i] * H->rows[i][i];
        const double sigma = std::sqrt(dn) * std::sqrt((double)n) * ROBUST_FACTOR;
        for (int i = 0; i < n; i++)
            H->rows[i][i] = std::fabs(H->rows[i][i]) + sigma;
        int info = 0;
        dense_chol_factor(ctx.dense_chol, H, &info);
        if (info != 0 && it.restart_on_failed_factor)
            return false;
        if (info != 0)
            ERR_RAISE(ERR_CHOLESKY, "unconstr_min");
        copy_into(it.d, dense_chol_direction(ctx.dense_chol, call.g, H));
        if (restart == 2 || ctx.opt.PRECTYPE == 6) {
            if (ctx.opt.hessian_source == 1) {
                // The next step assembles its Hessian into H: keep the factor apart.
                if (!it.frozen_copy)
                    it.frozen_copy = m_get(n, n);
                for (int i = 0; i < n; i++)
                    for (int j = 0; j < n; j++)
                        it.frozen_copy->rows[i][j] = H->rows[i][j];
                it.frozen = it.frozen_copy;
            } else {
                it.frozen = H;
            }
        }
        return true;
    }
    // A sparse Newton matrix (products from it): the same on the record.
    NgPeyton *R = ctx.inner.hess_record;
    double dn = 0.0;
    for (int i = 0; i < n; i++)
        dn += R->anz[R->diag[i]] * R->anz[R->diag[i]];
    const double sigma = std::sqrt(dn) * std::sqrt((double)n) * ROBUST_FACTOR;
    for (int i = 0; i < n; i++)
        R->anz[R->diag[i]] = std::fabs(R->anz[R->diag[i]]) + sigma;
    int fail = 0;
    EnterNumbers(ctx.sparse_chol, nullptr, R);
    Factor(ctx.sparse_chol, R, &fail, 0);
    if (fail != 0 && it.restart_on_failed_factor)
        return false;
    if (fail != 0)
        ERR_RAISE(ERR_CHOLESKY, "unconstr_min");
    copy_into(it.d, SolveDirection(ctx.sparse_chol, call.g, R));
    return true;
}

namespace {

// The stopping test after a step (as in the Newton method, with a refinement phase of
// at most REFINE_STEPS steps). `refine` counts the refinement steps, -1 outside it.
bool stop_after_step(InnerContext &ctx, double gamma, double t, int &refine) {
    OptionState &os = ctx.opt;
    ProblemModel &pm = ctx.model;
    if (pm.data_norm < 1.0)
        pm.data_norm = 1.0;
    const double tol = pm.data_norm * (ctx.inner.sqrt_switch ? std::sqrt(os.ALPHA) : os.ALPHA);
    const double tol2 = std::max(std::max(std::fabs(os.ALPHAMIN), 0.01 * tol), 1e-5);
    if (refine >= 0) {
        refine++;
        if (gamma <= tol2 || refine >= REFINE_STEPS) {
            os.ALPHA *= os.ALPHAUPD;
            return true;
        }
        return false;
    }
    if ((os.iopt(6) != 0 || t >= 1.0) && gamma <= tol) {
        os.ALPHA *= os.ALPHAUPD;
        if (!ctx.inner.tight_finish || gamma <= tol2)
            return true;
        refine = 0;
    }
    return false;
}

} // namespace

Vec *unconstr_min(InnerContext &ctx, ValueFn F, GradientFn dF, HessianFn d2F, HessVecFn d2Fv,
                  const Vec *p, Vec *x, double *Fx, int *status) {
    (void)p; // the penalties are only printed, by the dispatch
    IterativeState &it = ctx.iter;
    NewtonState &ns = ctx.inner.newton;
    const int n = x->dim;
    const int restart_kind = ctx.opt.iopt(13);

    // Entry 1: the direction limit, capped when a direct fallback exists.
    int maxiter = 2 * n + 20;
    if (restart_kind)
        maxiter = std::min(maxiter, n < CAP_ORDER ? 50 : 100);

    print_at(ctx.print, 3, "\n-->unconstr_min() started with %s ...\n", prec_name(ctx.opt.PRECTYPE));
    it.calls++;

    // Entry 4: a release request.
    if (*status == -1 && it.allocated) {
        unconstr_min_release(ctx);
        return x;
    }
    // Entry 5: the workspace.
    if (unconstr_min_allocate(ctx, n) != 0) {
        *status = 255;
        return x;
    }
    *status = 0;
    it.cg_call = 0;
    it.remembered_pert = PERT_START;
    it.maxiter_events = 0;

    // Entry 6.
    *Fx = F(ctx, x);
    ensure_len(ns.g, n);
    Vec *g = ns.g;
    dF(ctx, x, g);
    v_zero(it.d);
    print_at(ctx.print, 3, "Starting *%3i f(x)=%f (%e) * |grad(x)|=%e *\n\n", 0, *Fx, *Fx, norm_two(g));

    IterativeCall call{F, dF, d2F, d2Fv, x, g};
    const bool simple_step = ctx.opt.iopt(6) == 0 && !ctx.model.has_bilinear;
    const int limit = ctx.opt.iopt(3);
    int steps = 0;
    double gamma = norm_inf(g);
    // Status -10: the outer method starts the run again with Cholesky; the report
    // (outer step, steps and CG iterations of this call) comes first.
    auto restart_with_cholesky = [&] {
        print_at(ctx.print, 1, "\n%d %d %d", ctx.inner.outer_step, steps, it.cg_call);
        *status = -10;
        ctx.inner.opt = gamma;
        return x;
    };
    int refine = -1;
    bool met = false;

    while (steps < limit) {
        // 1. The formed Hessian of this step.
        if (ctx.opt.hessian_source == 1)
            form_hessian(ctx, call);
        // 2. The diagnostic dump, at the diagnostics level only.
        if (it.calls == DUMP_CALL && steps == DUMP_STEPS && ctx.print.output_level > 3)
            dump_system(ctx, g);
        // 3.
        it.hessian_shift = 0.0;

        bool usable = true;
        bool factored = true;
        if (it.direct_count >= 2) {
            // 4. The CG failed on the last directions: Cholesky again.
            it.direct_count++;
            factored = direct_direction(ctx, call, 0);
        } else {
            // 5. PCG.
            const CgOutcome cg = cg_direction(ctx, call, maxiter);
            usable = cg.finite;
            print_at(ctx.print, 3, "Found new direction in model (in %i iter %s, pairs: %i) ... ",
                     cg.iterations, prec_name(ctx.opt.PRECTYPE), it.stores[it.active].count);
            if (!cg.limit) {
                if (cg.rel_residual >= ctx.opt.CG_TOL_DIR)
                    print_at(ctx.print, 3, "NEGATIVE CURVATURE (%e)", cg.curvature);
                it.direct_count = 0;
            } else {
                print_at(ctx.print, 3, "MAXITER_DIR reached (tol %e)", cg.rel_residual);
                if (restart_kind) {
                    const bool in_rule = (ctx.inner.outer_step == 1 || !it.restart_first_outer_only) &&
                                         n > it.restart_min_n && n < it.restart_max_n;
                    if (in_rule && ++it.maxiter_events == it.restart_events)
                        return restart_with_cholesky();
                    // The preconditioner after the fallback.
                    ctx.opt.PRECTYPE = restart_kind == 1 ? 1 : 6;
                    it.direct_count++;
                    factored = direct_direction(ctx, call, restart_kind);
                }
            }
        }
        if (!factored) {
            // The fallback's Newton matrix is not positive definite even with its
            // shift: by the solve's rule the run starts again with Cholesky, whose
            // Newton method has its own remedies, instead of ending with the error.
            return restart_with_cholesky();
        }

        // A direction with non-finite entries (products of a Hessian with NaN entries,
        // or a finite difference taken outside the domain of F) must not reach x: the
        // call ends as a failed step.
        if (!usable || !all_finite(it.d)) {
            print_at(ctx.print, 3, "\nDirection not finite");
            print_failure_block(ctx, 0.0, *Fx, steps, false);
            *status = -1;
            ctx.inner.opt = gamma;
            return x;
        }

        // 7. The step.
        copy_into(it.g_saved, g);
        copy_into(it.x_saved, x);
        ensure_len(ns.prev_point, n);
        copy_into(ns.prev_point, x);
        const double slope = dot(g, it.d);
        double t;
        if (simple_step)
            t = feasible_step(ctx, F, dF, g, it.d, x, Fx, 1.0);
        else
            t = line_search(ctx, F, dF, g, it.d, x, Fx);
        print_at(ctx.print, 3, ", Step length = %lf", t);

        // 8.
        if (t < STEP_FAILED) {
            // A search that found no decrease where the model promised one far below
            // the accuracy of F itself: the values it compared were rounding noise,
            // and x is a minimizer to working precision.
            if (!simple_step && t == 0 && std::fabs(slope) <= NOISE_DECREASE * std::fabs(*Fx)) {
                print_at(ctx.print, 3, "\nNo decrease of F(x) above its rounding noise");
                met = true;
                break;
            }
            print_failure_block(ctx, t, *Fx, steps, false);
            *status = -1;
            ctx.inner.opt = gamma;
            return x;
        }

        // 9.
        print_at(ctx.print, 3, "\nF(x)        = %24.16E\n", *Fx);
        steps++;
        ctx.inner.newton_steps++;
        gamma = norm_inf(g);
        print_at(ctx.print, 3, "||grad(x)|| = %24.16E (ALPHA=%8.4e)\n", gamma, ctx.opt.ALPHA);

        // 11. The pairs of this step precondition the next one.
        it.active = 1 - it.active;
        pair_store_clear(it.stores[1 - it.active]);

        // 10.
        if (stop_after_step(ctx, gamma, t, refine)) {
            met = true;
            break;
        }
    }

    if (!met) {
        print_at(ctx.print, 3, "MAXITER reached\n");
        // The iterative solver does not manage this problem: Cholesky from now on.
        if (restart_kind)
            ctx.opt.use_iterative = 0;
        ns.consecutive_exhausted++;
    } else {
        ns.consecutive_exhausted = 0;
    }
    print_result_block(ctx, *Fx, steps);
    print_at(ctx.print, 3, "\n---Unconstr_min finished---( %i iter. %s)---\n", it.cg_call,
             prec_name(ctx.opt.PRECTYPE));
    ctx.inner.opt = gamma;
    return x;
}

} // namespace pbm
