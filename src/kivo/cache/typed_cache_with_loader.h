// TypedCacheWithLoader: a TypedCache that fetches missing values itself, once.
//
// GetOrWait returns a cached value at once. On a miss the first caller runs
// the loader on its own thread while later callers for the same key text
// wait for that load and receive the same value or error. A successful
// result (an empty list too) is cached; an error is not, so the next caller
// loads again. The load runs with a context that keeps the starting caller's
// values but not its cancellation, and every caller waits for it to end
// whatever happens to its own context. A loader that throws fails the load
// like an error would.
//
// The loader's arguments between the context and the key (the service
// client and the call's plugin context, in the datasource) are passed
// through untouched; the cache knows nothing of them. Loads report
// "initiating new cache load" and "waiting for pending cache load" with the
// key text to the optional log hook; a wait is also counted in the cache's
// metrics.
//
// Locks: `mu_` guards `loading_` and makes "check the cache, then join or start
// a load" one step; it is taken before the store's own lock and is never held
// while the loader runs.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "kivo/cache/typed_cache.h"

namespace kivo {

template <class K, class V, class... LoaderArgs>
class TypedCacheWithLoader {
 public:
  using Loader = std::function<base::Result<V>(const base::Context&, LoaderArgs..., const K&)>;
  using KeyToComparable = std::function<std::string(const K&)>;
  using LogHook = std::function<void(std::string_view message, const std::string& key)>;

  TypedCacheWithLoader(TypedCache<std::string, V> cache, KeyToComparable keyToComparable, Loader loader,
                       LogHook log = {})
      : typedCache_(std::move(cache)),
        keyToComparable_(std::move(keyToComparable)),
        loader_(std::move(loader)),
        log_(std::move(log)) {}
  TypedCacheWithLoader(const TypedCacheWithLoader&) = delete;
  TypedCacheWithLoader& operator=(const TypedCacheWithLoader&) = delete;

  base::Result<V> GetOrWait(const base::Context& ctx, LoaderArgs... args, const K& key) {
    std::shared_ptr<PendingLoad> pending;
    std::string k;
    {
      std::unique_lock lock(mu_);
      k = keyToComparable_(key);
      if (auto cached = typedCache_.Get(k)) return std::move(*cached);
      if (auto it = loading_.find(k); it != loading_.end()) {
        pending = it->second;
        lock.unlock();
        countIn(typedCache_.metrics().waits);
        if (log_) log_("waiting for pending cache load", k);
        return pending->wait();
      }
      if (log_) log_("initiating new cache load", k);
      pending = std::make_shared<PendingLoad>();
      loading_.emplace(k, pending);
    }
    return load(*pending, k, ctx, args..., key);
  }

  // The cache itself, keyed by the comparable text. Flush leaves loads in
  // progress alone: their results are stored when they end.
  std::optional<V> Get(const std::string& k) const { return typedCache_.Get(k); }
  void Set(const std::string& k, V value) { typedCache_.Set(k, std::move(value)); }
  void Delete(const std::string& k) { typedCache_.Delete(k); }
  void Flush() { typedCache_.Flush(); }

 private:
  // One load in progress; its waiters block until finish().
  class PendingLoad {
   public:
    void finish(base::Result<V> outcome) {
      {
        std::lock_guard lock(mu_);
        outcome_ = std::move(outcome);
      }
      done_.notify_all();
    }
    base::Result<V> wait() {
      std::unique_lock lock(mu_);
      done_.wait(lock, [&] { return outcome_.has_value(); });
      return *outcome_;
    }

   private:
    std::mutex mu_;
    std::condition_variable done_;
    std::optional<base::Result<V>> outcome_;
  };

  base::Result<V> load(PendingLoad& pending, const std::string& k, const base::Context& ctx, LoaderArgs... args,
                       const K& key) {
    base::Result<V> outcome = callLoader(ctx, args..., key);
    {
      std::lock_guard lock(mu_);
      loading_.erase(k);
      if (outcome) typedCache_.Set(k, *outcome);
    }
    pending.finish(outcome);
    return outcome;
  }

  base::Result<V> callLoader(const base::Context& ctx, LoaderArgs... args, const K& key) {
    // Waiters are released only through finish(): nothing may escape here.
    try {
      return loader_(base::Context::withoutCancel(ctx), args..., key);
    } catch (const std::exception& e) {
      return base::fail(std::string("cache load failed: ") + e.what());
    } catch (...) {
      return base::fail("cache load failed: unknown exception");
    }
  }

  TypedCache<std::string, V> typedCache_;
  std::mutex mu_;
  KeyToComparable keyToComparable_;
  std::unordered_map<std::string, std::shared_ptr<PendingLoad>> loading_;
  Loader loader_;
  LogHook log_;
};

}  // namespace kivo
