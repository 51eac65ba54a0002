function [tries, again] = sof_settings(config)
% SOF_SETTINGS  The formulation and morvik options for static output feedback
% (README.md of this folder says why), as a list of tries: the caller runs the first,
% checks the returned K with eig, and goes on to the next try only when K does not
% stabilize. Each try has the fields form (for sof_problem), ioptions, foptions and
% start (1: start from the gain of sof_start instead of K = 0). `again` is the try
% run once more, from the returned K and its Lyapunov certificate, when a try returns
% a stabilizing K but does not end normally ([] for none).
%
%   'recommended'  (the default) with the decay bound t >= -1 and at most 20 outer
%                  iterations per try:
%                  1. from the gain of sof_start (with P from a Lyapunov solve when
%                     it stabilizes), the line search;
%                  2. from K = 0 with P up to 1e6 I, the trust-region variant;
%                  again: from the stabilizing K, the line search.
%   'previous'     the tries recommended before: t >= -1, K = 0 and 100 outer
%                  iterations; then P started at 10 I and allowed up to 1e6 I; then
%                  P up to 1e6 I with the trust-region variant.
if nargin < 1
  config = 'recommended';
end
again = [];
switch config
  case 'recommended'
    ls = [1 20 100 0];
    tr = [1 20 100 0 0 0 0 0 0 0 0 1];
    tries = struct('form', {struct('tmin', 1), struct('tmin', 1, 'pmax', 1e6)}, ...
                   'ioptions', {ls, tr}, 'foptions', {[], []}, 'start', {1, 0});
    again = struct('form', struct('tmin', 1), 'ioptions', ls, 'foptions', []);
  case 'previous'
    ls = [1 100 100 0];
    tr = [1 100 100 0 0 0 0 0 0 0 0 1];
    tries = struct('form', {struct('tmin', 1), struct('tmin', 1, 'pmax', 1e6, 'p0', 10), ...
                            struct('tmin', 1, 'pmax', 1e6)}, ...
                   'ioptions', {ls, ls, tr}, 'foptions', {[], [], []}, 'start', {0, 0, 0});
  otherwise
    error('sof_settings: unknown configuration %s', config);
end
end
