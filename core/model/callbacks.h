// The nine problem callbacks through which the numerical core sees the problem.
// They read the model of the solve whose context they are handed
// (problem_model.h). Results are views of the model's records or reused work
// storage, valid until the next call of the same callback; the caller never
// releases them.
#pragma once

#include "base/containers.h"
#include "core/model/problem_model.h"

namespace pbm {

struct ModelContext;

// Result of block_value: a dense Mat (the model's work matrix) or the block's
// sparse Cholesky record with its value array filled.
struct BlockValue {
    Mat *dense;
    NgPeyton *sparse;
};

typedef double (*ObjValueFn)(ModelContext &ctx, const Vec *x);
typedef SparseVec *(*ObjGradientFn)(ModelContext &ctx, const Vec *x);
typedef CoordMat *(*ObjHessianFn)(ModelContext &ctx);
typedef double (*LinValueFn)(ModelContext &ctx, const Vec *x, int i);
typedef SparseVec *(*LinGradientFn)(ModelContext &ctx, const Vec *x, int i);
typedef CoordMat *(*LinHessianFn)(ModelContext &ctx, const Vec *x, int i, Mat *dense_h,
                                  double coef);
typedef BlockValue (*BlockValueFn)(ModelContext &ctx, const Vec *x, int k, double c);
typedef CoordMat *(*BlockDerivativeFn)(ModelContext &ctx, const Vec *x, int k, int j);
typedef CoordMat *(*BlockSecondDerivativeFn)(ModelContext &ctx, const Vec *x, int k, int i,
                                             int j);

struct ProblemCallbacks {
    ObjValueFn obj_value;
    ObjGradientFn obj_gradient;
    ObjHessianFn obj_hessian;
    LinValueFn lin_value;
    LinGradientFn lin_gradient;
    LinHessianFn lin_hessian;
    BlockValueFn block_value;
    BlockDerivativeFn block_derivative;
    BlockSecondDerivativeFn block_second_derivative;
};

double obj_value(ModelContext &ctx, const Vec *x);
SparseVec *obj_gradient(ModelContext &ctx, const Vec *x);
CoordMat *obj_hessian(ModelContext &ctx);
double lin_value(ModelContext &ctx, const Vec *x, int i);
SparseVec *lin_gradient(ModelContext &ctx, const Vec *x, int i);
CoordMat *lin_hessian(ModelContext &ctx, const Vec *x, int i, Mat *dense_h,
                      double coef); // always null
BlockValue block_value(ModelContext &ctx, const Vec *x, int k, double c);
CoordMat *block_derivative(ModelContext &ctx, const Vec *x, int k, int j);
CoordMat *block_second_derivative(ModelContext &ctx, const Vec *x, int k, int i, int j);

// The nine callbacks above, in the order the driver hands them to pbm.
ProblemCallbacks model_callbacks();
// Releases the obj_gradient cache of the model (called by the clean-up).
void callbacks_release_cache(ProblemModel &M);

} // namespace pbm
