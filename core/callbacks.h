// The nine problem callbacks through which the numerical core sees the problem.
// They read the process-wide model (problem_model.h). Results are views of the
// model's records or reused work storage, valid until the next call of the same
// callback; the caller never releases them.
#pragma once

#include "core/problem_model.h"
#include "linalg/containers.h"

// Result of block_value: a dense Mat (the model's work matrix) or the block's
// sparse Cholesky record with its value array filled.
struct BlockValue {
    Mat *dense;
    NgPeyton *sparse;
};

typedef double (*ObjValueFn)(const Vec *x);
typedef SparseVec *(*ObjGradientFn)(const Vec *x);
typedef CoordMat *(*ObjHessianFn)();
typedef double (*LinValueFn)(const Vec *x, int i);
typedef SparseVec *(*LinGradientFn)(const Vec *x, int i);
typedef CoordMat *(*LinHessianFn)(const Vec *x, int i, Mat *dense_h, double coef);
typedef BlockValue (*BlockValueFn)(const Vec *x, int k, double c);
typedef CoordMat *(*BlockDerivativeFn)(const Vec *x, int k, int j);
typedef CoordMat *(*BlockSecondDerivativeFn)(const Vec *x, int k, int i, int j);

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

double obj_value(const Vec *x);
SparseVec *obj_gradient(const Vec *x);
CoordMat *obj_hessian();
double lin_value(const Vec *x, int i);
SparseVec *lin_gradient(const Vec *x, int i);
CoordMat *lin_hessian(const Vec *x, int i, Mat *dense_h, double coef); // always null
BlockValue block_value(const Vec *x, int k, double c);
CoordMat *block_derivative(const Vec *x, int k, int j);
CoordMat *block_second_derivative(const Vec *x, int k, int i, int j);

// The nine callbacks above, in the order the driver hands them to pbm.
ProblemCallbacks model_callbacks();
// Releases the obj_gradient cache (called by the clean-up).
void callbacks_release_cache();
