# The IRC XDCC exchange and the DCC transfer: Asio sockets with OpenSSL.
loomcrest_target_defaults(loomcrest_download_xdcc)
target_link_libraries(loomcrest_download_xdcc PUBLIC loomcrest_download loomcrest_core OpenSSL::SSL Threads::Threads)
target_include_directories(loomcrest_download_xdcc PUBLIC ${ASIO_INCLUDE_DIR})
target_compile_definitions(loomcrest_download_xdcc PUBLIC ASIO_STANDALONE)
# Asio's handler completion uses atomic_thread_fence, which GCC flags under -fsanitize=thread.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(loomcrest_download_xdcc PRIVATE -Wno-tsan)
endif()
