/*
 * Reads 10000 bytes through a tee over an in-memory source and checks after each read that the
 * shared progress counter equals the bytes handed out so far.
 */
#include "internal/download/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace loomcrest::download {
namespace {

class ShortReader final : public Reader {
 public:
  explicit ShortReader(std::string data) : data_(std::move(data)) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

TEST(TeeReader, CountsEveryChunk) {
  auto p = NewProgress(77);
  EXPECT_EQ(p->Expected.load(), 77);
  EXPECT_NE(p->Start.load(), core::TimePoint{});
  ShortReader src(std::string(10000, 'b'));
  auto tee = TeeReader(src, p);
  // 10000 is no multiple of 3000, so the reads give 3000 three times, then 1000, then the 0 that
  // ends the loop.
  std::vector<char> buf(3000);
  size_t total = 0;
  for (;;) {
    auto n = tee->Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) {
      break;
    }
    total += *n;
    EXPECT_EQ(p->Downloaded.load(), static_cast<int64_t>(total));
  }
  EXPECT_EQ(total, 10000u);
}

}  // namespace
}  // namespace loomcrest::download
