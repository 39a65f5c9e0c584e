# Tests of the instruction rules, the limiter and the HTTP engine.
loomcrest_test(download_instruction_test SOURCES instruction_test.cpp
  LIBS loomcrest_download LABELS download)
