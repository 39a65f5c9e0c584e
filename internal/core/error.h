// Error values: a message, an optional wrapped cause, identity for fixed values
// and type tests through the chain. Operations return Result<T>.
#pragma once

#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace loomcrest::core {

// One link of an error chain. Derive from it for errors that callers test by type.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  [[nodiscard]] virtual std::string Message() const = 0;
  [[nodiscard]] virtual std::shared_ptr<const ErrorNode> Cause() const { return nullptr; }
};

// A nullable handle to an error chain. Copies share identity.
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  [[nodiscard]] bool IsNil() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }
  // The full text; empty for a nil error.
  [[nodiscard]] std::string Message() const { return node_ ? node_->Message() : std::string(); }
  [[nodiscard]] Error Unwrap() const { return node_ ? Error(node_->Cause()) : Error(); }
  [[nodiscard]] const ErrorNode* Node() const { return node_.get(); }
  [[nodiscard]] const std::shared_ptr<const ErrorNode>& Shared() const { return node_; }

  // Identity: two handles are equal when they denote the same error value.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

inline std::ostream& operator<<(std::ostream& os, const Error& e) {
  return os << (e.IsNil() ? std::string("<nil>") : e.Message());
}

template <class T>
using Result = std::expected<T, Error>;

// A plain error with a fixed message.
Error NewError(std::string message);
// An error whose message is `message` and whose cause stays reachable.
Error WrapError(std::string message, const Error& cause);

// Makes an error of a node type that tests can find with As<T>.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  static_assert(std::is_base_of_v<ErrorNode, T>);
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// True when target is err or any error in err's chain.
bool Is(const Error& err, const Error& target);

// The first node of type T in err's chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  for (const ErrorNode* n = err.Node(); n != nullptr; n = n->Cause().get()) {
    if (const auto* t = dynamic_cast<const T*>(n)) {
      return t;
    }
  }
  return nullptr;
}

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected<Error>(NewError(std::move(message))); }

namespace detail {
inline void FirstError(Error& /*out*/) {}
template <class A, class... Rest>
void FirstError(Error& out, const A& a, const Rest&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (out.IsNil() && !a.IsNil()) {
      out = a;
      return;
    }
  }
  FirstError(out, rest...);
}
}  // namespace detail

// Formats a message like fmt::format; the first Error argument becomes the
// wrapped cause (the %w of the log formats).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  Error cause;
  detail::FirstError(cause, args...);
  std::string msg = fmt::format(format, std::forward<Args>(args)...);
  return cause.IsNil() ? NewError(std::move(msg)) : WrapError(std::move(msg), cause);
}

}  // namespace loomcrest::core

template <>
struct fmt::formatter<loomcrest::core::Error> : fmt::formatter<std::string_view> {
  auto format(const loomcrest::core::Error& e, fmt::format_context& ctx) const {
    std::string m = e.IsNil() ? std::string("<nil>") : e.Message();
    return fmt::formatter<std::string_view>::format(m, ctx);
  }
};
