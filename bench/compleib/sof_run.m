function sof_run(name, compleib_dir, config)
% SOF_RUN  Solves the static output feedback problem of one COMPleib example with
% morvik and prints one row of the benchmark table:
%   | example | nx | nu | ny | code | t | max Re eig(A+BKC) | outer | Newton | s | tries |
% The largest real part is computed here by eig from the returned K, independently
% of the solver. `config` names the formulation and the options (see run.sh):
%   'plain'        the problem as first stated (K free, I <= P <= 1e4 I, no bound on
%                  t), ioptions(2) = 100, everything else the plug-in's defaults;
%   'recommended'  the tries of sof_settings, in order, until one returns a
%                  stabilizing K. Code and t are those of the last try; outer
%                  iterations, Newton steps and seconds are summed over the tries.
warning('off', 'all');                 % COMPleib.m uses the obsolete strmatch
addpath(compleib_dir);
[A, B1, B, C1, C, D11, D12, D21, nx, nw, nu, nz, ny] = COMPleib(name); %#ok<ASGLU>
switch config
  case 'plain'
    tries = struct('form', struct('pmax', 1e4), 'ioptions', [1 100 100 0], 'foptions', []);
  case 'recommended'
    tries = sof_settings();
  otherwise
    error('sof_run: unknown configuration %s', config);
end
outer = 0; newton = 0; secs = 0;
for k = 1:numel(tries)
  [blocks, x0, c, Alin, blin, L] = sof_problem(A, B, C, tries(k).form);
  t0 = tic;
  [x, info, f, u, iresults] = morvik([], c, Alin, blin, x0, blocks, tries(k).ioptions, ...
                                     tries(k).foptions, 0); %#ok<ASGLU>
  secs = secs + toc(t0);
  outer = outer + iresults(1);
  newton = newton + iresults(2);
  K = reshape(x(1:L.nK), nu, ny);
  re = max(real(eig(A + B * K * C)));
  if re < 0
    break;
  end
end
printf('| %s | %d | %d | %d | %d | %.4g | %.4g | %d | %d | %.2f | %d |\n', name, nx, nu, ny, ...
       info, x(end), re, outer, newton, secs, k);
end
