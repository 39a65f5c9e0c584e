# The job worker: poll loop, download supervision, completion.
loomcrest_target_defaults(loomcrest_worker)
target_link_libraries(loomcrest_worker PUBLIC
  loomcrest_worker_cleanup loomcrest_api loomcrest_runtime loomcrest_observe
  loomcrest_download loomcrest_download_xdcc loomcrest_core Threads::Threads)
