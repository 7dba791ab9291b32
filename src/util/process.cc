// Child processes through posix_spawnp with one pipe for both output streams.
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/fd.h"

extern char** environ;

namespace vpn::process {
namespace {
constexpr size_t kOutputCap = 64 * 1024;
}

Result<Outcome> run(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error{"run: empty command"};
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return Error{std::string("pipe: ") + std::strerror(errno)};
  }
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // dup2 leaves close-on-exec off on the copies, so the child keeps both streams while the
  // original pipe ends close at exec. Sharing one pipe mixes the two streams in the order they
  // were written.
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading: while it stays open, read never reports end
  // of file and the loop below would hang.
  write_end.reset();
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) return Error{argv[0] + ": " + std::strerror(rc)};

  Outcome out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the cap, bytes are still read but dropped, so the child cannot block on a full pipe.
    // With 65000 bytes held, a 4096-byte read appends 536.
    size_t room = kOutputCap - std::min(kOutputCap, out.output.size());
    out.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return Error{std::string("waitpid: ") + std::strerror(errno)};
  }
  if (WIFEXITED(wstatus)) {
    out.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    // Signal 9 gives 137.
    out.status = 128 + WTERMSIG(wstatus);
  }
  return out;
}

}  // namespace vpn::process
