// Errors as values: every operation returns Result<T>, an Error carries the
// text for people and, when it wraps another error, that error as its cause.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tv {

// What kind of failure an error is, for callers that react to it.
enum class ErrorKind {
  Other,
  Canceled,          // the caller's context was cancelled
  DeadlineExceeded,  // the caller's deadline passed
  NotFound,          // a file or record does not exist
  PermissionDenied,  // the system refused access for lack of rights
  Unreachable,       // the other end was not reached: name not resolved, no connection, connection lost
  Tls,               // no secure connection: the certificate was not trusted, or the handshake failed
  Refused,           // the other end answered and said no (a 4xx answer; its message is for people)
  ServerFailed,      // the other end failed (a 5xx answer) or gave an answer that can't be read
  Unavailable,       // the local service is not running or did not answer
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other)
      : text_(std::move(text)), kind_(kind) {}

  // "step: cause", keeping the cause testable.
  static Error wrap(std::string_view step, Error cause);

  // The whole text, including the texts of the causes it was built from.
  const std::string& text() const { return text_; }
  const Error* cause() const { return cause_.get(); }
  ErrorKind kind() const { return kind_; }

  // A number that goes with the error, such as a portal's status code.
  std::optional<long> code() const { return code_; }
  Error& withCode(long c) { code_ = c; return *this; }
  Error& withCause(Error c);

  // True when this error or any of its causes is of the kind.
  bool is(ErrorKind k) const;
  // The first error in the chain (this one included) that has a code.
  const Error* findCode() const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
  std::optional<long> code_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

}  // namespace tv

// Early return on error: `auto v = TV_TRY(op());` (GCC statement expression).
#define TV_TRY(expr)                                        \
  ({                                                        \
    auto tv_try_result_ = (expr);                           \
    if (!tv_try_result_) return ::tv::fail(std::move(tv_try_result_).error()); \
    std::move(tv_try_result_).value();                      \
  })

// For Result<void>: `TV_CHECK(op());`
#define TV_CHECK(expr)                                      \
  do {                                                      \
    auto tv_check_result_ = (expr);                         \
    if (!tv_check_result_) return ::tv::fail(std::move(tv_check_result_).error()); \
  } while (0)
