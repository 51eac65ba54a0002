% SELKAN  Linear semidefinite programming with a penalty-barrier-multiplier method.
%
%   [x, info, f, u, iresults, fresults] = selkan (c, A, b, x0, blocks, ioptions, foptions, out)
%   [x, info, f, u, iresults, fresults] = selkan (p, out)
%
% solves
%
%   minimize    c'*x
%   subject to  A*x <= b
%               Q{1}*x(Qidx(1)) + Q{2}*x(Qidx(2)) + ... <= 0   for every element of blocks
%
% where x(0) stands for 1 and "<= 0" on a matrix means negative semidefinite.
%
% Arguments of the first form:
%   c         objective coefficients, a vector of n elements (n = number of variables)
%   A, b      linear constraints A*x <= b: A dense or sparse with n columns, b one
%             value per row of A; [] and [] for none
%   x0        starting point, n elements
%   blocks    structure array, one element per matrix constraint, with the fields
%               Q     cell array of symmetric matrices (dense or sparse), all of one order
%               Qidx  column with the index of each matrix: 0 for the constant term,
%                     j for the matrix multiplied by x(j)
%             Only the upper triangle of a matrix is read; matrices without entries are
%             skipped, and an element without any takes no block. [] for none.
%   ioptions  integer options, [] for the defaults; given entries replace the leading
%             ones of the defaults 1, 50, 100, 0, 0, ... (15 entries):
%               1 use the given options (0: all defaults)   2 outer iteration limit
%               3 Newton steps per outer iteration          4 output level, 0 to 3
%               5 Hessian: 0 automatic, 1 dense, 2 sparse   6 line search: 0 simple, 1 full
%               7, 8 write x.dat, u.dat in the current folder
%               11 stop on the averaged DIMACS error measures
%               14 automatic scaling of the starting multipliers
%               15 at most 25 Newton steps after a successful inner minimization
%             The truncated Newton method (9 >= 1) and the trust-region method (12 = 1)
%             are not in this build: selecting one gives result code 7.
%   foptions  real options, [] for the defaults 1, 0.7, 0.1, 1e-7, 1e-6, 1e-14, 0.01,
%             1.1, 0, 1, 1e-7, 0.05 (starting multiplier, update factors, tolerances,
%             starting penalty, ...); values out of range are replaced with a warning
%   out       output switch: 0 prints nothing; 1 or more prints the solver's report at
%             output level ioptions(4)
%
% The second form takes the problem as a structure p of flat arrays, the layout of the
% C interface (sdp_solve in selkan.h): vars, constr, mconstr (sizes); msizes (order of
% each block); fobj (objective); ci, bi_dim, bi_idx, bi_val (right-hand sides, number
% of coefficients per constraint, their 0-based variable indices and values); ai_dim,
% ai_idx, ai_nzs, ai_val, ai_col, ai_row (matrices per block, their indices, entry
% counts and upper-triangle entries with 0-based rows and columns); x0; and optionally
% ioptions and foptions.
%
% Outputs (ask only for those you need: the solver skips the others):
%   x         the final point (the starting point when the call fails before iterating)
%   info      result code:
%               0  success: x satisfies the constraints to max(1e-6, 10*|foptions(11)|)
%                  relative to 1 + the largest absolute constant of the problem, and the
%                  stopping tests passed
%               1  Cholesky factorization failed   \
%               2  no progress                      |  the run ended early; the outputs
%               3  line search failed               |  hold its last iterate, which may
%               4  iteration limit reached         /   be useful but is not guaranteed
%               5  invalid ioptions (nothing computed)
%               6  out of memory
%               7  any other error
%   f         the objective value at x
%   u         the multipliers: one per linear constraint, then the upper triangle of
%             each block's multiplier matrix, row by row
%   iresults  [outer iterations; Newton steps; line-search steps; seconds]
%   fresults  [stopping measure; feasibility of the linear constraints; feasibility of
%             the matrix constraints; complementarity of the linear constraints;
%             complementarity of the matrix constraints]
%
% Malformed arguments end the call with an error whose text starts with
% "SELKAN mex: Error: ".
%
% Example: minimize x1 + x2 subject to [x1 1; 1 x2] >= 0 and x1 >= 2
%   blocks = struct ('Q', {{-[0 1; 1 0], -[1 0; 0 0], -[0 0; 0 1]}}, 'Qidx', [0; 1; 2]);
%   [x, info, f] = selkan ([1; 1], [-1 0], -2, [3; 3], blocks, [], [], 0)
%   % x = [2; 0.5], info = 0, f = 2.5
%
% See also: morvik, selkan_demo.

% This file holds the help text only; the function is the compiled plug-in selkan.mex
% in the same folder, which Octave calls in preference to this file.
function varargout = selkan (varargin)
  error ('selkan: the compiled plug-in selkan.mex is missing from %s; reinstall the package', ...
         fileparts (mfilename ('fullpath')));
end
