// The async runtime: detached tasks on a pool of worker threads, and
// coroutines whose waits (timers, network) hold no thread.
#pragma once

#include <chrono>
#include <functional>

#include <asio/awaitable.hpp>

namespace pellmora::runtime {

// A coroutine on the runtime's pool: `co_await` another Task, a sleep or a
// network request; it resumes on one of the pool's workers.
template <class T>
using Task = asio::awaitable<T>;

// Runs `task` on a worker; nothing keeps a handle to it. An exception that
// escapes a task ends only that task.
void spawn(std::move_only_function<void()> task);
void spawn(Task<void> task);

// Resumes the calling coroutine once `delay` has passed.
Task<void> sleep(std::chrono::milliseconds delay);

}  // namespace pellmora::runtime
