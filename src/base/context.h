// Cancellation contexts, in the manner of Go's context package.
//
// A Context is a cheap, copyable handle. It is done when it (or an ancestor)
// was cancelled, or when its deadline has passed. Code that waits on the
// network takes a Context and either polls done()/remaining() or registers
// a callback with onCancel() to be woken when cancel() is called.
// withoutCancel() derives a context that keeps the values but not the
// cancellation or deadline of its parent.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  class CancelRegistration;
  struct State;
  using CancelFunc = std::function<void()>;

  // A context that is never done. Default-constructed contexts are background.
  Context();
  static Context background() { return Context(); }

  static std::pair<Context, CancelFunc> withCancel(const Context& parent);
  static std::pair<Context, CancelFunc> withDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> withTimeout(const Context& parent, Clock::duration timeout);
  static Context withoutCancel(const Context& parent);
  Context withValue(std::string key, std::any value) const;

  // The value stored under key by this context or an ancestor, or nullptr.
  const std::any* value(std::string_view key) const;

  bool done() const { return err().has_value(); }
  // nullopt while running; Error::cancelled() or Error::deadlineExceeded() once done.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;

  // Waits until the context is done or `d` has passed; true if done.
  bool waitFor(Clock::duration d) const;

  // Runs f once when the context is cancelled (at once if it already is).
  // Deadlines do not fire callbacks: waiters bound their waits by deadline().
  // Destroying the registration unregisters f and waits for a running f.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> f) const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

class Context::CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::shared_ptr<State> s, uint64_t id) : state_(std::move(s)), id_(id) {}
  CancelRegistration(CancelRegistration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {}
  CancelRegistration& operator=(CancelRegistration&& o) noexcept;
  ~CancelRegistration();

 private:
  void reset();
  std::shared_ptr<State> state_;
  uint64_t id_ = 0;
};

}  // namespace base
