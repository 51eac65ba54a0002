function test_repeated_calls()
  % A hundred small solves in one Octave session: every call gives the same
  % results, and the process does not grow (each call releases what it took,
  % in the gateway and in the core).
  n = 12;
  % Lovasz theta of the cycle C_n: max <J, X> s.t. tr X = 1, X_ij = 0 on edges,
  % X >= 0; written as the dual: minimize t s.t. J - t*I + sum y_e E_e <= 0.
  m = n;
  Q = {ones(m), -eye(m)};
  for i = 1:n
    j = mod(i, n) + 1;
    E = zeros(m);
    E(i, j) = 1;
    E(j, i) = 1;
    Q{end + 1} = E;
  end
  blk = struct('Q', {Q}, 'Qidx', (0:n + 1)');
  c = [1; zeros(n, 1)];
  x0 = [n + 1; zeros(n, 1)];
  call = @() solve(c, x0, blk);

  first = call();
  assert(first.info, 0);
  bad_call = @() selkan(c, [], [], x0(1:end - 1), blk, [], [], 0);
  % Warm-up with the same batch until the process stops growing: the work areas
  % that only grow reach their size, Octave loads the functions the batch uses,
  % and the heap settles (plain Octave code too grows the process by a few
  % hundred kB, once, somewhere in its first few hundred calls). A real leak
  % grows every batch, so the warm-up never settles and the test fails.
  settled = false;
  flat = 0;
  for k = 1:10
    rss0 = resident_kb();
    run_batch(call, bad_call, first, 100);
    if resident_kb() - rss0 <= 8
      flat = flat + 1;
    else
      flat = 0;
    end
    if flat == 2           % two batches in a row without growth
      settled = true;
      break;
    end
  end
  assert(settled, 'the resident size grows with every batch of calls');
  rss0 = resident_kb();
  run_batch(call, bad_call, first, 100);
  growth = resident_kb() - rss0;
  printf('test_repeated_calls: theta(C_%d) = %.8f, %d warm-up batches, resident growth %d kB over 200 calls\n', ...
         n, first.f, k, growth);
  % theta(C_n) for even n is n/2.
  assert(first.f, n / 2, 1e-5);
  assert(growth < 64, sprintf('resident size grew by %d kB', growth));
end

% count solves, each compared with the first; then count calls that fail in a
% check after the gateway has taken arrays (the error path must release too).
function run_batch(call, bad_call, first, count)
  for k = 1:count
    r = call();
    if ~isequal(r, first)
      error('call %d differs from the first: max |dx| = %g', k, max(abs(r.x - first.x)));
    end
  end
  for k = 1:count
    expect_error(bad_call);
  end
end

function expect_error(f)
  try
    f();
  catch
    return;
  end
  error('the call did not fail');
end

function r = solve(c, x0, blk)
  [x, info, f, u, ir, fr] = selkan(c, [], [], x0, blk, [], [], 0);
  r = struct('x', x, 'info', info, 'f', f, 'u', u, 'ir', ir(1:3), 'fr', fr);
end

function kb = resident_kb()
  text = fileread('/proc/self/status');
  tok = regexp(text, 'VmRSS:\s*(\d+)', 'tokens', 'once');
  kb = str2double(tok{1});
end
