function test_trust_region()
  % The plug-ins with ioptions(12) = 1: every inner minimization goes to the
  % trust-region variant (its step blocks print "delta", the Newton method's
  % "PMIN: "), the answers are the known ones and those of the line search, and
  % the plug-ins agree with the C interface given the same options.
  tol_c = 1e-7;
  tol_x = 1e-5;
  got = cell(1, 6);
  io_tr = [1 50 100 0 0 0 0 0 0 0 0 1];

  % 1. selkan: minimize x1 + x2  s.t.  [x1 1; 1 x2] >= 0,  x1 >= 2,  x1 - x2 <= 3.
  %    Solution (2, 0.5), f = 2.5.
  [c, A, b, x0, blk] = small_sdp();
  [got{:}] = selkan(c, A, b, x0, blk, io_tr, [], 0);
  assert(got{2}, 0);
  assert(got{1}, [2; 0.5], tol_x);
  assert(got{3}, 2.5, tol_x);
  ls = cell(1, 6);
  [ls{:}] = selkan(c, A, b, x0, blk, [], [], 0);
  assert(got{1}, ls{1}, tol_x);
  assert(got{3}, ls{3}, tol_x);
  % The structure form with its ioptions field, against the C interface.
  p = struct('vars', 2, 'constr', 2, 'mconstr', 1, 'msizes', 2, 'ai_dim', 3, ...
             'ai_idx', [0; 1; 2], 'ai_nzs', [1; 1; 1], 'ai_val', [-1; -1; -1], ...
             'ai_col', [1; 0; 1], 'ai_row', [0; 0; 1], 'fobj', c, 'bi_dim', [1; 2], ...
             'bi_idx', [0; 0; 1], 'bi_val', [-1; 1; -1], 'ci', b, 'x0', x0, 'ioptions', io_tr);
  ref = c_interface_solve('sdp', p);
  [got{:}] = selkan(p, 0);
  check_same_results('selkan, trust region, structure form', got, ref, tol_c);
  assert(got{2}, 0);
  % The output shows which inner method ran: one trust-region start block per outer
  % step, no Newton block.
  io3 = io_tr;
  io3(4) = 3;
  text = evalc('[x, info, f, u, ir] = selkan(c, A, b, x0, blk, io3, [], 1);');
  assert(info, 0);
  assert(numel(strfind(text, sprintf('\ndelta             : '))), ir(1));
  assert(isempty(strfind(text, sprintf('\nPMIN: '))));
  assert(~isempty(strfind(text, sprintf('\nRHO '))));
  io3(12) = 0;
  text = evalc('selkan(c, A, b, x0, blk, io3, [], 1);');
  assert(isempty(strfind(text, sprintf('\ndelta             : '))));

  % 2. morvik: minimize x1 + x2  s.t.  1 - x1*x2 <= 0,  x1, x2 >= 0. Solution (1, 1).
  blk = struct('Q', {{1}}, 'Qidx', 0, 'K', {{-1}}, 'Kidx', [1 2]);
  x0 = [2; 2];
  [got{:}] = morvik([], [1; 1], -eye(2), [0; 0], x0, blk, io_tr, [], 0);
  assert(got{2}, 0);
  assert(got{1}, [1; 1], 1e-4);
  assert(got{3}, 2, 1e-6);
  [ls{:}] = morvik([], [1; 1], -eye(2), [0; 0], x0, blk, [], [], 0);
  assert(got{1}, ls{1}, 1e-4);
  assert(got{3}, ls{3}, 1e-6);
  p = struct('vars', 2, 'constr', 2, 'mconstr', 1, 'msizes', 1, 'ai_dim', 1, 'ai_idx', 0, ...
             'ai_nzs', 1, 'ai_val', 1, 'ai_col', 0, 'ai_row', 0, 'ki_dim', 1, 'ki_idx', 1, ...
             'kj_idx', 2, 'ki_nzs', 1, 'ki_val', -1, 'ki_col', 0, 'ki_row', 0, ...
             'fobj', [1; 1], 'bi_dim', [1; 1], 'bi_idx', [0; 1], 'bi_val', [-1; -1], ...
             'ci', [0; 0], 'x0', x0, 'ioptions', io_tr);
  ref = c_interface_solve('bmi', p);
  [got{:}] = morvik(p, 0);
  check_same_results('morvik, trust region, structure form', got, ref, tol_c);
  io3 = io_tr;
  io3(4) = 3;
  text = evalc('[x, info, f, u, ir] = morvik([], [1; 1], -eye(2), [0; 0], x0, blk, io3, [], 1);');
  assert(info, 0);
  assert(numel(strfind(text, sprintf('\ndelta             : '))), ir(1));
  assert(isempty(strfind(text, sprintf('\nPMIN: '))));

  % 3. morvik, unconstrained quadratic: one inner minimization reaches -F \ c / 2.
  F = [2 0.5; 0.5 1];
  c = [1; -1];
  [x, info, f, u, ir] = morvik(F, c, [], [], [0; 0], [], io_tr, [], 0);
  assert(info, 0);
  assert(x, -(F \ c) / 2, 1e-8);
  assert(ir(1), 1);
  printf('test_trust_region: all checks passed\n');
end
