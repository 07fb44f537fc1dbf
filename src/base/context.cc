/*
 * Implements cancellation as a tree of mutex-guarded State objects behind Context handles.
 * Deriving a context copies the parent's values and effective deadline into the new state and
 * files it in the parent's child list. A cancellation is recorded once, wakes the waiters, runs
 * the callbacks and then goes on to the children still alive, while an expired deadline is not
 * recorded but worked out from the clock when asked. Callbacks run with no lock held, as they may
 * call back into the same context.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {

namespace {
// Link of an immutable list, newest first. Derived contexts share the tail, so a lookup finds the
// nearest value for a repeated key.
struct ValueNode {
  std::string key;
  std::any value;
  std::shared_ptr<const ValueNode> next;
};
}  // namespace

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> cancelErr;  // set once by cancel
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<const ValueNode> values;
  std::vector<std::weak_ptr<State>> children;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t nextId = 1;
  // Read by CancelRegistration::reset under mu to tell whether its callback is in progress. Ids
  // start at 1, so 0 matches no registered callback.
  uint64_t runningCallback = 0;  // id of a callback being run, 0 if none
  std::condition_variable callbackDone;

  void cancel(const Error& e) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      // Only the first call goes on, so a single thread works through the callbacks and the first
      // error stays.
      if (cancelErr) return;
      cancelErr = e;
      // Taken under the same lock that sets cancelErr: a new child is either in this list or sees
      // the error in childOf.
      kids.swap(children);
    }
    cv.notify_all();
    // Callbacks stay in the list until run, so that a registration destroyed
    // meanwhile removes its callback before it can run.
    for (;;) {
      std::function<void()> f;
      {
        std::lock_guard lock(mu);
        if (callbacks.empty()) break;
        // Marked and removed in one locked step, so reset finds the callback either still listed
        // or running.
        runningCallback = callbacks.front().first;
        f = std::move(callbacks.front().second);
        callbacks.erase(callbacks.begin());
      }
      f();
      {
        std::lock_guard lock(mu);
        runningCallback = 0;
      }
      callbackDone.notify_all();
    }
    for (auto& w : kids)
      if (auto k = w.lock()) k->cancel(e);
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

static std::shared_ptr<Context::State> childOf(const std::shared_ptr<Context::State>& parent,
                                               std::optional<Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  std::optional<Error> parentErr;
  {
    std::lock_guard lock(parent->mu);
    child->values = parent->values;
    child->deadline = parent->deadline;
    // The earlier deadline wins: a one-hour child of a parent with 20 ms left keeps the parent's.
    if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
    if (parent->cancelErr)
      parentErr = parent->cancelErr;
    else {
      // Long-lived parents see many short-lived children: drop dead ones.
      if (parent->children.size() >= 64 && parent->children.size() % 64 == 0)
        std::erase_if(parent->children, [](auto& w) { return w.expired(); });
      parent->children.push_back(child);
    }
  }
  if (parentErr) child->cancel(*parentErr);
  return child;
}

std::pair<Context, Context::CancelFunc> Context::withCancel(const Context& parent) {
  auto child = childOf(parent.state_, std::nullopt);
  // The cancel function holds the state weakly: it does not keep the context alive, and does
  // nothing once the state is gone.
  std::weak_ptr<State> weak = child;
  return {Context(child), [weak] {
            if (auto s = weak.lock()) s->cancel(Error::cancelled());
          }};
}

std::pair<Context, Context::CancelFunc> Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  auto child = childOf(parent.state_, deadline);
  std::weak_ptr<State> weak = child;
  return {Context(child), [weak] {
            if (auto s = weak.lock()) s->cancel(Error::cancelled());
          }};
}

std::pair<Context, Context::CancelFunc> Context::withTimeout(const Context& parent, Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

Context Context::withoutCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  std::lock_guard lock(parent.state_->mu);
  s->values = parent.state_->values;
  return Context(s);
}

Context Context::withValue(std::string key, std::any value) const {
  auto child = childOf(state_, std::nullopt);
  std::lock_guard lock(child->mu);
  child->values = std::make_shared<const ValueNode>(ValueNode{std::move(key), std::move(value), child->values});
  return Context(child);
}

const std::any* Context::value(std::string_view key) const {
  std::shared_ptr<const ValueNode> node;
  {
    std::lock_guard lock(state_->mu);
    node = state_->values;
  }
  // Nodes are immutable and kept alive by this context's state.
  for (const ValueNode* n = node.get(); n; n = n->next.get())
    if (n->key == key) return &n->value;
  return nullptr;
}

std::optional<Error> Context::err() const {
  std::lock_guard lock(state_->mu);
  if (state_->cancelErr) return state_->cancelErr;
  if (state_->deadline && Clock::now() >= *state_->deadline) return Error::deadlineExceeded();
  return std::nullopt;
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::waitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  // Only a cancellation ends the wait early. A deadline ends it through until, and is checked
  // again below.
  state_->cv.wait_until(lock, until, [&] { return state_->cancelErr.has_value(); });
  if (state_->cancelErr) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

Context::CancelRegistration Context::onCancel(std::function<void()> f) const {
  std::unique_lock lock(state_->mu);
  if (state_->cancelErr) {
    lock.unlock();
    f();
    return {};
  }
  uint64_t id = state_->nextId++;
  state_->callbacks.emplace_back(id, std::move(f));
  return {state_, id};
}

Context::CancelRegistration& Context::CancelRegistration::operator=(CancelRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
  }
  return *this;
}

Context::CancelRegistration::~CancelRegistration() { reset(); }

// Once this returns, the callback is neither queued nor running, so objects it refers to may go
// away. A callback must not destroy its own registration: the wait would never end.
void Context::CancelRegistration::reset() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  std::erase_if(state_->callbacks, [&](auto& p) { return p.first == id_; });
  // The callback may be running on the cancelling thread right now.
  state_->callbackDone.wait(lock, [&] { return state_->runningCallback != id_; });
  lock.unlock();
  state_.reset();
}

}  // namespace base
