function test_probe_conversion()
  % Host conversion through the real gateways, linked against a stand-in solver
  % (selkan_probe, morvik_probe) that publishes the arrays it received in the
  % global variable gateway_probe and returns recognizable results.
  check_matrix_copy();
  check_zero_elements();
  check_linear_constraints();
  check_options();
  check_output_switch();
  check_outputs();
  check_structure_form();
  check_bmi_objective();
  check_bmi_terms();
  check_bmi_structure_form();
  printf('test_probe_conversion: all checks passed\n');
end

function g = probe()
  global gateway_probe
  g = gateway_probe;
end

function g = run_selkan(blk, varargin)
  % Separate form around a block structure; varargin overrides c, A, b, io, fo, out.
  o = struct('c', [1; 2; 3], 'A', [], 'b', [], 'io', [], 'fo', [], 'out', 0);
  for k = 1:2:numel(varargin)
    o.(varargin{k}) = varargin{k + 1};
  end
  selkan_probe(o.c, o.A, o.b, zeros(numel(o.c), 1), blk, o.io, o.fo, o.out);
  g = probe();
end

function check_matrix_copy()
  % Dense 3x3 with nonzeros at (0,0), (1,0), (0,2), (2,2): the entry below the
  % diagonal is ignored; the copy runs column by column, rows increasing.
  D = zeros(3);
  D(1, 1) = 1; D(2, 1) = 5; D(1, 3) = 2; D(3, 3) = 3;
  % Sparse: column 1 holds rows 0, 1, 2; only rows 0 and 1 are taken.
  S = sparse([1 2 3 1], [2 2 2 1], [4 5 6 7], 3, 3);
  blk = struct('Q', {{D, [], S}}, 'Qidx', [0; 2; 1]);
  g = run_selkan(blk);
  assert(g.mconstr, 1);
  assert(g.msizes, 3);
  assert(g.ai_dim, 2);           % the empty matrix takes no place
  assert(g.ai_idx, [0; 1]);      % the empty matrix's index 2 is not read
  assert(g.ai_nzs, [3; 3]);
  assert(g.ai_col, [0; 2; 2; 0; 1; 1]);
  assert(g.ai_row, [0; 0; 2; 0; 0; 1]);
  assert(g.ai_val, [1; 2; 3; 7; 4; 5]);

  % A non-square matrix with no entry in its upper part is skipped, not checked.
  blk = struct('Q', {{tril(ones(3, 2), -1), -eye(2)}}, 'Qidx', [1; 0]);
  g = run_selkan(blk);
  assert(g.ai_dim, 1);
  assert(g.ai_idx, 0);
  assert(g.msizes, 2);
end

function check_zero_elements()
  % Elements whose matrices are all zero (or which have neither field) take no
  % block position, so mconstr is smaller than the element count.
  blk = struct('Q', {{zeros(2), sparse(2, 2)}, {}, {-eye(2)}}, 'Qidx', {[0; 1], [], 0});
  g = run_selkan(blk);
  assert(g.mconstr, 1);
  assert(g.msizes, 2);
  assert(g.ai_dim, 1);
  assert(g.ai_nzs, 2);
  % No elements at all.
  g = run_selkan([]);
  assert(g.mconstr, 0);
  assert(isempty(g.msizes) && isempty(g.ai_dim) && isempty(g.ai_val));
  assert(numel(g.x), 3);
end

function check_linear_constraints()
  % Dense 2x3 with nonzeros (0,2) and (1,0).
  A = [0 0 4; 5 0 0];
  g = run_selkan([], 'A', A, 'b', [1; 2]);
  assert(g.constr, 2);
  assert(g.bi_dim, [1; 1]);
  assert(g.bi_idx, [2; 0]);
  assert(g.bi_val, [4; 5]);
  assert(g.ci, [1; 2]);
  % Sparse: column 0 holds rows 1 and 0, column 2 row 1; row 1 lists columns 0, 2.
  A = sparse([2 1 2], [1 1 3], [7 8 9], 2, 3);
  g = run_selkan([], 'A', A, 'b', [3 4]);
  assert(g.bi_dim, [1; 2]);
  assert(g.bi_idx, [0; 0; 2]);
  assert(g.bi_val, [8; 7; 9]);
  % A row of zeros is a constant constraint with no stored coefficient.
  g = run_selkan([], 'A', [0 0 0; 1 0 1], 'b', [1; 1]);
  assert(g.bi_dim, [0; 2]);
  assert(g.bi_idx, [0; 2]);
  % No rows, or no columns: no linear constraints.
  g = run_selkan([], 'A', zeros(0, 3), 'b', []);
  assert(g.constr, 0);
  assert(isempty(g.bi_dim));
  g = run_selkan([], 'A', zeros(2, 0), 'b', [1; 1]);
  assert(g.constr, 0);
end

