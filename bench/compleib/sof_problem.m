function [blocks, x0, c, Alin, blin, layout] = sof_problem(A, B, C, form)
% SOF_PROBLEM  The static output feedback problem of one COMPleib example as a
% morvik problem (separate-argument form: F = [], c, linear constraints
% Alin*x <= blin, x0, blocks).
%
%   minimize t  over K (nu x ny), symmetric P (nx x nx) and t  subject to
%     (A + B K C)' P + P (A + B K C) - t I <= 0        (bilinear: K times P)
%     I - P <= 0,   P - pmax I <= 0
%   with, when form.kmax > 0, the bounds |K_ij| <= kmax (2 x 2 blocks) and, when
%   form.tmin > 0, the linear constraint t >= -tmin.
%
% The variables are x = (vec(K) column by column, the upper triangle of P row by
% row, t). The start is K = 0, P = p0 I and t = p0 lambda_max(A + A') + 1, at which
% every constraint holds strictly. `form` is a structure with the fields pmax
% (default 1e4), p0 (default 1), kmax and tmin (default 0: no bound), balance and
% scale (default 0: the data as given; 1 balances A by a diagonal similarity, and
% scales time so that norm(A) = 1) and K0 (default []: K = 0). With K0 the start is
% K = K0 and, when A + B K0 C is stable, P the solution of the Lyapunov equation
% (A + B K0 C)'P + P(A + B K0 C) = -I scaled to lambda_min(P) = 2 (pmax is raised to
% 10 lambda_max(P) if it is below) and t = max(l, -tmin)/2 for the largest
% eigenvalue l < 0 of the Lyapunov block there (l/2 without a decay bound): the start
% then certifies stability already, and every constraint still holds strictly. When
% A + B K0 C is not stable, or that P has a condition number above 1e9, the start is
% K = K0, P = p0 I and t = (the block's largest eigenvalue) + 1. `layout` gives the
% index ranges and, in pmax, the bound used.
if nargin < 4
  form = struct();
end
if ~isfield(form, 'pmax'), form.pmax = 1e4; end
if ~isfield(form, 'kmax'), form.kmax = 0; end
if ~isfield(form, 'tmin'), form.tmin = 0; end
if ~isfield(form, 'balance'), form.balance = 0; end
if ~isfield(form, 'scale'), form.scale = 0; end
if ~isfield(form, 'p0'), form.p0 = 1; end
if ~isfield(form, 'K0'), form.K0 = []; end

% Both changes of the data leave K and the stability of A + B K C as they are:
% a diagonal similarity T (A -> T\A*T, B -> T\B, C -> C*T) and a change of the
% time scale (A, B -> A/s, B/s).
if form.balance
  [T, A] = balance(A);
  B = T \ B;
  C = C * T;
end
if form.scale
  s = norm(A);
  if s > 0
    A = A / s;
    B = B / s;
  end
end

nx = size(A, 1); nu = size(B, 2); ny = size(C, 1);
nK = nu * ny;
nP = nx * (nx + 1) / 2;
n = nK + nP + 1;

% Basis of the symmetric P: S{s} for the entry (r, q), r <= q, row by row.
S = cell(1, nP);
s = 0;
for r = 1:nx
  for q = r:nx
    s = s + 1;
    E = zeros(nx);
    E(r, q) = 1;
    E(q, r) = 1;
    S{s} = E;
  end
end

% Lyapunov block: sum_s p_s (A'S + S A) - t I + sum_{k,s} K_k p_s (M_k' S + S M_k)
% with M_k = B E_k C for the k-th entry of vec(K).
Q = cell(1, nP + 1); Qidx = zeros(nP + 1, 1);
for s = 1:nP
  Q{s} = A' * S{s} + S{s} * A;
  Qidx(s) = nK + s;
end
Q{nP + 1} = -eye(nx); Qidx(nP + 1) = n;
Kc = {}; Kidx = zeros(0, 2);
for k = 1:nK
  [i, j] = ind2sub([nu ny], k);
  M = B(:, i) * C(j, :);
  if ~any(M(:))
    continue;
  end
  for s = 1:nP
    T = M' * S{s} + S{s} * M;
    if any(T(:))
      Kc{end + 1} = T;                    %#ok<AGROW>
      Kidx(end + 1, :) = [k, nK + s];     %#ok<AGROW>
    end
  end
end
blocks = struct('Q', {Q}, 'Qidx', {Qidx}, 'K', {Kc}, 'Kidx', {Kidx});

% The start: K0 (or 0), and P0 from a Lyapunov solve when K0 stabilizes.
k0 = zeros(nK, 1);
P0 = form.p0 * eye(nx);
if ~isempty(form.K0)
  k0 = form.K0(:);
  Acl = A + B * form.K0 * C;
  if max(real(eig(Acl))) < 0
    % Acl'P + P Acl = -I as one linear system in vec(P) (nx <= 12 here).
    L = kron(eye(nx), Acl') + kron(Acl', eye(nx));
    P = reshape(-L \ reshape(eye(nx), [], 1), nx, nx);
    P = (P + P') / 2;
    e = eig(P);
    % A certificate conditioned beyond 1e9 is rounding noise in the BMI (its
    % Lyapunov block would be evaluated with no correct digit): start from p0 I then.
    if all(isfinite(e)) && min(e) > 0 && max(e) <= 1e9 * min(e)
      P0 = 2 * P / min(e);
      form.pmax = max(form.pmax, 10 * max(eig(P0)));
    end
  end
end

% I - P <= 0 and P - pmax I <= 0.
Qlo = [{eye(nx)}, cellfun(@(M) -M, S, 'UniformOutput', false)];
Qhi = [{-form.pmax * eye(nx)}, S];
idx = [0; nK + (1:nP)'];
blocks(2) = struct('Q', {Qlo}, 'Qidx', {idx}, 'K', {{}}, 'Kidx', {zeros(0, 2)});
blocks(3) = struct('Q', {Qhi}, 'Qidx', {idx}, 'K', {{}}, 'Kidx', {zeros(0, 2)});

if form.kmax > 0
  % K_k^2 <= kmax^2 entry by entry, as the 2 x 2 blocks [-kmax K_k; K_k -kmax] <= 0.
  for k = 1:nK
    blocks(end + 1) = struct('Q', {{-form.kmax * eye(2), [0 1; 1 0]}}, ...
                             'Qidx', {[0; k]}, 'K', {{}}, 'Kidx', {zeros(0, 2)});
  end
end

x0 = zeros(n, 1);
x0(1:nK) = k0;
s = 0;
for r = 1:nx
  for q = r:nx
    s = s + 1;
    x0(nK + s) = P0(r, q);
  end
end
Acl = A + B * reshape(k0, nu, ny) * C;
lmax = max(eig(Acl' * P0 + P0 * Acl));
if isempty(form.K0)
  x0(n) = form.p0 * max(eig(A + A')) + 1;
elseif lmax >= 0
  x0(n) = lmax + 1;
elseif form.tmin > 0
  x0(n) = max(lmax, -form.tmin) / 2;     % strictly between the block's bound and t >= -tmin
else
  x0(n) = lmax / 2;
end
Alin = []; blin = [];
if form.tmin > 0
  Alin = zeros(1, n); Alin(n) = -1; blin = form.tmin;
end
c = zeros(n, 1);
c(n) = 1;
layout = struct('nK', nK, 'nP', nP, 'n', n, 'nu', nu, 'ny', ny, 'nx', nx, 'pmax', form.pmax);
end
