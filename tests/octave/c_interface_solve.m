function r = c_interface_solve(kind, p)
  % Solves the problem structure p (the flat arrays of the structure form) through
  % the C interface with the c_reference program; kind 'sdp' or 'bmi'.
  % r has the fields x, info, f, u, iresults, fresults, status.
  exe = getenv('SELKAN_C_REFERENCE');
  if isempty(exe)
    error('c_interface_solve: SELKAN_C_REFERENCE is not set');
  end
  if strcmp(kind, 'sdp')
    nio = 15;
    code = 1;
  else
    nio = 12;
    code = 2;
  end
  % The options exactly as the gateways complete them.
  io = [1 50 100 zeros(1, 12)];
  fo = [1.0 0.7 0.1 1e-7 1e-6 1e-14 0.01 1.1 0.0 1.0 1e-7 0.05];
  if isfield(p, 'ioptions')
    m = min(numel(p.ioptions), nio);
    io(1:m) = fix(p.ioptions(1:m));
  end
  if isfield(p, 'foptions')
    m = min(numel(p.foptions), 12);
    fo(1:m) = p.foptions(1:m);
  end
  in = [tempname() '.txt'];
  out = [tempname() '.txt'];
  fid = fopen(in, 'w');
  put(fid, 'kind', code);
  names = {'vars', 'constr', 'mconstr', 'msizes', 'fobj', 'ci', 'bi_dim', 'bi_idx', 'bi_val', ...
           'ai_dim', 'ai_idx', 'ai_nzs', 'ai_val', 'ai_col', 'ai_row', 'q_nzs', 'q_col', ...
           'q_row', 'q_val', 'ki_dim', 'ki_idx', 'kj_idx', 'ki_nzs', 'ki_val', 'ki_col', ...
           'ki_row', 'x0'};
  for k = 1:numel(names)
    if isfield(p, names{k})
      put(fid, names{k}, p.(names{k}));
    end
  end
  put(fid, 'ioptions', io(1:nio));
  put(fid, 'foptions', fo);
  fclose(fid);
  [rc, text] = system(sprintf('"%s" "%s" "%s"', exe, in, out));
  delete(in);
  if rc ~= 0
    error('c_interface_solve: c_reference failed (%d): %s', rc, text);
  end
  r = struct();
  fid = fopen(out, 'r');
  while true
    line = fgetl(fid);
    if ~ischar(line)
      break;
    end
    parts = strsplit(strtrim(line), ' ');
    if numel(parts) < 3
      values = zeros(0, 1);
    else
      values = str2double(parts(3:end));
    end
    r.(parts{1}) = values(:);
  end
  fclose(fid);
  delete(out);
end

function put(fid, name, v)
  fprintf(fid, '%s %d', name, numel(v));
  fprintf(fid, ' %.17g', v);
  fprintf(fid, '\n');
end
