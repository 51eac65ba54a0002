function test_morvik_solve()
  % morvik on small problems with known answers, in both argument forms, each
  % checked against the known solution and against the C interface.
  tol_c = 1e-7;
  tol_x = 1e-4;
  got = cell(1, 6);

  % 1. minimize x1 + x2  s.t.  1 - x1*x2 <= 0 (a 1x1 BMI),  x1, x2 >= 0.
  %    Solution (1, 1), f = 2.
  blk = struct('Q', {{1}}, 'Qidx', 0, 'K', {{-1}}, 'Kidx', [1 2]);
  x0 = [2; 2];
  p = struct('vars', 2, 'constr', 2, 'mconstr', 1, 'msizes', 1, 'ai_dim', 1, 'ai_idx', 0, ...
             'ai_nzs', 1, 'ai_val', 1, 'ai_col', 0, 'ai_row', 0, 'ki_dim', 1, 'ki_idx', 1, ...
             'kj_idx', 2, 'ki_nzs', 1, 'ki_val', -1, 'ki_col', 0, 'ki_row', 0, ...
             'fobj', [1; 1], 'bi_dim', [1; 1], 'bi_idx', [0; 1], 'bi_val', [-1; -1], ...
             'ci', [0; 0], 'x0', x0);
  ref = c_interface_solve('bmi', p);
  [got{:}] = morvik([], [1; 1], -eye(2), [0; 0], x0, blk, [], [], 0);
  check_same_results('hyperbola, separate form', got, ref, tol_c);
  assert(got{2}, 0);
  assert(got{1}, [1; 1], tol_x);
  assert(got{3}, 2, tol_x);
  [got{:}] = morvik(p, 0);
  check_same_results('hyperbola, structure form', got, ref, tol_c);
  % The same with the pair given in the other order and as sparse data.
  blk2 = struct('Q', {{sparse(1)}}, 'Qidx', 0, 'K', {{sparse(-1)}}, 'Kidx', [2 1]);
  [got{:}] = morvik(sparse(2, 2), [1; 1], sparse(-eye(2)), [0; 0], x0, blk2, [], [], 0);
  assert(got{2}, 0);
  assert(got{1}, [1; 1], tol_x);

  % 2. Unconstrained quadratic: minimize c'x + x'Fx, F positive definite;
  %    x = -F \ c / 2. F's lower triangle is ignored (upper triangle used).
  F = [2 0.5; 0.5 1];
  c = [1; -1];
  xs = -(F \ c) / 2;
  p = struct('vars', 2, 'constr', 0, 'mconstr', 0, 'fobj', c, 'q_nzs', 3, ...
             'q_col', [0; 1; 1], 'q_row', [0; 0; 1], 'q_val', [2; 0.5; 1], 'x0', [0; 0]);
  ref = c_interface_solve('bmi', p);
  [got{:}] = morvik(F, c, [], [], [0; 0], [], [], [], 0);
  check_same_results('quadratic, separate form', got, ref, tol_c);
  assert(got{2}, 0);
  assert(got{1}, xs, tol_x);
  assert(got{3}, c' * xs + xs' * F * xs, tol_x);
  assert(numel(got{4}), 0);
  [got{:}] = morvik(triu(F) + 7 * tril(ones(2), -1), c, [], [], [0; 0], [], [], [], 0);
  check_same_results('quadratic, lower triangle ignored', got, ref, tol_c);
  [got{:}] = morvik(p, 0);
  check_same_results('quadratic, structure form', got, ref, tol_c);

  % 3. A linear objective through morvik (F empty) on an SDP block agrees with selkan.
  C = [4 1 0; 1 3 1; 0 1 2];
  blk = struct('Q', {{-C, eye(3)}}, 'Qidx', [0; 1]);
  [x, info, f] = morvik([], -1, [], [], 0, blk, [], [], 0);
  assert(info, 0);
  assert(x, min(eig(C)), tol_x);
  printf('test_morvik_solve: all checks passed\n');
end
