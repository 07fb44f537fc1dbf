// Errors and results.
//
// An operation that can fail returns Result<T> (std::expected<T, Error>).
// An Error carries its full text and a kind. Wrapping an error with a
// context prefix (Go's %w) keeps the kind, so a cancellation deep inside a
// call chain is still recognisable at the top; embedding only its text
// (Go's %v) makes a plain error of kind Other.
//
// An error also says whose failure it is: ours (the default) or the remote
// service's or the network's ("downstream"). Wrapping keeps that too; a
// cancellation or a deadline always counts as downstream.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class ErrorKind { Other, Cancelled, DeadlineExceeded };

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static Error other(std::string text) { return {ErrorKind::Other, std::move(text)}; }
  static Error cancelled() { return {ErrorKind::Cancelled, "context canceled"}; }
  static Error deadlineExceeded() { return {ErrorKind::DeadlineExceeded, "context deadline exceeded"}; }

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  bool isCancelled() const { return kind_ == ErrorKind::Cancelled; }
  bool isDeadlineExceeded() const { return kind_ == ErrorKind::DeadlineExceeded; }

  // The same error, marked as the remote side's failure.
  Error downstream() const& { return Error(*this).downstream(); }
  Error downstream() && {
    downstream_ = true;
    return std::move(*this);
  }
  bool isDownstream() const { return downstream_ || kind_ != ErrorKind::Other; }

  // "prefix: <text>" keeping the kind (Go's fmt.Errorf("prefix: %w", err)).
  Error wrap(std::string_view prefix) const;

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::string text_;
  bool downstream_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error::other(std::move(text))); }

}  // namespace base
