function [c, A, b, x0, blk] = small_sdp()
  % The small selkan problem of the plug-in tests, in the plug-in's arguments:
  % minimize x1 + x2  s.t.  [x1 1; 1 x2] >= 0,  x1 >= 2,  x1 - x2 <= 3, from x0 = (3, 3).
  % Solution (2, 0.5), f = 2.5.
  c = [1; 1];
  A = [-1 0; 1 -1];
  b = [-2; 3];
  x0 = [3; 3];
  blk = struct('Q', {{-[0 1; 1 0], -[1 0; 0 0], -[0 0; 0 1]}}, 'Qidx', [0; 1; 2]);
end