function check_options()
  idef = [1 50 100 0 0 0 0 0 0 0 0 0 0 0 0]';
  fdef = [1.0 0.7 0.1 1e-7 1e-6 1e-14 0.01 1.1 0.0 1.0 1e-7 0.05]';
  g = run_selkan([]);
  assert(g.ioptions, idef);
  assert(g.foptions, fdef);
  % Longer than 15 / 12: only the leading entries are used; values truncated.
  g = run_selkan([], 'io', 2.7 * ones(1, 20), 'fo', (1:20) / 4);
  assert(g.ioptions, 2 * ones(15, 1));
  assert(g.foptions, ((1:12) / 4)');
  % Shorter than 4: defaults from entry 4 on; -1.5 truncates to -1.
  g = run_selkan([], 'io', [0 -1.5 7], 'fo', [3 4]);
  assert(g.ioptions, [0; -1; 7; idef(4:end)]);
  assert(g.foptions, [3; 4; fdef(3:end)]);
  % morvik takes 12 entries.
  morvik_probe([], [1; 1], [], [], [0; 0], [], 9 * ones(20, 1), [], 0);
  g = probe();
  assert(g.ioptions, 9 * ones(12, 1));
end

function check_output_switch()
  cases = {2.7, 2; sparse(1), 0; [], 0; 'x', 0; [-3.9 5], -3; 1e20, 2147483647; NaN, 0; int32(1), 0};
  for k = 1:rows(cases)
    g = run_selkan([], 'out', cases{k, 1});
    assert(g.output_switch, cases{k, 2});
  end
  % The core's text reaches the command window only with a switch of 1 or more.
  text = evalc('run_selkan([], ''out'', 1);');
  assert(~isempty(strfind(text, 'gateway probe text')));
  text = evalc('run_selkan([], ''out'', 0);');
  assert(isempty(text));
  text = evalc('run_selkan([], ''out'', 0.99);');
  assert(isempty(text));
end

function check_outputs()
  blk = struct('Q', {{-eye(2), eye(2)}, {-eye(3)}}, 'Qidx', {[0; 1], 0});
  x0 = [1; 2; 3];
  % One output: only the point; the solver gets no u, iresults, fresults.
  x = selkan_probe([1; 1; 1], [1 0 0], 5, x0, blk, [], [], 0);
  g = probe();
  assert(x, x0 + 1);
  assert(g.x, x0);
  assert([g.u_null g.iresults_null g.fresults_null], [1 1 1]);
  assert(g.uinit_null, 1);
  assert(g.blas_bound, 1);
  % All six: u has constr + 3 + 6 entries.
  [x, info, f, u, ir, fr] = selkan_probe([1; 1; 1], [1 0 0], 5, x0, blk, [], [], 0);
  g = probe();
  assert([g.u_null g.iresults_null g.fresults_null], [0 0 0]);
  assert(x, x0 + 1);
  assert(info, 3);
  assert(f, 42.5);
  assert(u, (1:10)');
  assert(ir, (11:14)');
  assert(fr, (0.5:1:4.5)');
  % Four: u but no iresults or fresults.
  [x, info, f, u] = selkan_probe([1; 1; 1], [1 0 0], 5, x0, blk, [], [], 0);
  g = probe();
  assert([g.u_null g.iresults_null g.fresults_null], [0 1 1]);
  assert(size(u), [10 1]);
end

function p = sdp_struct()
  p.vars = 3;
  p.constr = 2;
  p.mconstr = 2;
  p.msizes = [2; 1];
  p.ai_dim = [2; 1];
  p.ai_idx = [0; 3; 1];
  p.ai_nzs = [2; 1; 1];
  p.ai_val = [-1; -1; 2; 7];
  p.ai_col = [0; 1; 1; 0];
  p.ai_row = [0; 1; 0; 0];
  p.fobj = [1; 0; -1];
  p.bi_dim = [1; 2];
  p.bi_idx = [2; 0; 1];
  p.bi_val = [1; -1; 3];
  p.ci = [4; 5];
  p.x0 = [0.5; 0.25; 0.125];
end

function check_structure_form()
  p = sdp_struct();
  [x, info, f, u, ir, fr] = selkan_probe(p, 0);
  g = probe();
  for name = {'vars', 'constr', 'mconstr', 'msizes', 'ai_dim', 'ai_idx', 'ai_nzs', 'ai_val', ...
              'ai_col', 'ai_row', 'fobj', 'bi_dim', 'bi_idx', 'bi_val', 'ci'}
    assert(g.(name{1}), p.(name{1})(:));
  end
  assert(g.x, p.x0);
  assert(x, p.x0 + 1);
  assert([info f], [3 42.5]);
  assert(numel(u), 2 + 3 + 1);
  assert(g.ioptions, [1 50 100 zeros(1, 12)]');   % no ioptions field: defaults
  % Option fields: leading entries replace the defaults, row or column.
  p.ioptions = [1 20 30 2.9];
  p.foptions = [0.5; 0.6];
  p.msizes = p.msizes';                           % any orientation
  selkan_probe(p, 1.5);
  g = probe();
  assert(g.ioptions(1:5), [1; 20; 30; 2; 0]);
  assert(g.foptions(1:3), [0.5; 0.6; 0.1]);
  assert(g.msizes, [2; 1]);
  assert(g.output_switch, 1);
  % Sizes of zero leave whole groups unread (and absent fields are fine then).
  q = struct('vars', 1, 'constr', 0, 'mconstr', 0, 'fobj', 1, 'x0', 0);
  selkan_probe(q, 0);
  g = probe();
  assert([g.constr g.mconstr], [0 0]);
  assert(isempty(g.bi_dim) && isempty(g.ai_dim));
  % ai_dim summing to 0: no ai_idx, ai_nzs needed.
  q.mconstr = 1; q.msizes = 2; q.ai_dim = 0;
  selkan_probe(q, 0);
  g = probe();
  assert(g.mconstr, 1);
  assert(isempty(g.ai_idx));
end

function check_bmi_objective()
  % F with entries below the diagonal: only the upper triangle, no scaling.
  F = [2 1 0; 9 3 0; 0 0 0];
  morvik_probe(F, [1; 2; 3], [], [], zeros(3, 1), [], [], [], 0);
  g = probe();
  assert(g.vars, 3);
  assert(g.q_nzs, 3);
  assert([g.q_col g.q_row g.q_val], [0 0 2; 1 0 1; 1 1 3]);
  assert(g.fobj, [1; 2; 3]);
  % c empty and F of order 4: a zero linear part of length 4.
  morvik_probe(sparse(eye(4)), [], [], [], zeros(4, 1), [], [], [], 0);
  g = probe();
  assert(g.vars, 4);
  assert(g.fobj, zeros(4, 1));
  assert(g.q_nzs, 4);
  % F empty and c of length 3: linear objective.
  morvik_probe([], [1; 1; 1], [], [], zeros(3, 1), [], [], [], 0);
  g = probe();
  assert([g.vars g.q_nzs], [3 0]);
  assert(isempty(g.q_col));
  % An all-zero F: no quadratic term.
  morvik_probe(zeros(2), [1; 1], [], [], zeros(2, 1), [], [], [], 0);
  assert(probe().q_nzs, 0);
end

function check_bmi_terms()
  % Element 1: Q and K; element 2: only K (its order is that of K); element 3: empty.
  K1 = [0 1; 1 0];
  K2 = sparse([1 2], [1 2], [3 4]);
  blk = struct('Q', {{-eye(2)}, {}, {}}, 'Qidx', {0, [], []}, ...
               'K', {{K1, zeros(2), K2}, {eye(3)}, {}}, 'Kidx', {[1 2; 1 2; 2 2], [2 2], zeros(0, 2)});
  morvik_probe([], [1; 1], [], [], [0; 0], blk, [], [], 0);
  g = probe();
  assert(g.mconstr, 2);
  assert(g.msizes, [2; 3]);
  assert(g.ai_dim, [1; 0]);
  assert(g.ki_dim, [2; 1]);
  assert(g.ki_idx, [1; 2; 2]);
  assert(g.kj_idx, [2; 2; 2]);
  assert(g.ki_nzs, [1; 2; 3]);
  assert(g.ki_col, [1; 0; 1; 0; 1; 2]);
  assert(g.ki_row, [0; 0; 1; 0; 1; 2]);
  assert(g.ki_val, [1; 3; 4; 1; 1; 1]);
  % selkan ignores K and Kidx.
  selkan_probe([1; 1], [], [], [0; 0], blk, [], [], 0);
  g = probe();
  assert(g.mconstr, 1);
end

function check_bmi_structure_form()
  p = sdp_struct();
  p.ki_dim = [1; 0];
  p.ki_idx = 1;
  p.kj_idx = 3;
  p.ki_nzs = 2;
  p.ki_val = [1; 2];
  p.ki_col = [0; 1];
  p.ki_row = [0; 1];
  % Without q_nzs there is no quadratic term.
  morvik_probe(p, 0);
  g = probe();
  assert(g.q_nzs, 0);
  for name = {'ki_dim', 'ki_idx', 'kj_idx', 'ki_nzs', 'ki_val', 'ki_col', 'ki_row', 'ai_val', 'bi_idx'}
    assert(g.(name{1}), p.(name{1})(:));
  end
  p.q_nzs = 2;
  p.q_col = [1; 2];
  p.q_row = [0; 2];
  p.q_val = [0.5; 3];
  p.ioptions = 1:14;
  morvik_probe(p, 0);
  g = probe();
  assert([g.q_col g.q_row g.q_val], [1 0 0.5; 2 2 3]);
  assert(g.ioptions, (1:12)');
  % ki_dim summing to 0 needs no further ki_ fields.
  p = rmfield(p, {'ki_idx', 'kj_idx', 'ki_nzs', 'ki_val', 'ki_col', 'ki_row'});
  p.ki_dim = [0; 0];
  morvik_probe(p, 0);
  assert(isempty(probe().ki_idx));
end
