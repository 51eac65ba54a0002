function export_bmi_examples(out_dir, compleib_dir)
% EXPORT_BMI_EXAMPLES  Regenerate the BMI example files sof.dat-b and ac1.dat-b
% of examples/ with write_bmi_file.
%
%   octave-cli --eval "addpath('examples'); export_bmi_examples('examples', '../shared/compleib')"
%   export_bmi_examples(out_dir)                 sof.dat-b only
%
% sof.dat-b is the static output feedback problem of morvik_demo.m, with the
% demo's start point. ac1.dat-b is the static output feedback problem
% (bench/compleib/compleib_sof_problem.m) of the example AC1 of COMPleib 1.1
% (F. Leibfritz, 2003-2005), whose COMPleib.m is looked up in compleib_dir.

  here = fileparts(mfilename('fullpath'));
  addpath(fullfile(here, '..', 'bench', 'compleib'));
  if nargin < 1 || isempty(out_dir)
    out_dir = here;
  end

  % morvik_demo.m: minimize K^2 subject to (A + B K C)' P + P (A + B K C) + I <= 0,
  % I <= P <= 10 I, over x = (K, p11, p12, p22).
  A = [0 1; 1 0];
  B = [0; 1];
  C = [1 1];
  S = {[1 0; 0 0], [0 1; 1 0], [0 0; 0 1]};
  lyap = cell(1, 3);
  bil = cell(1, 3);
  for i = 1:3
    lyap{i} = A' * S{i} + S{i} * A;
    bil{i} = C' * B' * S{i} + S{i} * B * C;
  end
  minusS = cellfun(@(M) -M, S, 'UniformOutput', false);
  blocks = struct( ...
    'Q',    {[{eye(2)}, lyap], [{-10 * eye(2)}, S], [{eye(2)}, minusS]}, ...
    'Qidx', {[0; 2; 3; 4], [0; 2; 3; 4], [0; 2; 3; 4]}, ...
    'K',    {bil, {}, {}}, ...
    'Kidx', {[1 2; 1 3; 1 4], zeros(0, 2), zeros(0, 2)});
  F = zeros(4);
  F(1, 1) = 1;
  p = bmi_struct(F, [], [], [], [-3; 2; 0; 2], blocks);
  write_bmi_file(fullfile(out_dir, 'sof.dat-b'), p, { ...
    'Static output feedback of examples/morvik_demo.m: x'' = A x + B u, y = C x, u = K y,', ...
    'A = [0 1; 1 0], B = [0; 1], C = [1 1]. minimize K^2 subject to', ...
    '(A + B K C)'' P + P (A + B K C) + I <= 0 (block 1), P <= 10 I (block 2), P >= I (block 3),', ...
    'variables x = (K, p11, p12, p22), P = [p11 p12; p12 p22]; start (-3, 2, 0, 2).', ...
    'The closed loop A + B K C = [0 1; 1+K K] is stable exactly when K < -1.', ...
    'Written by examples/write_bmi_file.m (examples/export_bmi_examples.m).'});

  if nargin < 2
    printf('wrote %s\n', fullfile(out_dir, 'sof.dat-b'));
    return;
  end
  addpath(compleib_dir);
  [A, B1, B, C1, C] = COMPleib('AC1');
  [p, idx] = compleib_sof_problem(A, B, C);
  write_bmi_file(fullfile(out_dir, 'ac1.dat-b'), p, { ...
    'Example AC1 of COMPleib 1.1, the COnstrained Matrix-optimization Problem library of', ...
    'F. Leibfritz (2003-2005; data of Y. S. Hung and A. G. J. MacFarlane, 1982): static output', ...
    'feedback u = K y of dx/dt = A x + B u, y = C x with nx = 5, nu = 3, ny = 3:', ...
    'minimize t subject to (A+BKC)''P + P(A+BKC) - tI <= 0 (block 1), I - P <= 0 (block 2),', ...
    'P - 1e4 I <= 0 (block 3). Variables x = (K(:) column by column (1..9), the upper', ...
    'triangle of P column by column (10..24), t (25)); start K = 0, P = I, t = 1 + lambda_max(A''+A).', ...
    'A result with t < 0 proves A + B K C stable.', ...
    'Written by examples/write_bmi_file.m (examples/export_bmi_examples.m).'});
  printf('wrote %s and %s\n', fullfile(out_dir, 'sof.dat-b'), fullfile(out_dir, 'ac1.dat-b'));
end
