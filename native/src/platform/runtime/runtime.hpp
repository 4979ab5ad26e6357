// The async runtime: detached tasks on a pool of worker threads, and timers
// that hold no thread while they wait.
#pragma once

#include <chrono>
#include <functional>

namespace pellmora::runtime {

// Runs `task` on a worker; nothing keeps a handle to it. An exception that
// escapes a task ends only that task.
void spawn(std::function<void()> task);

// Runs `task` on a worker once `delay` has passed.
void spawn_after(std::chrono::milliseconds delay, std::function<void()> task);

}  // namespace pellmora::runtime
