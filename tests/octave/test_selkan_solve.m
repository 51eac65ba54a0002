function test_selkan_solve()
  % selkan on small problems with known answers, in both argument forms, each
  % checked against the known solution and against the C interface.
  tol_c = 1e-7;   % plug-in against C interface (same core, same data)
  tol_x = 1e-5;   % against the analytic solution

  % 1. One 2x2 block and two linear constraints:
  %    minimize x1 + x2  s.t.  [x1 1; 1 x2] >= 0,  x1 >= 2,  x1 - x2 <= 3.
  %    Solution (2, 0.5), f = 2.5.
  [c, A, b, x0, blk] = small_sdp();
  p = struct('vars', 2, 'constr', 2, 'mconstr', 1, 'msizes', 2, 'ai_dim', 3, ...
             'ai_idx', [0; 1; 2], 'ai_nzs', [1; 1; 1], 'ai_val', [-1; -1; -1], ...
             'ai_col', [1; 0; 1], 'ai_row', [0; 0; 1], 'fobj', c, 'bi_dim', [1; 2], ...
             'bi_idx', [0; 0; 1], 'bi_val', [-1; 1; -1], 'ci', b, 'x0', x0);
  ref = c_interface_solve('sdp', p);
  got = cell(1, 6);
  [got{:}] = selkan(c, A, b, x0, blk, [], [], 0);
  check_same_results('block+linear, separate form', got, ref, tol_c);
  assert(got{2}, 0);
  assert(got{1}, [2; 0.5], tol_x);
  assert(got{3}, 2.5, tol_x);
  assert(numel(got{4}), 2 + 3);
  [got{:}] = selkan(p, 0);
  check_same_results('block+linear, structure form', got, ref, tol_c);
  % Sparse host data gives the same problem.
  blk_s = struct('Q', {cellfun(@sparse, blk.Q, 'UniformOutput', false)}, 'Qidx', [0; 1; 2]);
  [got{:}] = selkan(c, sparse(A), b, x0, blk_s, [], [], 0);
  check_same_results('block+linear, sparse host matrices', got, ref, tol_c);
  % Entries below the diagonal are ignored: full symmetric matrices and their
  % upper triangles describe the same problem.
  blk_t = struct('Q', {cellfun(@triu, blk.Q, 'UniformOutput', false)}, 'Qidx', [0; 1; 2]);
  [got{:}] = selkan(c, A, b, x0, blk_t, [], [], 0);
  check_same_results('block+linear, upper triangles', got, ref, tol_c);

  % 2. Largest t with t*I <= C (a 3x3 block, no linear constraints):
  %    minimize -t  s.t.  -C + t*I <= 0; t = lambda_min(C).
  C = [4 1 0; 1 3 1; 0 1 2];
  blk = struct('Q', {{-C, speye(3)}}, 'Qidx', [0; 1]);
  [x, info, f, u, ir, fr] = selkan(-1, [], [], 0, blk, [], [], 0);
  assert(info, 0);
  assert(x, min(eig(C)), tol_x);
  assert(f, -min(eig(C)), tol_x);
  assert(numel(u), 6);
  assert(numel(ir), 4);
  assert(numel(fr), 5);
  % The multiplier is the projector on the eigenvector of lambda_min: trace 1.
  U = zeros(3);
  U(triu(true(3))') = u;   % rows of the upper triangle, row by row
  U = U';
  assert(trace(U), 1, 1e-4);
  p = struct('vars', 1, 'constr', 0, 'mconstr', 1, 'msizes', 3, 'ai_dim', 2, ...
             'ai_idx', [0; 1], 'ai_nzs', [5; 3], ...
             'ai_val', [-4; -1; -3; -1; -2; 1; 1; 1], 'ai_col', [0; 1; 1; 2; 2; 0; 1; 2], ...
             'ai_row', [0; 0; 1; 1; 2; 0; 1; 2], 'fobj', -1, 'x0', 0);
  ref = c_interface_solve('sdp', p);
  got = cell(1, 6);
  [got{:}] = selkan(p, 0);
  check_same_results('lambda_min, structure form', got, ref, tol_c);
  [got{:}] = selkan(-1, [], [], 0, blk, [], [], 0);
  check_same_results('lambda_min, separate form', got, ref, tol_c);

  % 3. Options reach the solver: an outer iteration limit of 1 ends with code 4
  %    and results written, as the C interface does.
  p.ioptions = [1 1 100 0];
  ref = c_interface_solve('sdp', p);
  [got{:}] = selkan(p, 0);
  check_same_results('iteration limit', got, ref, tol_c);
  assert(got{2}, 4);
  % Invalid ioptions: code 5, the point stays the start point.
  [x, info] = selkan(-1, [], [], 0.25, blk, [1 50 100 0 0 0 0 0 0 0 0 0 0 0 -7], [], 0);
  assert(info, 5);
  assert(x, 0.25);

  % 4. Output: nothing at switch 0, the report at switch 1 with level 1.
  text = evalc('selkan(-1, [], [], 0, blk, [1 50 100 1], [], 0);');
  assert(isempty(text));
  text = evalc('selkan(-1, [], [], 0, blk, [1 50 100 1], [], 1);');
  assert(~isempty(strfind(text, 'SELKAN')));
  printf('test_selkan_solve: all checks passed\n');
end
