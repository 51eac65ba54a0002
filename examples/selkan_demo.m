% selkan demo: the Lovasz theta number of the 5-cycle (the pentagon), sqrt(5).
%
% Run after the build:   octave-cli examples/selkan_demo.m
% (the plug-ins are looked up in build/mex; set SELKAN_MEX_DIR for another folder),
% or, with the Octave package installed, after pkg load selkan.
%
% theta(G) = min t  subject to  J - t*I + sum_{ij in E} y_ij*(e_i e_j' + e_j e_i') <= 0
% (negative semidefinite), J the all-ones matrix. The variables are x = (t, y).
% selkan takes each matrix constraint as a cell array of symmetric matrices Q with
% an index vector Qidx: 0 for the constant term, j for the matrix of variable x_j.

mex_dir = getenv('SELKAN_MEX_DIR');
if isempty(mex_dir) && ~exist('selkan', 'file')   % not loaded as a package
  mex_dir = fullfile(fileparts(mfilename('fullpath')), '..', 'build', 'mex');
end
if ~isempty(mex_dir)
  addpath(mex_dir);
end

n = 5;
edges = [(1:n)', mod(1:n, n)' + 1];        % 1-2, 2-3, 3-4, 4-5, 5-1
Q = {ones(n), -eye(n)};
for e = 1:rows(edges)
  Q{end + 1} = sparse(edges(e, [1 2]), edges(e, [2 1]), 1, n, n);
end
blocks = struct('Q', {Q}, 'Qidx', (0:n + 1)');
c = [1; zeros(n, 1)];                      % minimize t
x0 = [n + 1; zeros(n, 1)];                 % a strictly feasible start
ioptions = [1 50 100 1];                   % use these values; output level 1
foptions = [];                             % default real options

% Separate-argument form: c, A, b (no linear constraints here), x0, blocks,
% ioptions, foptions, output switch (1: print the solver's report).
[x, info, f, u, iresults, fresults] = selkan(c, [], [], x0, blocks, ioptions, foptions, 1);

printf('\nresult code %d, theta = %.8f (sqrt(5) = %.8f)\n', info, f, sqrt(5));
printf('outer iterations %d, Newton steps %d\n', iresults(1), iresults(2));
if info ~= 0 || abs(f - sqrt(5)) > 1e-6
  error('selkan_demo: unexpected result');
end
