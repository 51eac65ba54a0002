// The memory a run will need, estimated before its large allocations, and the
// limit it is held to: a run that cannot fit is refused with the estimate instead
// of dying in the allocator (or swapping the machine to a halt) half-way.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "base/errors.h"
#include "base/print.h"
#include "core/auglag/auglag.h"
#include "core/outer/outer.h"
#include "linalg/dense_cholesky.h"

namespace pbm {

namespace {

// "4G", "512M", "1500000000", "2.5g": bytes (suffixes K, M, G, T in powers of 1024).
// Returns a negative value for text that is not such a size.
double parse_size(const char *text) {
    char *end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || !(v > 0.0) || !std::isfinite(v)) return -1.0;
    while (*end == ' ') ++end;
    double unit = 1.0;
    switch (*end) {
    case '\0': break;
    case 'k': case 'K': unit = 1024.0; ++end; break;
    case 'm': case 'M': unit = 1024.0 * 1024.0; ++end; break;
    case 'g': case 'G': unit = 1024.0 * 1024.0 * 1024.0; ++end; break;
    case 't': case 'T': unit = 1024.0 * 1024.0 * 1024.0 * 1024.0; ++end; break;
    default: return -1.0;
    }
    if (*end == 'B' || *end == 'b') ++end;
    return *end == '\0' ? v * unit : -1.0;
}

double physical_memory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? (double)pages * (double)size : 0.0;
}

// What the machine can give now without swapping (MemAvailable of /proc/meminfo,
// which counts the free memory and the caches it may drop); 0 when unknown.
double available_memory() {
    std::FILE *fp = std::fopen("/proc/meminfo", "r");
    if (!fp) return 0.0;
    char line[256];
    double kb = 0.0;
    while (std::fgets(line, sizeof line, fp)) {
        if (std::sscanf(line, "MemAvailable: %lf kB", &kb) == 1) break;
        kb = 0.0;
    }
    std::fclose(fp);
    return kb * 1024.0;
}

std::string shown(double bytes) {
    char text[32];
    if (bytes >= 1024.0 * 1024.0 * 1024.0)
        std::snprintf(text, sizeof text, "%.1f GB", bytes / (1024.0 * 1024.0 * 1024.0));
    else
        std::snprintf(text, sizeof text, "%.1f MB", bytes / (1024.0 * 1024.0));
    return text;
}

} // namespace

double memory_limit(PrintState &ps, const char **source) {
    const char *text = std::getenv(MEMORY_LIMIT_VARIABLE);
    if (text && *text) {
        const double v = parse_size(text);
        if (v > 0.0) {
            *source = MEMORY_LIMIT_VARIABLE;
            return v;
        }
        print_at(ps, 1, "\nWarning: %s=\"%s\" is not a size (such as 4G or 512M); ignored.",
                 MEMORY_LIMIT_VARIABLE, text);
    }
    const double available = available_memory();
    if (available > 0.0) {
        *source = "memory available";
        return available;
    }
    *source = "physical memory";
    return physical_memory();
}

double memory_estimate(const SolveContext &ctx, double newton_doubles) {
    const ProblemModel &pm = ctx.model;
    double doubles = newton_doubles;
    // Per block: the multiplier, its next value and the barrier's matrix (packed for
    // a block with a record), and the inverse of the shifted block the assembly works
    // with; for the largest order the two work matrices and the eigenvalue work.
    double largest_dense = 0.0;
    for (int j = 0; j < pm.mconstr; ++j) {
        const double m = pm.msizes[j];
        const bool packed = j < (int)pm.packed_flags.size() && pm.packed_flags[j];
        doubles += (packed ? 1.5 : 3.0) * m * m + m * m;
        if (!packed) largest_dense = std::max(largest_dense, m);
        // a large dense block's multiplier factor and the multiplier it came from
        if (!packed && m >= FACTORED_MIN_ORDER) doubles += 2.0 * m * m;
    }
    const double largest = pm.max_order;
    doubles += 3.0 * largest * largest;
    // each worker of the assembly's pool has two product matrices of its own (for
    // the blocks without a record)
    if (ctx.pool)
        doubles += 2.0 * (ctx.dense_chol.threads - 1) * largest_dense * largest_dense;
    // a scratch tile per worker of the tiled factorization of the Newton matrix (taken
    // only with a library without dsyrk; counted whatever the library)
    if (pm.vars >= ctx.dense_chol.threaded_min) {
        const double tile = factor_tile(pm.vars);
        doubles += (double)std::max(1, ctx.dense_chol.threads) * tile * tile;
    }
    // vectors of the variables and constraints, a few dozen of them
    doubles += 40.0 * ((double)pm.vars + pm.constr + pm.mconstr);
    return 8.0 * doubles;
}

void memory_check(SolveContext &ctx, double newton_doubles, bool report) {
    const double need = memory_estimate(ctx, newton_doubles);
    if (ctx.run.memory_limit < 0.0)
        ctx.run.memory_limit = memory_limit(ctx.print, &ctx.run.memory_limit_source);
    const double limit = ctx.run.memory_limit;
    const char *source = ctx.run.memory_limit_source ? ctx.run.memory_limit_source : "unknown";
    if (report)
        print_at(ctx.print, 2, "\nMemory estimate: %s (limit %s, %s)", shown(need).c_str(),
                 shown(limit).c_str(), source);
    if (limit > 0.0 && need > limit) {
        std::string text = "Can't allocate memory.\nThe run needs about " + shown(need) +
                           " of memory, more than the " + shown(limit) + " it may use (" +
                           source + "; the limit is set by the environment variable " +
                           MEMORY_LIMIT_VARIABLE + ", or --max-memory on the command line).";
        err_raise_message(ERR_MEMORY, "pbm_setup", text);
    }
}

} // namespace pbm
