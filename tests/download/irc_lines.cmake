# IRC line safety: the line writer and the exchange against line injection.
loomcrest_test(irc_lines_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/irc_lines_test.cpp
  LIBS loomcrest_download_xdcc loomcrest_xdcc_testpeer
  LABELS download xdcc)
