function check_same_results(label, got, ref, tol)
  % got: {x, info, f, u, iresults, fresults} of a plug-in call; ref: the C
  % interface's result (c_interface_solve). The elapsed seconds (iresults(4))
  % are not compared; counts and the result code must agree exactly, values to
  % the relative tolerance tol (0: bit for bit).
  [x, info, f, u, ir, fr] = got{:};
  assert(info, ref.info, 0);
  assert(ir(1:3), ref.iresults(1:3), 0);
  pairs = {'x', x, ref.x; 'f', f, ref.f; 'u', u, ref.u; 'fresults', fr, ref.fresults};
  for k = 1:rows(pairs)
    [name, a, b] = pairs{k, :};
    if ~isequal(size(a), size(b))
      error('%s: %s has size %s, the C interface gave %s', label, name, mat2str(size(a)), mat2str(size(b)));
    end
    d = max(abs(a - b) ./ max(1, abs(b)));
    if isempty(d)
      d = 0;
    end
    if ~(d <= tol)
      error('%s: %s differs from the C interface by %g (tolerance %g)', label, name, d, tol);
    end
  end
end
