// Kernels with a fixed order of additions (see linalg/lane_kernels.h). The file is
// compiled with -ffp-contract=off (CMakeLists.txt).
#include "linalg/lane_kernels.h"

#include "base/kernel_clones.h"

namespace pbm {

KERNEL_CLONES
double lane_dot(const double *__restrict a, const double *__restrict b, int n) {
    double q0 = 0.0, q1 = 0.0, q2 = 0.0, q3 = 0.0;
    int i = 0;
    for (; i + 3 < n; i += 4) {
        q0 += a[i] * b[i];
        q1 += a[i + 1] * b[i + 1];
        q2 += a[i + 2] * b[i + 2];
        q3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) q0 += a[i] * b[i];
    return (q0 + q1) + (q2 + q3);
}

KERNEL_CLONES
void lane_axpy(double *__restrict y, double s, const double *__restrict x, int n) {
    for (int i = 0; i < n; ++i) y[i] += s * x[i];
}

} // namespace pbm
