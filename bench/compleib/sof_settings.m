function tries = sof_settings()
% SOF_SETTINGS  The formulation and morvik options recommended for static output
% feedback (README.md of this folder says why), as a list of tries: the caller runs
% the first, checks the returned K with eig, and goes on to the next try only when K
% does not stabilize. Each try has the fields form (for sof_problem), ioptions and
% foptions.
%   1. the decay bound t >= -1, everything else the plug-in's defaults but 100
%      outer iterations (the line search);
%   2. the same with P started at 10 I and allowed up to 1e6 I;
%   3. P up to 1e6 I with the trust-region variant (ioptions(12) = 1).
ls = [1 100 100 0];
tr = [1 100 100 0 0 0 0 0 0 0 0 1];
tries = struct( ...
  'form', {struct('tmin', 1), struct('tmin', 1, 'pmax', 1e6, 'p0', 10), ...
           struct('tmin', 1, 'pmax', 1e6)}, ...
  'ioptions', {ls, ls, tr}, ...
  'foptions', {[], [], []});
end
