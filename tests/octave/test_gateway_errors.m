function test_gateway_errors(plugin)
  % Every check of a gateway, triggered once: each row of the table is a call
  % that must end with the host error whose text ends with the expected message.
  % plugin: 'selkan', 'morvik', or their probe builds 'selkan_probe', 'morvik_probe'.
  fn = str2func(plugin);
  bmi = strncmp(plugin, 'morvik', 6);
  if bmi
    P = 'MORVIK mex: Error: ';
    Pbare = 'MORVIK mex: Error ';
    cases = [common_cases(@(a) morvik_args(a), P, Pbare, 9); bmi_cases(P)];
  else
    P = 'SELKAN mex: Error: ';
    Pbare = 'SELKAN mex: Error ';
    cases = [common_cases(@(a) selkan_args(a), P, Pbare, 8); sdp_cases(P)];
  end
  failures = {};
  for k = 1:rows(cases)
    [label, args, expected] = cases{k, :};
    raised = false;
    msg = '';
    try
      fn(args{:});
    catch err
      raised = true;
      msg = err.message;
    end
    if ~raised
      failures{end + 1} = sprintf('%s: no error, expected "%s"', label, expected);
    elseif ~endsWith(msg, expected)
      failures{end + 1} = sprintf('%s: got "%s", expected "%s"', label, msg, expected);
    end
  end
  if ~isempty(failures)
    printf('%s\n', failures{:});
    error('%d of %d error cases failed', numel(failures), rows(cases));
  end
  printf('%s: %d error cases passed\n', plugin, rows(cases));
end

% A valid problem in named parts, from which each case changes one thing.
function a = base_problem()
  a.F = [];
  a.c = [1; 1];
  a.A = [-1 0];
  a.b = 0;
  a.x0 = [0; 0];
  a.blk = struct('Q', {{-eye(2), eye(2)}}, 'Qidx', [0; 1]);
  a.io = [];
  a.fo = [];
  a.out = 0;
end

function args = selkan_args(a)
  args = {a.c, a.A, a.b, a.x0, a.blk, a.io, a.fo, a.out};
end

function args = morvik_args(a)
  args = {a.F, a.c, a.A, a.b, a.x0, a.blk, a.io, a.fo, a.out};
end

function a = with(a, varargin)
  for k = 1:2:numel(varargin)
    a.(varargin{k}) = varargin{k + 1};
  end
end

% The problem structure of the same problem (structure form).
function p = base_struct(bmi)
  p.vars = 2;
  p.constr = 1;
  p.mconstr = 1;
  p.msizes = 2;
  p.ai_dim = 2;
  p.ai_idx = [0; 1];
  p.ai_nzs = [2; 2];
  p.ai_val = [-1; -1; 1; 1];
  p.ai_col = [0; 1; 0; 1];
  p.ai_row = [0; 1; 0; 1];
  if bmi
    p.ki_dim = 0;
  end
  p.fobj = [1; 1];
  p.bi_dim = 1;
  p.bi_idx = 0;
  p.bi_val = -1;
  p.ci = 0;
  p.x0 = [0; 0];
end

function p = without(p, name)
  p = rmfield(p, name);
end

