function [K0, alpha, evals] = sof_start(A, B, C, budget)
% SOF_START  A starting gain for the static output feedback problem: K0 (nu x ny)
% that makes the spectral abscissa alpha = max real(eig(A + B K0 C)) as small as a
% local search finds within `budget` evaluations (default 4000; each one eig of an
% nx x nx matrix with its eigenvectors).
%
% K = 0 is returned at once when it stabilizes. Otherwise BFGS with a backtracking
% line search on alpha(K), whose gradient where the rightmost eigenvalue lambda is
% simple is Re(conj(B'w) (C v).' / (w'v)) for the right and left eigenvectors v, w
% of lambda: from K = 0 first, then from pseudo-random gains of magnitude 0.1 to 100
% (a fixed sequence, so a run is repeatable), each start with at most 1000
% evaluations, until one reaches alpha < 0. alpha is not differentiable where two
% eigenvalues share the largest real part, which is where the minimizers usually
% are; BFGS still gets close to them (the approach of HIFOO, Burke, Henrion, Lewis
% and Overton 2006), and close is all the BMI solver needs: a stabilizing K and its
% Lyapunov certificate as the start, instead of K = 0, which leads it to stationary
% points with t > 0 on AC18, NN6 and NN7.
if nargin < 4
  budget = 4000;
end
target = -0.01;
nu = size(B, 2); ny = size(C, 1); n = nu * ny;
K0 = zeros(nu, ny);
alpha = max(real(eig(A))); evals = 1;
if alpha < 0 || n == 0
  return;
end
saved = rand('state');                 % leave the caller's random sequence alone
rand('state', 1);
k = zeros(n, 1);
while evals < budget
  [k, a, used] = bfgs(A, B, C, k, min(1000, budget - evals), target);
  evals = evals + used;
  if a < alpha
    alpha = a; K0 = reshape(k, nu, ny);
  end
  if alpha < 0
    break;
  end
  k = (2 * rand(n, 1) - 1) * 10^(3 * rand() - 1);
end
rand('state', saved);
end

% BFGS from k with at most maxev evaluations, ending at the first point with a value
% below target; returns the last point and its value.
function [k, fk, evals] = bfgs(A, B, C, k, maxev, target)
n = numel(k);
[fk, gk] = abscissa(A, B, C, k);
evals = 1;
H = eye(n) / max(1, norm(gk));
while evals < maxev && fk >= target
  d = -H * gk;
  if ~(gk' * d < 0)                  % not a descent direction: restart the metric
    H = eye(n) / max(1, norm(gk));
    d = -H * gk;
  end
  s = 1; ok = false;
  while evals < maxev && s > 1e-12
    kn = k + s * d;
    [fn, gn] = abscissa(A, B, C, kn);
    evals = evals + 1;
    if fn <= fk + 1e-4 * s * (gk' * d)
      ok = true;
      break;
    end
    s = s / 2;
  end
  if ~ok
    break;
  end
  sk = kn - k; yk = gn - gk;
  k = kn; fk = fn; gk = gn;
  if sk' * yk > 1e-12 * norm(sk) * norm(yk)
    r = 1 / (yk' * sk);
    V = eye(n) - r * sk * yk';
    H = V * H * V' + r * (sk * sk');
  end
end
end

% The spectral abscissa of A + B K C and its gradient with respect to vec(K).
function [f, g] = abscissa(A, B, C, k)
nu = size(B, 2); ny = size(C, 1);
[V, D, W] = eig(A + B * reshape(k, nu, ny) * C);
[f, i] = max(real(diag(D)));
v = V(:, i); w = W(:, i);              % w' (A + B K C) = lambda w'
G = real(conj(B' * w) * (C * v).' / (w' * v));
g = G(:);
end
