function sof_run(name, compleib_dir, config)
% SOF_RUN  Solves the static output feedback problem of one COMPleib example with
% morvik and prints one row of the benchmark table:
%   | example | nx | nu | ny | code | t | max Re eig(A+BKC) | outer | Newton | seconds |
% The largest real part is computed here by eig from the returned K, independently
% of the solver. `config` names the formulation and the options (see run.sh):
%   'plain'        the problem as stated (K free, pmax 1e4), ioptions(2) = 100,
%                  everything else the plug-in's defaults;
%   'recommended'  the settings that README.md recommends for BMI problems.
warning('off', 'all');                 % COMPleib.m uses the obsolete strmatch
addpath(compleib_dir);
[A, B1, B, C1, C, D11, D12, D21, nx, nw, nu, nz, ny] = COMPleib(name); %#ok<ASGLU>
switch config
  case 'plain'
    form = struct('pmax', 1e4, 'kmax', 0);
    ioptions = [1 100 100 0];
    foptions = [];
  case 'recommended'
    [form, ioptions, foptions] = sof_settings();
  otherwise
    error('sof_run: unknown configuration %s', config);
end
[blocks, x0, c, Alin, blin, L] = sof_problem(A, B, C, form);
t0 = tic;
[x, info, f, u, iresults] = morvik([], c, Alin, blin, x0, blocks, ioptions, foptions, 0); %#ok<ASGLU>
secs = toc(t0);
K = reshape(x(1:L.nK), nu, ny);
re = max(real(eig(A + B * K * C)));
printf('| %s | %d | %d | %d | %d | %.4g | %.4g | %d | %d | %.2f |\n', name, nx, nu, ny, ...
       info, x(end), re, iresults(1), iresults(2), secs);
end
