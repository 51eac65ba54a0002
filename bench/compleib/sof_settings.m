function [form, ioptions, foptions] = sof_settings()
% SOF_SETTINGS  The formulation and morvik options recommended for the static output
% feedback benchmark (README.md of this folder says why).
form = struct('pmax', 1e4, 'kmax', 0, 'tmin', 1);
ioptions = [1 100 100 0];
foptions = [];
end