function c = common_cases(args, P, Pbare, nargs)
  a = base_problem();
  bmi = nargs == 9;
  p = base_struct(bmi);
  blk2 = struct('Q', {{-eye(2), eye(2)}, {-eye(3)}}, 'Qidx', {[0; 1], [0; 1]});
  sq = struct('Q', {{ones(2, 3)}}, 'Qidx', 1);
  c = {
    'three arguments', {1, 2, 3}, sprintf('%sNeeds %d or 2 parameters', P, nargs)
    'no arguments', {}, sprintf('%sNeeds %d or 2 parameters', P, nargs)
    'numeric first of two', {1, 0}, sprintf('%sNeeds %d or 2 parameters', P, nargs)
    'A not double', args(with(a, 'A', int32(a.A))), [P 'Constraint matrix A is not of type double.']
    'A sparse logical', args(with(a, 'A', sparse(logical(a.A)))), [P 'Constraint matrix A is not of type double.']
    'A columns beyond 32 bits', args(with(a, 'A', zeros(0, 2^31 + 5), 'b', [])), [P 'Number of columns of A (2147483653) does not fit a 32-bit integer.']
    'b not double', args(with(a, 'b', single(a.b))), [P 'Right hand side vector b is not of type double.']
    'b sparse', args(with(a, 'b', sparse(1))), [P 'Right hand side vector b is sparse.']
    'b length', args(with(a, 'b', [0; 0])), [P 'Dimensions of constraint matrix and right hand side vector do not match.']
    'x0 not double', args(with(a, 'x0', single(a.x0))), [P 'Initial x vector is not of type double.']
    'x0 sparse', args(with(a, 'x0', sparse(a.x0))), [P 'Initial x vector x0 is sparse.']
    'x0 length', args(with(a, 'x0', [0; 0; 0])), [P 'Length of initial x vector is not the number of variables.']
    'ioptions not double', args(with(a, 'io', 'abc')), [P 'Option vector ioptions is not of type double.']
    'foptions not double', args(with(a, 'fo', {1})), [P 'Option vector foptions is not of type double.']
    'ioptions sparse', args(with(a, 'io', sparse([1 0 0]))), [Pbare 'Option vector ioptions is sparse.']
    'foptions sparse', args(with(a, 'fo', sparse([1 0 0]))), [Pbare 'Option vector foptions is sparse.']
    'ioptions huge', args(with(a, 'io', [1e10 50])), [P 'Value 1e+10 at position 1 of ioptions does not fit a 32-bit integer.']
    'ioptions NaN', args(with(a, 'io', [1 NaN])), [P 'Value NaN at position 2 of ioptions does not fit a 32-bit integer.']
    'constraints not a structure', args(with(a, 'blk', 5)), [P 'BMI constraint is not a structure.']
    'Q without Qidx', args(with(a, 'blk', struct('Q', {{eye(2)}}))), [P 'No index array Qidx found for BMI constraint 1.']
    'Qidx without Q', args(with(a, 'blk', struct('Qidx', 0))), [P 'No matrix cell-array Q found for BMI constraint 1.']
    'Qidx two columns', args(with(a, 'blk', struct('Q', {{eye(2)}}, 'Qidx', [0 1]))), [P 'Number of columns in the Qidx index array must be 1']
    'Qidx length', args(with(a, 'blk', struct('Q', {{eye(2)}}, 'Qidx', [0; 1]))), [P 'Lengths of index array Qidx and matrix cell-array Q in BMI constraint 1 do not match.']
    'Qidx empty, Q not', args(with(a, 'blk', struct('Q', {{eye(2)}}, 'Qidx', []))), [P 'Number of columns in the Qidx index array must be 1']
    'first matrix not square', args(with(a, 'blk', sq)), [P 'Matrix 1 in Q in BMI constraint 1 is not a square matrix.']
    'second matrix other order', args(with(a, 'blk', struct('Q', {{eye(2), eye(3)}}, 'Qidx', [0; 1]))), [P 'Matrix 2 in Q in BMI constraint 1 is not a square matrix or has not the same dimensions as the matrix before in Q.']
    'second matrix not square', args(with(a, 'blk', struct('Q', {{eye(2), ones(2, 3)}}, 'Qidx', [0; 1]))), [P 'Matrix 2 in Q in BMI constraint 1 is not a square matrix or has not the same dimensions as the matrix before in Q.']
    'error in element 2', args(with(a, 'blk', struct('Q', {{-eye(2)}, {ones(3, 2)}}, 'Qidx', {0, 0}))), [P 'Matrix 1 in Q in BMI constraint 2 is not a square matrix.']
    'matrix not double', args(with(a, 'blk', struct('Q', {{int32(eye(2))}}, 'Qidx', 0))), [P 'Matrix in count_matlab_triu_nnz was not of type double.']
    'matrix sparse logical', args(with(a, 'blk', struct('Q', {{sparse(logical(eye(2)))}}, 'Qidx', 0))), [P 'Matrix in count_matlab_triu_nnz was not of type double.']
    'Q not a cell array', args(with(a, 'blk', struct('Q', 5, 'Qidx', 0))), [P 'Field Q in BMI constraint 1 is not a cell array.']
    'Qidx not double', args(with(a, 'blk', struct('Q', {{eye(2)}}, 'Qidx', int32(0)))), [P 'Index array Qidx in BMI constraint 1 is not a dense array of type double.']
    'Qidx NaN', args(with(a, 'blk', struct('Q', {{eye(2)}}, 'Qidx', NaN))), [P 'Value NaN at position 1 of Qidx does not fit a 32-bit integer.']
    'Qidx repeated', args(with(a, 'blk', struct('Q', {{-eye(2), eye(2), 2 * eye(2)}}, 'Qidx', [0; 1; 1]))), [P 'Index 1 occurs twice in Qidx in BMI constraint 1.']
    'Qidx fraction', args(with(a, 'blk', struct('Q', {{-eye(2), eye(2)}}, 'Qidx', [0; 1.5]))), [P 'Value 1.5 at position 2 of Qidx is not an integer.']
    'Qidx complex', args(with(a, 'blk', struct('Q', {{-eye(2), eye(2)}}, 'Qidx', [0; 1 + 1i]))), [P 'Index array Qidx in BMI constraint 1 is complex; only real values are accepted.']
    'A complex', args(with(a, 'A', [-1 1i])), [P 'Constraint matrix A is complex; only real values are accepted.']
    'A Inf', args(with(a, 'A', [-Inf 0])), [P 'Constraint matrix A holds a non-finite value (-Inf) at position 1.']
    'A sparse NaN', args(with(a, 'A', sparse([NaN 1]))), [P 'Constraint matrix A holds a non-finite value (NaN) at its stored entry 1.']
    'b complex', args(with(a, 'b', 1i)), [P 'Right hand side vector b is complex; only real values are accepted.']
    'b NaN', args(with(a, 'b', NaN)), [P 'Right hand side vector b holds a non-finite value (NaN) at position 1.']
    'x0 complex', args(with(a, 'x0', [0; 2i])), [P 'Initial x vector x0 is complex; only real values are accepted.']
    'x0 Inf', args(with(a, 'x0', [0; Inf])), [P 'Initial x vector x0 holds a non-finite value (Inf) at position 2.']
    'c complex', args(with(a, 'c', [1; 1i])), [P 'Linear function coefficient vector c is complex; only real values are accepted.']
    'c NaN', args(with(a, 'c', [1; NaN])), [P 'Linear function coefficient vector c holds a non-finite value (NaN) at position 2.']
    'matrix complex', args(with(a, 'blk', struct('Q', {{-eye(2), 1i * eye(2)}}, 'Qidx', [0; 1]))), [P 'Matrix 2 in Q in BMI constraint 1 is complex; only real values are accepted.']
    'matrix NaN', args(with(a, 'blk', struct('Q', {{-eye(2), [1 NaN; NaN 1]}}, 'Qidx', [0; 1]))), [P 'Matrix 2 in Q in BMI constraint 1 holds a non-finite value (NaN) at position 2.']
    'p: ai_idx repeated', {with(p, 'ai_idx', [1; 1]), 0}, [P 'Index 1 occurs twice in ai_idx of block 1.']
    'p: vars missing', {without(p, 'vars'), 0}, [P 'Missing expected field vars.']
    'p: vars 1x2', {with(p, 'vars', [2 2]), 0}, [P 'Length of field vars should be 1, but was 2.']
    'p: constr not double', {with(p, 'constr', int32(1)), 0}, [P 'Field constr should be of type double.']
    'p: mconstr negative', {with(p, 'mconstr', -1), 0}, [P 'Field mconstr should hold a count, but is -1.']
    'p: vars huge', {with(p, 'vars', 3e9), 0}, [P 'Value 3e+09 of vars does not fit a 32-bit integer.']
    'p: msizes missing', {without(p, 'msizes'), 0}, [P 'Missing expected field msizes.']
    'p: ai_dim negative', {with(p, 'ai_dim', -1), 0}, [P 'Field ai_dim should hold counts, but entry 1 is -1.']
    'p: ai_idx length', {with(p, 'ai_idx', 0), 0}, [P 'Length of field ai_idx should be 2, but was 1.']
    'p: ai_nzs missing', {without(p, 'ai_nzs'), 0}, [P 'Missing expected field ai_nzs.']
    'p: ai_val length', {with(p, 'ai_val', [1; 2]), 0}, [P 'Length of field ai_val should be 4, but was 2.']
    'p: ai_row missing', {without(p, 'ai_row'), 0}, [P 'Missing expected field ai_row.']
    'p: bi_idx repeated', {with(p, 'bi_dim', 2, 'bi_idx', [1; 1], 'bi_val', [1; 1]), 0}, [P 'Index 1 occurs twice in bi_idx of constraint 1.']
    'p: fobj single', {with(p, 'fobj', single([1; 1])), 0}, [P 'Field fobj should be of type double.']
    'p: fobj sparse', {with(p, 'fobj', sparse([1; 1])), 0}, [P 'Field fobj should not be sparse.']
    'p: bi_dim missing', {without(p, 'bi_dim'), 0}, [P 'Missing expected field bi_dim.']
    'p: bi_val length', {with(p, 'bi_val', []), 0}, [P 'Length of field bi_val should be 1, but was 0.']
    'p: ci missing', {without(p, 'ci'), 0}, [P 'Missing expected field ci.']
    'p: ioptions not double', {with(p, 'ioptions', 'x'), 0}, [P 'Option vector ioptions is not of type double.']
    'p: foptions sparse', {with(p, 'foptions', sparse(1)), 0}, [Pbare 'Option vector foptions is sparse.']
    'p: x0 missing', {without(p, 'x0'), 0}, [P 'Missing expected field x0.']
    'p: x0 length', {with(p, 'x0', 1), 0}, [P 'Length of field x0 should be 2, but was 1.']
    'p: x0 complex', {with(p, 'x0', [1i; 0]), 0}, [P 'Field x0 is complex; only real values are accepted.']
    'p: fobj NaN', {with(p, 'fobj', [NaN; 1]), 0}, [P 'Field fobj holds a non-finite value (NaN) at position 1.']
    'p: ai_val Inf', {with(p, 'ai_val', [-1; -1; Inf; 1]), 0}, [P 'Field ai_val holds a non-finite value (Inf) at position 3.']
    'p: ai_idx fraction', {with(p, 'ai_idx', [0; 1.5]), 0}, [P 'Value 1.5 at position 2 of ai_idx is not an integer.']
    'p: vars fraction', {with(p, 'vars', 2.5), 0}, [P 'Value 2.5 of vars is not an integer.']
  };
