function sof_run(name, compleib_dir, config)
% SOF_RUN  Solves the static output feedback problem of one COMPleib example with
% morvik and prints one row of the benchmark table:
%   | example | nx | nu | ny | code | t | max Re eig(A+BKC) | outer | Newton | s | tries |
% The largest real part is computed here by eig from the returned K, independently
% of the solver. `config` names the formulation and the options (see run.sh):
%   'plain'        the problem as first stated (K free, I <= P <= 1e4 I, no bound on
%                  t), ioptions(2) = 100, everything else the plug-in's defaults;
%   otherwise      the tries of sof_settings(config), in order, until one returns a
%                  stabilizing K. Code and t are those of the last try; outer
%                  iterations, Newton steps and seconds are summed over the tries,
%                  and the seconds include the search for a starting gain
%                  (sof_start) of the tries that ask for one. When the last try
%                  returns a stabilizing K with a nonzero code, the `again` try of
%                  sof_settings runs from that K and counts as one more try; its
%                  result replaces the last one's when its K stabilizes too.
warning('off', 'all');                 % COMPleib.m uses the obsolete strmatch
addpath(compleib_dir);
[A, B1, B, C1, C, D11, D12, D21, nx, nw, nu, nz, ny] = COMPleib(name); %#ok<ASGLU>
switch config
  case 'plain'
    tries = struct('form', struct('pmax', 1e4), 'ioptions', [1 100 100 0], 'foptions', [], ...
                   'start', 0);
    again = [];
  otherwise
    [tries, again] = sof_settings(config);
end
outer = 0; newton = 0; secs = 0;
K0 = [];
for k = 1:numel(tries)
  form = tries(k).form;
  if tries(k).start
    t0 = tic;
    if isempty(K0)
      K0 = sof_start(A, B, C);
    end
    secs = secs + toc(t0);
    form.K0 = K0;
  end
  [blocks, x0, c, Alin, blin, L] = sof_problem(A, B, C, form);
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
ntries = k;
if re < 0 && info ~= 0 && ~isempty(again)
  % A stabilizing K from a run that did not end normally (t still creeping down at
  % the outer limit): solve once more from that K and its Lyapunov certificate.
  form = again.form;
  form.K0 = K;
  [blocks, x0, c, Alin, blin, L] = sof_problem(A, B, C, form);
  t0 = tic;
  [x2, info2, f, u, iresults] = morvik([], c, Alin, blin, x0, blocks, again.ioptions, ...
                                       again.foptions, 0); %#ok<ASGLU>
  secs = secs + toc(t0);
  outer = outer + iresults(1);
  newton = newton + iresults(2);
  ntries = ntries + 1;
  K2 = reshape(x2(1:L.nK), nu, ny);
  re2 = max(real(eig(A + B * K2 * C)));
  if re2 < 0                           % keep the earlier K if this one lost stability
    x = x2; info = info2; re = re2;
  end
end
printf('| %s | %d | %d | %d | %d | %.4g | %.4g | %d | %d | %.2f | %d |\n', name, nx, nu, ny, ...
       info, x(end), re, outer, newton, secs, ntries);
end
