function check_octave_package(tarball, root, source_dir)
  % Installs the Octave package from its tarball into a package prefix below root
  % (package lists included, so nothing of the user's is read or written), loads it
  % and uses it as a user would: help texts, the two demos, the project's plug-in
  % tests run against the installed plug-ins, then uninstalls it.
  % The C interface's results come from the program named by SELKAN_C_REFERENCE.
  pkg('prefix', fullfile(root, 'packages'), fullfile(root, 'arch-packages'));
  pkg('local_list', fullfile(root, 'local_packages'));
  pkg('global_list', fullfile(root, 'global_packages'));

  % pkg runs make with as many jobs as OMP_NUM_THREADS allows (one in the test
  % command): four here, and the setting back for the solves.
  jobs = getenv('OMP_NUM_THREADS');
  setenv('OMP_NUM_THREADS', '4');
  pkg('install', tarball);
  if isempty(jobs)
    unsetenv('OMP_NUM_THREADS');
  else
    setenv('OMP_NUM_THREADS', jobs);
  end
  pkg('load', 'selkan');

  % 1. Both functions are the package's compiled plug-ins, with their help texts.
  forms = {'selkan', {'[x, info, f, u, iresults, fresults] = selkan (c, A, b, x0, blocks, ioptions, foptions, out)', ...
                      '[x, info, f, u, iresults, fresults] = selkan (p, out)'};
           'morvik', {'[x, info, f, u, iresults, fresults] = morvik (F, c, A, b, x0, blocks, ioptions, foptions, out)', ...
                      '[x, info, f, u, iresults, fresults] = morvik (p, out)'}};
  codes = {'0  success', '1  Cholesky factorization failed', '2  no progress', ...
           '3  line search failed', '4  iteration limit reached', '5  invalid ioptions', ...
           '6  out of memory', '7  any other error'};
  for k = 1:rows(forms)
    name = forms{k, 1};
    file = which(name);
    assert(strncmp(file, root, numel(root)) && endsWith(file, [name '.mex']), ...
           '%s is %s, not the package''s plug-in', name, file);
    % Like the plug-ins of the build, each exports mexFunction alone: the core inside
    % stays private to each, also when both are loaded.
    [status, out] = system(sprintf('sh "%s" "%s" mexFunction', ...
                                   fullfile(source_dir, 'tests', 'e2e', 'check_exports.sh'), file));
    assert(status == 0, 'exports of %s:\n%s', file, out);
    text = evalc(sprintf('help %s', name));
    for want = [forms{k, 2}, codes]
      assert(~isempty(strfind(text, want{1})), 'help %s lacks "%s"', name, want{1});
    end
  end

  % 2. The demos of examples/, which the package carries, as a user runs them after
  % pkg load (no plug-in folder of a build on the path); each checks its own answer.
  unsetenv('SELKAN_MEX_DIR');
  for demo = {'selkan_demo', 'morvik_demo'}
    file = which(demo{1});
    assert(strncmp(file, root, numel(root)), '%s is %s, not the package''s', demo{1}, file);
    assert(strcmp(fileread(file), fileread(fullfile(source_dir, 'examples', [demo{1} '.m']))), ...
           'the package''s %s is not the one of examples/', demo{1});
    text = run_demo(demo{1});
    assert(~isempty(strfind(text, 'result code 0')), '%s: no success line', demo{1});
    printf('%s: ok\n', demo{1});
  end
  assert(strncmp(which('selkan'), root, numel(root)), 'a demo changed which selkan is called');

  % 3. The project's tests of the plug-ins, now on the installed ones: known answers,
  % agreement with the C interface, every argument check with its message.
  test_selkan_solve();
  test_morvik_solve();
  test_gateway_errors('selkan');
  test_gateway_errors('morvik');

  % 4. Built from the same sources with the same flags, the package computes bit for
  % bit what the C library computes, here on a theta problem of 52 variables.
  p = theta_problem(20, 1);
  ref = c_interface_solve('sdp', p);
  got = cell(1, 6);
  [got{:}] = selkan(p, 0);
  check_same_results('theta problem, package against C interface', got, ref, 0);
  printf('theta problem: same results as the C interface\n');

  % 5. Uninstalling removes every file of the package.
  pkg('unload', 'selkan');
  pkg('uninstall', 'selkan');
  for folder = {'packages', 'arch-packages'}
    left = dir(fullfile(root, folder{1}, 'selkan-*'));
    if ~isempty(left)
      error('pkg uninstall left %s in %s', strjoin({left.name}, ', '), folder{1});
    end
  end
  assert(isempty(pkg('list')), 'the package is still listed after pkg uninstall');
  printf('check_octave_package: all checks passed\n');
end

function text = run_demo(name)
  % A demo is a script: it runs here, in a workspace of its own, with its output kept.
  text = evalc(name);
end

function p = theta_problem(n, seed)
  % Lovasz theta number of a seeded random graph on n vertices in the structure form:
  % minimize t subject to J - t*I + sum_ij y_ij (E_ij + E_ji) <= 0, x = (t, y).
  rand('seed', seed);
  [i, j] = find(triu(rand(n) < 0.3, 1));
  m = numel(i);
  [cols, rows_] = meshgrid(0:n - 1, 0:n - 1);
  upper = rows_ <= cols;
  nj = nnz(upper);
  p = struct('vars', 1 + m, 'constr', 0, 'mconstr', 1, 'msizes', n, 'ai_dim', m + 2, ...
             'ai_idx', (0:m + 1)', 'ai_nzs', [nj; n; ones(m, 1)], ...
             'ai_val', [ones(nj, 1); -ones(n, 1); ones(m, 1)], ...
             'ai_col', [cols(upper); (0:n - 1)'; j - 1], ...
             'ai_row', [rows_(upper); (0:n - 1)'; i - 1], ...
             'fobj', [1; zeros(m, 1)], 'x0', [n + 1; zeros(m, 1)]);
end
