function test_examples(examples_dir, mex_dir)
  % The two demos run as a user runs them (each checks its own result and
  % raises an error when it is wrong); their output is kept out of the log.
  setenv('SELKAN_MEX_DIR', mex_dir);
  for name = {'selkan_demo.m', 'morvik_demo.m'}
    text = evalc(sprintf('run(''%s'');', fullfile(examples_dir, name{1})));
    assert(~isempty(strfind(text, 'result code 0')), [name{1} ': no success line']);
    printf('%s: ok\n', name{1});
  end
end