end

function c = sdp_cases(P)
  a = base_problem();
  c = {
    'c not double', selkan_args(with(a, 'c', single(a.c))), [P 'Linear function coefficient vector c is not of type double.']
    'c sparse', selkan_args(with(a, 'c', sparse(a.c))), [P 'Linear function coefficient vector c is sparse.']
    'c empty', selkan_args(with(a, 'c', [])), [P 'Linear function coefficient vector c is empty.']
    'A columns', selkan_args(with(a, 'A', [1 0 0])), [P 'Dimensions of linear constraint matrix A do not match the dimensions c.']
    'nine arguments', {1, 2, 3, 4, 5, 6, 7, 8, 9}, [P 'Needs 8 or 2 parameters']
  };
end

function c = bmi_cases(P)
  a = base_problem();
  p = base_struct(true);
  qk = struct('Q', {{-eye(3)}}, 'Qidx', 0, 'K', {{eye(4)}}, 'Kidx', [1 2]);
  c = {
    'eight arguments', {1, 2, 3, 4, 5, 6, 7, 8}, [P 'Needs 9 or 2 parameters']
    'F not double', morvik_args(with(a, 'F', 'ab')), [P 'Quadratic function coefficient matrix F is not of type double.']
    'c not double', morvik_args(with(a, 'c', int8(a.c))), [P 'Linear function coefficient vector c is not of type double.']
    'c sparse', morvik_args(with(a, 'c', sparse(a.c))), [P 'Linear function coefficient vector c is sparse.']
    'F and c empty', morvik_args(with(a, 'c', [])), [P 'At least one of F and c must be non-empty.']
    'F not square', morvik_args(with(a, 'F', ones(2, 3))), [P 'The F matrix is not a square matrix.']
    'c and F sizes', morvik_args(with(a, 'F', eye(3))), [P 'Dimensions of c and F do not match.']
    'A columns', morvik_args(with(a, 'A', [1 0 0])), [P 'Dimensions of linear constraint matrix A do not match the dimensions of F and c.']
    'K and Q orders', morvik_args(with(a, 'blk', qk)), [P 'Dimensions of matrices in K and Q for constraint 1 do not match!']
    'Kidx one column', morvik_args(with(a, 'blk', struct('K', {{eye(2)}}, 'Kidx', 1))), [P 'Number of columns in the Kidx index array must be 2']
    'K without Kidx', morvik_args(with(a, 'blk', struct('K', {{eye(2)}}))), [P 'No index array Kidx found for BMI constraint 1.']
    'Kidx without K', morvik_args(with(a, 'blk', struct('Kidx', [1 2]))), [P 'No matrix cell-array K found for BMI constraint 1.']
    'Kidx length', morvik_args(with(a, 'blk', struct('K', {{eye(2)}}, 'Kidx', [1 2; 2 2]))), [P 'Lengths of index array Kidx and matrix cell-array K in BMI constraint 1 do not match.']
    'K matrices differ', morvik_args(with(a, 'blk', struct('K', {{eye(2), eye(3)}}, 'Kidx', [1 1; 1 2]))), [P 'Matrix 2 in K in BMI constraint 1 is not a square matrix or has not the same dimensions as the matrix before in K.']
    'Kidx pair repeated', morvik_args(with(a, 'blk', struct('K', {{eye(2), eye(2)}}, 'Kidx', [1 2; 2 1]))), [P 'Pair (1, 2) occurs twice in Kidx in BMI constraint 1.']
    'p: ki pair repeated', {with(p, 'ki_dim', 2, 'ki_idx', [2; 1], 'kj_idx', [1; 2]), 0}, [P 'Pair (1, 2) occurs twice in ki_idx/kj_idx of block 1.']
    'F complex', morvik_args(with(a, 'F', 1i * eye(2))), [P 'Quadratic function coefficient matrix F is complex; only real values are accepted.']
    'F NaN', morvik_args(with(a, 'F', [1 0; 0 NaN])), [P 'Quadratic function coefficient matrix F holds a non-finite value (NaN) at position 4.']
    'Kidx fraction', morvik_args(with(a, 'blk', struct('K', {{eye(2)}}, 'Kidx', [1 1.25]))), [P 'Value 1.25 at position 2 of Kidx is not an integer.']
    'Kidx second column NaN', morvik_args(with(a, 'blk', struct('K', {{eye(2)}}, 'Kidx', [1 NaN]))), [P 'Value NaN at position 2 of Kidx does not fit a 32-bit integer.']
    'p: ki_dim missing', {without(p, 'ki_dim'), 0}, [P 'Missing expected field ki_dim.']
    'p: ki_idx missing', {with(p, 'ki_dim', 1), 0}, [P 'Missing expected field ki_idx.']
    'p: q_col missing', {with(p, 'q_nzs', 1), 0}, [P 'Missing expected field q_col.']
    'p: q_nzs 1x2', {with(p, 'q_nzs', [1 1]), 0}, [P 'Length of field q_nzs should be 1, but was 2.']
  };
end
