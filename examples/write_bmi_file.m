function write_bmi_file(filename, p, comment)
% WRITE_BMI_FILE  Write a morvik problem structure into a .dat-b file.
%
%   write_bmi_file(filename, p)
%   write_bmi_file(filename, p, comment)
%
% p is the problem structure of the morvik plug-in (the structure form of
% morvik(p, out)): vars, constr, mconstr, msizes, fobj, ci, bi_dim, bi_idx,
% bi_val, ai_dim, ai_idx, ai_nzs, ai_val, ai_col, ai_row, ki_dim, ki_idx, kj_idx,
% ki_nzs, ki_val, ki_col, ki_row, and the optional q_nzs, q_col, q_row, q_val and
% x0, with the plug-in's index bases (rows, columns and bi_idx 0-based, ki_idx
% and kj_idx 1-based). comment (a string or a cell array of strings) becomes the
% comment lines at the top of the file.
%
% The file holds the same problem for build/bin/morvik (README, "BMI problems
% from files"): the matrix blocks become the dense blocks 1 .. mconstr in order,
% the linear constraints one diagonal block after them, and the signs follow the
% SDPA convention of the format, F_0 = A_0, F_j = -A_j, F_ij = -K_ij (the
% solver's A(x) <= 0 is the file's F(x) >= 0), linear constraint i as
% F_0,ii = -ci(i) and F_j,ii = -a_ij. Q is written by its upper triangle, the
% nonzero entries of x0 as the start section. Values are written with 17
% significant digits, so that they read back exactly.

  if nargin < 2
    error('write_bmi_file: usage: write_bmi_file(filename, p [, comment])');
  end
  if nargin < 3
    comment = {};
  end
  if ischar(comment)
    comment = {comment};
  end
  req = {'vars', 'constr', 'mconstr', 'fobj'};
  for k = 1:numel(req)
    if ~isfield(p, req{k})
      error('write_bmi_file: the problem structure has no field %s', req{k});
    end
  end
  n = scalar_field(p, 'vars');
  constr = scalar_field(p, 'constr');
  mconstr = scalar_field(p, 'mconstr');
  if n < 1
    error('write_bmi_file: vars must be at least 1');
  end
  if constr == 0 && mconstr == 0
    error('write_bmi_file: the problem has no constraint block; the format needs at least one');
  end
  fobj = vector_field(p, 'fobj', n);

  % Linear constraints.
  ci = vector_field(p, 'ci', constr);
  bi_dim = vector_field(p, 'bi_dim', constr);
  nb = sum(bi_dim);
  bi_idx = vector_field(p, 'bi_idx', nb);
  bi_val = vector_field(p, 'bi_val', nb);
  check_range(bi_idx, 0, n - 1, 'bi_idx');

  % Matrix blocks and their linear and bilinear terms.
  msizes = vector_field(p, 'msizes', mconstr);
  ai_dim = vector_field(p, 'ai_dim', mconstr);
  na = sum(ai_dim);
  ai_idx = vector_field(p, 'ai_idx', na);
  ai_nzs = vector_field(p, 'ai_nzs', na);
  nae = sum(ai_nzs);
  ai_val = vector_field(p, 'ai_val', nae);
  ai_row = vector_field(p, 'ai_row', nae);
  ai_col = vector_field(p, 'ai_col', nae);
  check_range(ai_idx, 0, n, 'ai_idx');
  if isfield(p, 'ki_dim') || mconstr == 0
    ki_dim = vector_field(p, 'ki_dim', mconstr);
  else
    error('write_bmi_file: the problem structure has no field ki_dim');
  end
  nk = sum(ki_dim);
  ki_idx = vector_field(p, 'ki_idx', nk);
  kj_idx = vector_field(p, 'kj_idx', nk);
  ki_nzs = vector_field(p, 'ki_nzs', nk);
  nke = sum(ki_nzs);
  ki_val = vector_field(p, 'ki_val', nke);
  ki_row = vector_field(p, 'ki_row', nke);
  ki_col = vector_field(p, 'ki_col', nke);
  check_range(ki_idx, 1, n, 'ki_idx');
  check_range(kj_idx, 1, n, 'kj_idx');

  % Block, index and sign of every matrix entry (A, then K).
  a_blk = repelem_counts(repelem_counts((1:mconstr)', ai_dim), ai_nzs);
  a_mat = repelem_counts(ai_idx, ai_nzs);
  check_entries(a_blk, ai_row, ai_col, msizes, 'ai_row/ai_col');
  k_blk = repelem_counts(repelem_counts((1:mconstr)', ki_dim), ki_nzs);
  k_i = repelem_counts(min(ki_idx, kj_idx), ki_nzs);
  k_j = repelem_counts(max(ki_idx, kj_idx), ki_nzs);
  check_entries(k_blk, ki_row, ki_col, msizes, 'ki_row/ki_col');

  % Quadratic objective (either triangle), start point.
  q_row = []; q_col = []; q_val = [];
  if isfield(p, 'q_nzs') && scalar_field(p, 'q_nzs') > 0
    nq = scalar_field(p, 'q_nzs');
    q_row = vector_field(p, 'q_row', nq);
    q_col = vector_field(p, 'q_col', nq);
    q_val = vector_field(p, 'q_val', nq);
    check_range(q_row, 0, n - 1, 'q_row');
    check_range(q_col, 0, n - 1, 'q_col');
  end
  x0 = zeros(n, 1);
  if isfield(p, 'x0') && ~isempty(p.x0)
    x0 = vector_field(p, 'x0', n);
  end

  sizes = msizes(:)';
  if constr > 0
    sizes = [sizes, -constr];
  end
  lin_blk = mconstr + 1;

  [fid, msg] = fopen(filename, 'w');
  if fid < 0
    error('write_bmi_file: cannot create %s: %s', filename, msg);
  end
  cleanup = onCleanup(@() fclose_if_open(fid));
  for k = 1:numel(comment)
    fprintf(fid, '"%s\n', comment{k});
  end
  fprintf(fid, '%d\n%d\n', n, numel(sizes));
  fprintf(fid, '%s\n', strjoin(arrayfun(@(s) sprintf('%d', s), sizes, 'UniformOutput', false), ' '));
  fprintf(fid, '%s\n', strjoin(arrayfun(@(v) sprintf('%.17g', v), fobj(:)', 'UniformOutput', false), ' '));

  % Linear constraints: F_0,ii = -ci, F_j,ii = -a_ij.
  nzc = find(ci ~= 0);
  print_rows(fid, '0 %d %d %d %.17g\n', [repmat(lin_blk, 1, numel(nzc)); nzc'; nzc'; -ci(nzc)']);
  rows = repelem_counts((1:constr)', bi_dim);
  print_rows(fid, '%d %d %d %d %.17g\n', ...
             [bi_idx' + 1; repmat(lin_blk, 1, nb); rows'; rows'; -bi_val']);
  % Matrix terms: F_0 = A_0, F_j = -A_j.
  sgn = ones(size(a_mat));
  sgn(a_mat ~= 0) = -1;
  print_rows(fid, '%d %d %d %d %.17g\n', [a_mat'; a_blk'; ai_row' + 1; ai_col' + 1; (sgn .* ai_val)']);
  if nke > 0
    fprintf(fid, 'bilinear\n');
    print_rows(fid, '%d %d %d %d %d %.17g\n', [k_i'; k_j'; k_blk'; ki_row' + 1; ki_col' + 1; -ki_val']);
  end
  if ~isempty(q_val)
    fprintf(fid, 'quadratic\n');
    print_rows(fid, '%d %d %.17g\n', [min(q_row, q_col)' + 1; max(q_row, q_col)' + 1; q_val']);
  end
  nz = find(x0 ~= 0);
  if ~isempty(nz)
    fprintf(fid, 'start\n');
    print_rows(fid, '%d %.17g\n', [nz'; x0(nz)']);
  end
  if fclose(fid) ~= 0
    error('write_bmi_file: writing %s failed', filename);
  end
end

function v = scalar_field(p, name)
  v = double(p.(name));
  if ~isscalar(v) || v ~= round(v) || v < 0
    error('write_bmi_file: field %s must be a nonnegative integer', name);
  end
end

function v = vector_field(p, name, len)
  if len == 0
    v = zeros(0, 1);
    return;
  end
  if ~isfield(p, name)
    error('write_bmi_file: the problem structure has no field %s', name);
  end
  v = full(double(p.(name)(:)));
  if numel(v) ~= len
    error('write_bmi_file: field %s has %d entries, expected %d', name, numel(v), len);
  end
  if any(~isfinite(v))
    error('write_bmi_file: field %s has a value that is not finite', name);
  end
end

function check_range(v, lo, hi, name)
  if any(v ~= round(v)) || any(v < lo) || any(v > hi)
    error('write_bmi_file: field %s must hold integers in %d..%d', name, lo, hi);
  end
end

% Entries of the blocks: inside the block and on or above the diagonal, which is
% how bmi_solve takes a symmetric matrix.
function check_entries(blk, row, col, msizes, name)
  if isempty(blk)
    return;
  end
  m = msizes(blk);
  if any(row ~= round(row)) || any(col ~= round(col)) || any(row < 0) || any(col(:) >= m(:))
    error('write_bmi_file: %s out of range of their blocks', name);
  end
  if any(row > col)
    error('write_bmi_file: %s has entries below the diagonal; give the upper triangle', name);
  end
end

% v(k) repeated counts(k) times, as a column.
function out = repelem_counts(v, counts)
  v = v(:);
  counts = counts(:);
  if isempty(v)
    out = zeros(0, 1);
    return;
  end
  idx = zeros(sum(counts), 1);
  ends = cumsum(counts);
  starts = ends - counts + 1;
  for k = 1:numel(v)
    idx(starts(k):ends(k)) = k;
  end
  out = v(idx);
end

% One line per column of data; nothing for no columns (fprintf would print the
% format once).
function print_rows(fid, format, data)
  if ~isempty(data)
    fprintf(fid, format, data);
  end
end

function fclose_if_open(fid)
  if any(fopen('all') == fid)
    fclose(fid);
  end
end
