#pragma once
// Error values that keep their cause, and the Result/Status types every fallible
// operation returns. Fixed errors that callers test for are shared values compared by
// identity (core::Is), never by text.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace core {

class Error {
 public:
  explicit Error(std::string message) : impl_(std::make_shared<Impl>(Impl{std::move(message), nullptr})) {}
  Error(std::string message, const Error& cause)
      : impl_(std::make_shared<Impl>(Impl{std::move(message), cause.impl_})) {}

  const std::string& Message() const { return impl_->message; }
  // The wrapped error, or nullptr.
  std::shared_ptr<const Error> Cause() const {
    return impl_->cause ? std::make_shared<const Error>(Error(impl_->cause)) : nullptr;
  }
  // Identity: true for copies of the same error value.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string message;
    std::shared_ptr<const Impl> cause;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  friend bool Is(const Error& err, const Error& target);

  std::shared_ptr<const Impl> impl_;
};

// Walks the cause chain of err looking for target by identity.
inline bool Is(const Error& err, const Error& target) {
  for (const Error::Impl* p = err.impl_.get(); p != nullptr; p = p->cause.get()) {
    if (p == target.impl_.get()) return true;
  }
  return false;
}

template <typename T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }
inline tl::unexpected<Error> Fail(std::string message) { return tl::unexpected<Error>(Error(std::move(message))); }

inline Status Ok() { return {}; }

// Errorf("Failed to open ({})", x): a new error with a formatted message.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wrapf(cause, "Failed to open file '{}' ({})", path, cause): the formatted message, with
// cause kept reachable through Is(). The cause is usually also one of the arguments.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...), cause);
}

// Shared errors compared by identity.
inline const Error kFileLockLocked{"file lock is locked"};
inline const Error kServiceAborted{"service aborted"};
inline const Error kUserNotFound{"user not found"};
inline const Error kUserAlreadyLoggedOut{"user is already logged-out"};
inline const Error kLoginRequestTimeout{"login request timeout"};
inline const Error kUserForbidden{"user forbidden"};
inline const Error kInternalError{"Internal error"};
inline const Error kWebsocketTimeout{"websocket timeout"};
inline const Error kUserExistsWhileRename{"user already exists while rename"};

}  // namespace core

template <>
struct fmt::formatter<core::Error> : fmt::formatter<std::string_view> {
  auto format(const core::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
