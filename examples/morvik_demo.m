% morvik demo: static output feedback with the smallest gain, a small BMI problem.
%
% Run after the build:   octave-cli examples/morvik_demo.m
% (the plug-ins are looked up in build/mex; set SELKAN_MEX_DIR for another folder),
% or, with the Octave package installed, after pkg load selkan.
%
% The system dx/dt = A x + B u, y = C x is unstable. Find the scalar output
% feedback u = K y of least K^2 for which a Lyapunov matrix P proves stability:
%     minimize K^2  subject to  (A + B K C)' P + P (A + B K C) + I <= 0,
%                               I <= P <= 10 I.
% The products K * p_ij make the first constraint bilinear. The variables are
% x = (K, p11, p12, p22) with P = [p11 p12; p12 p22].

mex_dir = getenv('SELKAN_MEX_DIR');
if isempty(mex_dir) && ~exist('morvik', 'file')   % not loaded as a package
  mex_dir = fullfile(fileparts(mfilename('fullpath')), '..', 'build', 'mex');
end
if ~isempty(mex_dir)
  addpath(mex_dir);
end

A = [0 1; 1 0];                            % eigenvalues -1 and +1
B = [0; 1];
C = [1 1];
S = {[1 0; 0 0], [0 1; 1 0], [0 0; 0 1]};  % P = p11*S{1} + p12*S{2} + p22*S{3}

lyap = cell(1, 3);                         % terms linear in P: A'S + SA
bil = cell(1, 3);                          % terms multiplied by K: C'B'S + SBC
for i = 1:3
  lyap{i} = A' * S{i} + S{i} * A;
  bil{i} = C' * B' * S{i} + S{i} * B * C;
end
minusS = cellfun(@(M) -M, S, 'UniformOutput', false);
% Three matrix constraints, each "... <= 0". Q/Qidx: constant term (index 0) and
% the matrices of x_2..x_4; K/Kidx: bil{i} multiplies x_1 * x_(1+i) = K * p_i.
blocks = struct( ...
  'Q',    {[{eye(2)}, lyap], [{-10 * eye(2)}, S], [{eye(2)}, minusS]}, ...
  'Qidx', {[0; 2; 3; 4], [0; 2; 3; 4], [0; 2; 3; 4]}, ...
  'K',    {bil, {}, {}}, ...
  'Kidx', {[1 2; 1 3; 1 4], zeros(0, 2), zeros(0, 2)});
F = zeros(4);
F(1, 1) = 1;                               % objective x' F x = K^2 (no linear part)
x0 = [-3; 2; 0; 2];

% Separate-argument form of morvik: F, c, A, b (no linear constraints), x0,
% blocks, ioptions (output level 1), foptions (defaults), output switch.
[x, info, f] = morvik(F, [], [], [], x0, blocks, [1 50 100 1], [], 1);

K = x(1);
P = [x(2) x(3); x(3) x(4)];
poles = eig(A + B * K * C);
printf('\nresult code %d, K = %.6f, K^2 = %.6f\n', info, K, f);
printf('closed-loop poles: %s\n', mat2str(poles', 6));
printf('eigenvalues of P: %s\n', mat2str(eig(P)', 6));
if info ~= 0 || max(real(poles)) >= 0
  error('morvik_demo: no stabilizing gain found');
end
