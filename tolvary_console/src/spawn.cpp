/*
 * Starts a program with posix_spawn, with its input, output and session set by the options. The
 * result is 0 or an error number; the process id is not passed on.
 */
#include "console/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "win/text.h"

extern char** environ;

namespace vtl::console {

int SpawnProgram(const std::vector<std::wstring>& args, const SpawnOptions& options) {
  if (args.empty()) return ENOENT;
  std::vector<std::string> narrow;
  narrow.reserve(args.size());
  for (const std::wstring& a : args) narrow.push_back(vtl::win::ToUtf8(a));
  std::vector<char*> argv;
  // Pointers are taken only once narrow is complete, and it must outlive the spawn call.
  for (std::string& a : narrow) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.input_from_null) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!options.output_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Comes after the open, so that both streams share the output file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // Otherwise the child would inherit the signals blocked in the calling thread.
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (options.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

}  // namespace vtl::console
