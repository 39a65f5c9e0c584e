/*
 * Makes temporary folders that delete themselves, changes environment variables and puts them
 * back, and reads, writes and hashes files. ScopedEnv notes a variable's value before its first
 * change, and its destructor restores from those notes. The fixture's SetUp uses both: it creates
 * two folders in its temp folder, then points HOME and XDG_CONFIG_HOME at them.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <openssl/evp.h>

#include <fmt/format.h>

namespace loomcrest::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "loomcrest-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the writable buffer of tmpl.
  char* p = ::mkdtemp(tmpl.data());
  if (p == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload does not throw on a failed removal; an exception leaving a destructor
  // would end the program.
  std::filesystem::remove_all(path_, ec);
}

// The environment is changed by a test's own thread before it starts others.
// NOLINTBEGIN(concurrency-mt-unsafe)
ScopedEnv::~ScopedEnv() {
  for (auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::Remember(const std::string& name) {
  // Only the first value counts: after Set to a and then b, the original comes back, not a.
  if (saved_.contains(name)) {
    return;
  }
  const char* old = std::getenv(name.c_str());
  // nullopt means the variable was unset, which differs from set but empty.
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  Remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  Remember(name);
  ::unsetenv(name.c_str());
}
// NOLINTEND(concurrency-mt-unsafe)

void IsolatedHomeTest::SetUp() {
  home_ = tmp_ / "home";
  config_home_ = tmp_ / "config";
  std::filesystem::create_directories(home_);
  std::filesystem::create_directories(config_home_);
  env_.Set("HOME", home_.string());
  env_.Set("XDG_CONFIG_HOME", config_home_.string());
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string Sha256File(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read fails at the end of the file but still delivers bytes: 70000 bytes arrive as
    // 65536 and 4464.
    EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += fmt::format("{:02x}", md[i]);
  }
  return out;
}

}  // namespace loomcrest::testing
