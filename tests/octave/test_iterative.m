function test_iterative()
  % The plug-ins with the truncated Newton inner method (ioptions(9) = 1, 2, 3 with
  % the L-BFGS preconditioner, ioptions(10) = 2): the known answers, the inner method
  % named in the output, and the same results as the C interface given the options.
  tol_x = 1e-5;
  got = cell(1, 6);

  % selkan: minimize x1 + x2  s.t.  [x1 1; 1 x2] >= 0,  x1 >= 2,  x1 - x2 <= 3.
  % Solution (2, 0.5), f = 2.5.
  [c, A, b, x0, blk] = small_sdp();
  for solver = 1:3
    io = [1 50 100 0 0 0 0 0 solver 2];
    [got{:}] = selkan(c, A, b, x0, blk, io, [], 0);
    assert(got{2}, 0);
    assert(got{1}, [2; 0.5], tol_x);
    assert(got{3}, 2.5, tol_x);
    io(4) = 3;
    text = evalc('[x, info] = selkan(c, A, b, x0, blk, io, [], 1);');
    assert(info, 0);
    assert(~isempty(strfind(text, sprintf('\n-->unconstr_min() started with PCGM (LBFGS) ...\n'))));
    assert(~isempty(strfind(text, 'CG steps')));
  end
  % The structure form against the C interface.
  p = struct('vars', 2, 'constr', 2, 'mconstr', 1, 'msizes', 2, 'ai_dim', 3, ...
             'ai_idx', [0; 1; 2], 'ai_nzs', [1; 1; 1], 'ai_val', [-1; -1; -1], ...
             'ai_col', [1; 0; 1], 'ai_row', [0; 0; 1], 'fobj', c, 'bi_dim', [1; 2], ...
             'bi_idx', [0; 0; 1], 'bi_val', [-1; 1; -1], 'ci', b, 'x0', x0, ...
             'ioptions', [1 50 100 0 0 0 0 0 3 2]);
  ref = c_interface_solve('sdp', p);
  [got{:}] = selkan(p, 0);
  check_same_results('selkan, truncated Newton, structure form', got, ref, 1e-7);

  % morvik: minimize x1 + x2  s.t.  1 - x1*x2 <= 0,  x1, x2 >= 0. Solution (1, 1).
  blk = struct('Q', {{1}}, 'Qidx', 0, 'K', {{-1}}, 'Kidx', [1 2]);
  io = [1 50 100 0 0 0 0 0 1 2];
  [got{:}] = morvik([], [1; 1], -eye(2), [0; 0], [2; 2], blk, io, [], 0);
  assert(got{2}, 0);
  assert(got{1}, [1; 1], 1e-4);
  assert(got{3}, 2, 1e-6);
end
