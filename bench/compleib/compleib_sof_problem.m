function [p, idx] = compleib_sof_problem(A, B, C, pmax)
% COMPLEIB_SOF_PROBLEM  Static output feedback of a COMPleib system as a BMI problem.
%
%   [p, idx] = compleib_sof_problem(A, B, C)
%   [p, idx] = compleib_sof_problem(A, B, C, pmax)
%
% For the system dx/dt = A x + B u, y = C x (the A, B, C of COMPleib) and the
% feedback u = K y, the problem
%
%   minimize t  over K (nu x ny), symmetric P (nx x nx) and t
%   subject to  (A + B K C)' P + P (A + B K C) - t I <= 0,
%               I - P <= 0,   P - pmax I <= 0        (pmax = 1e4 by default)
%
% as the morvik problem structure p (morvik(p, out), write_bmi_file). A result
% with t < 0 proves A + B K C stable, with P as its Lyapunov matrix.
%
% The variables are x = [K(:); the upper triangle of P column by column,
% P(1,1), P(1,2), P(2,2), P(1,3), ...; t]; idx.K, idx.P and idx.t are their
% positions, so that K = reshape(x(idx.K), nu, ny) and t = x(idx.t). The start
% point is K = 0, P = I and t = 1 + the largest eigenvalue of A' + A, which
% satisfies every constraint (the first strictly).
%
% The products K(r) * P(s) make the first constraint bilinear. Needs bmi_struct
% (examples/) on the path.

  if nargin < 4
    pmax = 1e4;
  end
  nx = rows(A);
  nu = columns(B);
  ny = rows(C);
  nK = nu * ny;
  [pi_, pj_] = find(triu(ones(nx)));       % upper triangle, column by column
  nP = numel(pi_);
  idx.K = (1:nK)';
  idx.P = nK + (1:nP)';
  idx.t = nK + nP + 1;
  n = idx.t;

  S = cell(1, nP);                          % P = sum_s P(s) * S{s}
  for s = 1:nP
    S{s} = zeros(nx);
    S{s}(pi_(s), pj_(s)) = 1;
    S{s}(pj_(s), pi_(s)) = 1;
  end

  % Lyapunov block: sum_s P(s) (A'S + SA) + sum_{r,s} K(r) P(s) (M_r'S + S M_r) - t I,
  % with M_r = B E_r C the closed-loop part of K's entry r.
  lyapQ = [cellfun(@(M) A' * M + M * A, S, 'UniformOutput', false), {-eye(nx)}];
  lyapQidx = [idx.P; idx.t];
  lyapK = cell(1, nK * nP);
  lyapKidx = zeros(nK * nP, 2);
  t = 0;
  for r = 1:nK
    E = zeros(nu, ny);
    E(r) = 1;
    M = B * E * C;
    for s = 1:nP
      t = t + 1;
      lyapK{t} = M' * S{s} + S{s} * M;
      lyapKidx(t, :) = [idx.K(r), idx.P(s)];
    end
  end
  minusS = cellfun(@(M) -M, S, 'UniformOutput', false);
  blocks = struct( ...
    'Q',    {lyapQ, [{eye(nx)}, minusS], [{-pmax * eye(nx)}, S]}, ...
    'Qidx', {lyapQidx, [0; idx.P], [0; idx.P]}, ...
    'K',    {lyapK, {}, {}}, ...
    'Kidx', {lyapKidx, zeros(0, 2), zeros(0, 2)});

  c = zeros(n, 1);
  c(idx.t) = 1;
  x0 = zeros(n, 1);
  x0(idx.P(pi_ == pj_)) = 1;                % P = I
  x0(idx.t) = 1 + max(eig(A' + A));
  p = bmi_struct([], c, [], [], x0, blocks);
end
