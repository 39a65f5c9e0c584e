// libcurl behind the forwarders of the core curl library: loaded at the first
// call, with every kind of option argument passed through intact.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/core/curl.h"
#include "tests/support/temp_dir.h"

namespace loomcrest::core {
namespace {

bool libcurlLoaded() {
  void* lib = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_NOLOAD);
  if (lib != nullptr) ::dlclose(lib);
  return lib != nullptr;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One test per process: the first assertion needs a process that has not
// called libcurl yet.
TEST(CurlLazyTest, LoadedAtTheFirstCallAndEveryArgumentKindPassesThrough) {
  EXPECT_FALSE(libcurlLoaded());
  loomcrest::testing::TempDir dir;
  const std::string path = (dir / "f.txt").string();
  loomcrest::testing::WriteFile(path, "0123456789");

  CURL* e = curl_easy_init();
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(libcurlLoaded());
  std::string got;
  const std::string url = "file://" + path;
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_URL, url.c_str()), CURLE_OK);        // pointer
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L), CURLE_OK);            // long
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);  // function
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_WRITEDATA, &got), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_RESUME_FROM_LARGE, curl_off_t{4}), CURLE_OK);  // curl_off_t
  EXPECT_EQ(curl_easy_setopt(e, CURLOPT_MAXFILESIZE, 100L), CURLE_OK);

  CURLM* m = curl_multi_init();
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(curl_multi_add_handle(m, e), CURLM_OK);
  CURLcode result = CURLE_FAILED_INIT;
  for (int running = 1; running != 0;) {
    ASSERT_EQ(curl_multi_perform(m, &running), CURLM_OK);
    if (running != 0) curl_multi_poll(m, nullptr, 0, 100, nullptr);
  }
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
  EXPECT_EQ(got, "456789");
  curl_off_t size = 0;
  EXPECT_EQ(curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
  EXPECT_EQ(size, 6);
  curl_multi_remove_handle(m, e);
  curl_multi_cleanup(m);
  curl_easy_cleanup(e);
}

}  // namespace
}  // namespace loomcrest::core
