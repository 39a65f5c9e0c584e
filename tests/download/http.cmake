# Tests of the instruction rules, the limiter and the HTTP engine.
loomcrest_test(download_instruction_test SOURCES instruction_test.cpp
  LIBS loomcrest_download LABELS download)

add_library(loomcrest_download_testservers STATIC http_servers.cpp)
loomcrest_target_defaults(loomcrest_download_testservers)
find_library(LOOMCREST_HTTPLIB_LIBRARY cpp-httplib REQUIRED)
target_include_directories(loomcrest_download_testservers PUBLIC ${HTTPLIB_INCLUDE_DIR})
# The distribution's library is built with these switches (they change the class layout).
target_compile_definitions(loomcrest_download_testservers PUBLIC
  CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT CPPHTTPLIB_BROTLI_SUPPORT)
target_link_libraries(loomcrest_download_testservers PUBLIC loomcrest_testsupport fmt::fmt
  ${LOOMCREST_HTTPLIB_LIBRARY} OpenSSL::SSL Threads::Threads)

loomcrest_test(download_http_test SOURCES http_download_test.cpp
  LIBS loomcrest_download loomcrest_download_testservers LABELS download)

loomcrest_test(download_ratelimit_test SOURCES ratelimit_test.cpp
  LIBS loomcrest_download LABELS download)
