// The one record of shared state: the settings and the last manifest, each
// behind its own lock. Values are copied in and out whole; no code holds both
// locks at once.
#pragma once

#include <mutex>
#include <optional>

#include "lib/launcher_config.hpp"
#include "manifest/game_manifest.hpp"

namespace pellmora {

template <class T>
class Guarded {
 public:
  explicit Guarded(T value = T{}) : value_(std::move(value)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Runs `f` on the value under the lock.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return f(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

struct AppState {
  Guarded<LauncherConfig> launcher_config;
  Guarded<std::optional<GameManifest>> current_manifest;
};

}  // namespace pellmora
