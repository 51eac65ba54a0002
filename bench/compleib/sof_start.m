function [K0, alpha, evals] = sof_start(A, B, C, budget)
% SOF_START  A starting gain for the static output feedback problem: K0 (nu x ny)
% that makes the spectral abscissa alpha = max real(eig(A + B K0 C)) as small as a
% derivative-free search finds within `budget` evaluations of eig (default 4000).
% K = 0 is returned at once when it stabilizes. Otherwise Nelder-Mead (fminsearch) on
% alpha(K) from K = 0, restarted in place (the simplex of a nonsmooth function
% collapses early), then from pseudo-random gains of magnitude 0.1 to 100 (a fixed
% sequence, so a run is repeatable); it stops after the first start that reaches
% alpha < 0 (the restarts in place of that start go on, for a margin).
%
% The spectral abscissa is what stabilization is about and costs one eig of an
% nx x nx matrix, much less than a Newton step of the BMI; the BMI solver then starts
% from a stabilizing K with a Lyapunov certificate instead of climbing out of the
% stationary points with t > 0 that K = 0 leads it to (AC18, NN6, NN7).
if nargin < 4
  budget = 4000;
end
nu = size(B, 2); ny = size(C, 1); n = nu * ny;
f = @(k) max(real(eig(A + B * reshape(k, nu, ny) * C)));
k = zeros(n, 1);
alpha = f(k); evals = 1;
K0 = reshape(k, nu, ny);
if alpha < 0 || n == 0
  return;
end
saved = rand('state');                 % leave the caller's random sequence alone
rand('state', 1);
opt = optimset('Display', 'off', 'TolX', 1e-10, 'TolFun', 1e-12);
start = k;
while evals < budget
  kr = start;
  for r = 1:3                          % restarts in place
    opt = optimset(opt, 'MaxFunEvals', min(1000, budget - evals));
    if opt.MaxFunEvals <= n + 1
      break;
    end
    [kr, fr, ~, out] = fminsearch(f, kr, opt);
    evals = evals + out.funcCount;
    if fr < alpha
      alpha = fr; K0 = reshape(kr, nu, ny);
    end
  end
  if alpha < 0
    break;
  end
  start = (2 * rand(n, 1) - 1) * 10^(3 * rand() - 1);
end
rand('state', saved);
end
