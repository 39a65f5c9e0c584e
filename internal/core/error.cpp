/*
 * Builds plain text errors and tests for identity along a chain. NewError and WrapError create the
 * same immutable node, the first without a cause. Is follows the causes and compares addresses, so
 * two errors with equal texts from separate calls are different.
 */
#include "internal/core/error.h"

namespace loomcrest::core {
namespace {

class TextError final : public ErrorNode {
 public:
  TextError(std::string msg, std::shared_ptr<const ErrorNode> cause) : msg_(std::move(msg)), cause_(std::move(cause)) {}
  [[nodiscard]] std::string Message() const override { return msg_; }
  [[nodiscard]] std::shared_ptr<const ErrorNode> Cause() const override { return cause_; }

 private:
  std::string msg_;
  std::shared_ptr<const ErrorNode> cause_;
};

}  // namespace

Error NewError(std::string message) { return Error(std::make_shared<const TextError>(std::move(message), nullptr)); }

Error WrapError(std::string message, const Error& cause) {
  return Error(std::make_shared<const TextError>(std::move(message), cause.Shared()));
}

bool Is(const Error& err, const Error& target) {
  // A nil target matches only a nil err, as the loop never visits a null node.
  if (target.IsNil()) {
    return err.IsNil();
  }
  for (const ErrorNode* n = err.Node(); n != nullptr; n = n->Cause().get()) {
    if (n == target.Node()) {
      return true;
    }
  }
  return false;
}

}  // namespace loomcrest::core
