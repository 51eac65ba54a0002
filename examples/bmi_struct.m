function p = bmi_struct(F, c, A, b, x0, blocks)
% BMI_STRUCT  The morvik problem structure of a problem given as separate arguments.
%
%   p = bmi_struct(F, c, A, b, x0, blocks)
%
% returns the problem of morvik(F, c, A, b, x0, blocks, ioptions, foptions, out)
% as the flat arrays of the structure form morvik(p, out), mapped as the plug-in
% maps its separate arguments: the objective c'x + x'Fx with the upper triangle
% of F; A*x <= b as the linear constraints (a row's nonzero coefficients); one
% matrix block per element of blocks that has a matrix with entries, with the
% upper triangles of its matrices Q{t} (index Qidx(t): 0 the constant term, j
% the matrix of x(j)) and K{t} (multiplied by x(Kidx(t,1))*x(Kidx(t,2))). Use
% it with write_bmi_file to put such a problem into a .dat-b file.

  if isempty(c)
    n = rows(F);
    c = zeros(n, 1);
  else
    n = numel(c);
  end
  p = struct('vars', n, 'constr', 0, 'mconstr', 0, 'fobj', full(double(c(:))));

  [qr, qc, qv] = find(triu(sparse(double(F))));
  p.q_nzs = numel(qv);
  p.q_row = qr(:) - 1;
  p.q_col = qc(:) - 1;
  p.q_val = qv(:);

  % Linear constraints, row by row.
  A = sparse(double(A));
  p.constr = rows(A);
  [ac, ~, av] = find(A.');            % row by row
  p.bi_dim = full(sum(A ~= 0, 2));
  p.bi_idx = ac(:) - 1;
  p.bi_val = av(:);
  p.ci = full(double(b(:)));

  msizes = []; ai_dim = []; ki_dim = [];
  ai_idx = []; ai_nzs = []; ai_row = []; ai_col = []; ai_val = [];
  ki_idx = []; kj_idx = []; ki_nzs = []; ki_row = []; ki_col = []; ki_val = [];
  for e = 1:numel(blocks)
    Q = field_or_empty(blocks(e), 'Q');
    Qidx = field_or_empty(blocks(e), 'Qidx');
    K = field_or_empty(blocks(e), 'K');
    Kidx = field_or_empty(blocks(e), 'Kidx');
    m = 0; na = 0; nk = 0;
    for t = 1:numel(Q)
      [r, cc, v] = find(triu(sparse(double(Q{t}))));
      if isempty(v)
        continue;
      end
      m = max(m, rows(Q{t}));
      na = na + 1;
      ai_idx(end + 1, 1) = fix(Qidx(t));   % indices truncated as the plug-in does
      ai_nzs(end + 1, 1) = numel(v);
      ai_row = [ai_row; r(:) - 1];
      ai_col = [ai_col; cc(:) - 1];
      ai_val = [ai_val; v(:)];
    end
    for t = 1:numel(K)
      [r, cc, v] = find(triu(sparse(double(K{t}))));
      if isempty(v)
        continue;
      end
      m = max(m, rows(K{t}));
      nk = nk + 1;
      ki_idx(end + 1, 1) = fix(Kidx(t, 1));
      kj_idx(end + 1, 1) = fix(Kidx(t, 2));
      ki_nzs(end + 1, 1) = numel(v);
      ki_row = [ki_row; r(:) - 1];
      ki_col = [ki_col; cc(:) - 1];
      ki_val = [ki_val; v(:)];
    end
    if na + nk == 0
      continue;
    end
    msizes(end + 1, 1) = m;
    ai_dim(end + 1, 1) = na;
    ki_dim(end + 1, 1) = nk;
  end
  p.mconstr = numel(msizes);
  p.msizes = msizes;
  p.ai_dim = ai_dim;
  p.ai_idx = ai_idx;
  p.ai_nzs = ai_nzs;
  p.ai_val = ai_val;
  p.ai_col = ai_col;
  p.ai_row = ai_row;
  p.ki_dim = ki_dim;
  p.ki_idx = ki_idx;
  p.kj_idx = kj_idx;
  p.ki_nzs = ki_nzs;
  p.ki_val = ki_val;
  p.ki_col = ki_col;
  p.ki_row = ki_row;
  p.x0 = full(double(x0(:)));
end

function v = field_or_empty(s, name)
  if isfield(s, name)
    v = s.(name);
  else
    v = [];
  end
end
