function test_write_bmi_file(probe_dir, mex_dir, examples_dir)
  % The Octave side of the BMI file format: bmi_struct gives the arrays the
  % morvik gateway makes of the separate arguments (seen through the probe
  % plug-in); write_bmi_file writes files that the command line
  % ($MORVIK_CLI) solves exactly as the plug-in solves the structure; the
  % bundled example files are what the writer writes today; malformed
  % structures are refused.
  addpath(examples_dir);
  addpath(fullfile(examples_dir, '..', 'bench', 'compleib'));
  cli = getenv('MORVIK_CLI');
  assert(~isempty(cli), 'MORVIK_CLI is not set');
  problems = sample_problems();
  work_dir = tempname();
  mkdir(work_dir);
  cleanup = onCleanup(@() remove_dir(work_dir));

  addpath(probe_dir);
  for k = 1:numel(problems)
    check_struct_matches_gateway(problems{k});
  end
  rmpath(probe_dir);

  addpath(mex_dir);
  for k = 1:numel(problems)
    pr = problems{k};
    p = bmi_struct(pr.F, pr.c, pr.A, pr.b, pr.x0, pr.blocks);
    check_file_solve(pr.name, p, cli, work_dir);
  end
  [p, ~] = compleib_sof_problem(ac1_A(), ac1_B(), ac1_C());
  check_file_solve('AC1', p, cli, work_dir);

  check_examples(examples_dir, work_dir);
  check_refusals(work_dir);
  printf('test_write_bmi_file: all checks passed\n');
end

function remove_dir(d)
  confirm_recursive_rmdir(false, 'local');
  rmdir(d, 's');
end

