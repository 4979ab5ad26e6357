// Work done as an ordinary user, so that file modes hold even when the tests
// run as root: a forked child that drops to `nobody` first.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace pellmora::testing {

// The user the child runs as when the tests run as root.
constexpr uid_t kNobody = 65534;

// The exit code of `work` run in a child as `nobody` (or as this user when
// not root), 99 when it could not become `nobody`, -1 when it was killed.
inline int as_unprivileged(const std::function<int()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) ::_exit(99);
    ::_exit(work());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pellmora::testing