function problems = sample_problems()
  % 1. minimize x1^2 + x2^2 + x1 s.t. x1 x2 >= 1 (a BMI with a linear part),
  %    x >= 0, x1 + 2 x2 <= 10, from (2, 2); the pair given in the other order
  %    and one matrix sparse.
  problems{1} = struct('name', 'hyperbola', 'F', eye(2), 'c', [1; 0], ...
                       'A', [-1 0; 0 -1; 1 2], 'b', [0; 0; 10], 'x0', [2; 2], ...
                       'blocks', struct('Q', {{1, sparse(0)}}, 'Qidx', [0; 1], ...
                                        'K', {{-1}}, 'Kidx', [2 1]));
  % 2. The static output feedback of morvik_demo.m.
  S = {[1 0; 0 0], [0 1; 1 0], [0 0; 0 1]};
  A = [0 1; 1 0]; B = [0; 1]; C = [1 1];
  lyap = cellfun(@(M) A' * M + M * A, S, 'UniformOutput', false);
  bil = cellfun(@(M) C' * B' * M + M * B * C, S, 'UniformOutput', false);
  minusS = cellfun(@(M) -M, S, 'UniformOutput', false);
  F = zeros(4); F(1, 1) = 1;
  problems{2} = struct('name', 'sof', 'F', F, 'c', [], 'A', [], 'b', [], ...
                       'x0', [-3; 2; 0; 2], 'blocks', struct( ...
    'Q', {[{eye(2)}, lyap], [{-10 * eye(2)}, S], [{eye(2)}, minusS]}, ...
    'Qidx', {[0; 2; 3; 4], [0; 2; 3; 4], [0; 2; 3; 4]}, ...
    'K', {bil, {}, {}}, 'Kidx', {[1 2; 1 3; 1 4], zeros(0, 2), zeros(0, 2)}));
  % 3. A square term x2^2 K and a quadratic objective with an off-diagonal entry:
  %    minimize (x1 - x2)^2 + x1 s.t. [x1 1; 1 x2^2] >= 0 written as
  %    -[x1 1; 1 x2^2] <= 0, x2 >= 0.5, x1 >= 0.
  problems{3} = struct('name', 'square term', 'F', [1 -1; -1 1], 'c', [1; 0], ...
                       'A', [0 -1; -1 0], 'b', [-0.5; 0], 'x0', [2; 1], ...
                       'blocks', struct('Q', {{[0 -1; -1 0], [-1 0; 0 0]}}, 'Qidx', [0; 1], ...
                                        'K', {{[0 0; 0 -1]}}, 'Kidx', [2 2]));
end

function g = probe()
  global gateway_probe
  g = gateway_probe;
end

function check_struct_matches_gateway(pr)
  morvik_probe(pr.F, pr.c, pr.A, pr.b, pr.x0, pr.blocks, [], [], 0);
  sep = probe();
  morvik_probe(bmi_struct(pr.F, pr.c, pr.A, pr.b, pr.x0, pr.blocks), 0);
  st = probe();
  for name = {'vars', 'constr', 'mconstr', 'msizes', 'x', 'fobj', 'ci', 'bi_dim', 'bi_idx', ...
              'bi_val', 'ai_dim', 'ai_idx', 'ai_nzs', 'ai_val', 'ai_col', 'ai_row', 'q_nzs', ...
              'q_col', 'q_row', 'q_val', 'ki_dim', 'ki_idx', 'kj_idx', 'ki_nzs', 'ki_val', ...
              'ki_col', 'ki_row'}
    assert(isequal(st.(name{1})(:), sep.(name{1})(:)), ...
           sprintf('%s: field %s differs between bmi_struct and the gateway', pr.name, name{1}));
  end
end

% The plug-in on the structure and the command line on the written file: the same
% result code and point.
function check_file_solve(name, p, cli, work_dir)
  file = fullfile(work_dir, 'problem.dat-b');
  json = fullfile(work_dir, 'result.json');
  write_bmi_file(file, p, sprintf('test problem %s', name));
  [x, info, f] = morvik(p, 0);
  [status, out] = system(sprintf('"%s" -q --json "%s" "%s"', cli, json, file));
  assert(any(status == [0 10:24]), sprintf('%s: exit status %d: %s', name, status, out));
  r = jsondecode(fileread(json));
  assert(r.result_code, info, sprintf('%s: result code', name));
  assert(r.x, x, 1e-8 * (1 + norm(x, inf)));
  assert(r.objective, f, 1e-8 * (1 + abs(f)));
  printf('%s: plug-in and command line agree (result %d, f = %.8g)\n', name, info, f);
end

% The bundled files are what the writer writes now (comment lines aside for AC1,
% whose export names the COMPleib folder).
function check_examples(examples_dir, work_dir)
  export_bmi_examples(work_dir);
  assert(strcmp(fileread(fullfile(work_dir, 'sof.dat-b')), ...
                fileread(fullfile(examples_dir, 'sof.dat-b'))), 'sof.dat-b is out of date');
  [p, ~] = compleib_sof_problem(ac1_A(), ac1_B(), ac1_C());
  write_bmi_file(fullfile(work_dir, 'ac1.dat-b'), p);
  assert(strcmp(body(fullfile(work_dir, 'ac1.dat-b')), body(fullfile(examples_dir, 'ac1.dat-b'))), ...
         'ac1.dat-b is out of date');
end

function t = body(file)
  lines = strsplit(fileread(file), "\n");
  t = strjoin(lines(~strncmp(lines, '"', 1)), "\n");
end

function check_refusals(work_dir)
  file = fullfile(work_dir, 'refused.dat-b');
  good = bmi_struct([], [1; 1], [], [], [0; 0], struct('Q', {{1}}, 'Qidx', 0, 'K', {{-1}}, 'Kidx', [1 2]));
  cases = {
    'no block',        setfield(setfield(good, 'mconstr', 0), 'msizes', []), 'no constraint block';
    'lower triangle',  setfield(setfield(setfield(good, 'msizes', 2), 'ai_row', 1), 'ai_col', 0), 'below the diagonal';
    'missing field',   rmfield(good, 'ai_dim'), 'no field ai_dim';
    'short field',     setfield(good, 'fobj', 1), 'field fobj has 1 entries, expected 2';
    'variable range',  setfield(good, 'kj_idx', 3), 'field kj_idx must hold integers in 1..2';
    'not finite',      setfield(good, 'ai_val', Inf), 'field ai_val has a value that is not finite';
  };
  for k = 1:rows(cases)
    try
      write_bmi_file(file, cases{k, 2});
      error('test_write_bmi_file: %s was not refused', cases{k, 1});
    catch err
      assert(~isempty(strfind(err.message, cases{k, 3})), ...
             sprintf('%s: unexpected message "%s"', cases{k, 1}, err.message));
    end
  end
end

% AC1 of COMPleib 1.1 (F. Leibfritz; data of Hung and MacFarlane, 1982).
function A = ac1_A()
  A = [0, 0, 1.132, 0, -1; 0, -0.0538, -0.1712, 0, 0.0705; 0, 0, 0, 1, 0;
       0, 0.0485, 0, -0.8556, -1.013; 0, -0.2909, 0, 1.0532, -0.6859];
end

function B = ac1_B()
  B = [0, 0, 0; -0.12, 1, 0; 0, 0, 0; 4.419, 0, -1.665; 1.575, 0, -0.0732];
end

function C = ac1_C()
  C = [1, 0, 0, 0, 0; 0, 1, 0, 0, 0; 0, 0, 1, 0, 0];
end
