// One run of a console program as a separate process, its standard output and error going to
// a file: what it printed, whether and how it ended.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "vtl_testing/wait.h"

extern char** environ;

namespace vtl::testing {

// The most video time the console program's statistics blocks have shown ("Video :   0:00:07"),
// in seconds: how far a session has got.
inline int EncodedSeconds(const std::string& output) {
  static const std::string kVideo = "Video :   ";
  int most = 0;
  for (size_t at = output.find(kVideo); at != std::string::npos; at = output.find(kVideo, at + 1)) {
    int h = 0, m = 0, sec = 0;
    if (std::sscanf(output.c_str() + at + kVideo.size(), "%d:%d:%d", &h, &m, &sec) == 3)
      most = std::max(most, h * 3600 + m * 60 + sec);
  }
  return most;
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// How the program's standard output and error reach the output file: redirected to it, or
// through a terminal (a pseudo-terminal, raw, 120 columns) whose output is copied to it, for a
// program that shows some things on a terminal only.
enum class Output { kRedirected, kTerminal };

class ConsoleProcess {
 public:
  ConsoleProcess(const std::string& program, const std::vector<std::string>& args, const std::string& output,
                 Output how = Output::kRedirected)
      : output_(output) {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string out_path = output;
    int terminal = -1;
    if (how == Output::kTerminal && !OpenTerminal(terminal, out_path)) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    spawned_ = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    exited_ = !spawned_;
    if (terminal >= 0) {
      if (spawned_) {
        copier_ = std::thread([terminal, output] { CopyTerminal(terminal, output); });
      } else {
        close(terminal);
      }
    }
  }
  ~ConsoleProcess() {
    if (!exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
    if (copier_.joinable()) copier_.join();
  }
  ConsoleProcess(const ConsoleProcess&) = delete;
  ConsoleProcess& operator=(const ConsoleProcess&) = delete;

  bool spawned() const { return spawned_; }
  std::string Output() const { return ReadWholeFile(output_); }
  bool WaitForOutput(const std::string& text) {
    return WaitUntil([&] { return Output().find(text) != std::string::npos; }, kHangTimeout,
                     std::chrono::milliseconds(20));
  }
  // The exit status once the process has ended (false: still running at the time-out).
  bool Wait() {
    if (exited_) return true;
    exited_ = WaitUntil([&] { return waitpid(pid_, &status_, WNOHANG) == pid_; }, kHangTimeout,
                        std::chrono::milliseconds(10));
    // Everything the program showed is in the file once it has ended.
    if (exited_ && copier_.joinable()) copier_.join();
    return exited_;
  }
  int ExitCode() { return spawned_ && Wait() && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  int Signal() { return spawned_ && Wait() && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }
  void Kill(int sig) {
    if (!exited_) kill(pid_, sig);
  }

 private:
  // The terminal's controlling side in `master`, the path of its program side in `slave`.
  static bool OpenTerminal(int& master, std::string& slave) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return false;
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname(master) == nullptr) {
      close(master);
      master = -1;
      return false;
    }
    slave = ptsname(master);
    // Raw: the output arrives as the program wrote it, line ends untouched.
    const int side = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (side >= 0) {
      termios mode{};
      if (tcgetattr(side, &mode) == 0) {
        cfmakeraw(&mode);
        tcsetattr(side, TCSANOW, &mode);
      }
      winsize size{};
      size.ws_row = 50;
      size.ws_col = 120;
      ioctl(side, TIOCSWINSZ, &size);
      close(side);
    }
    return true;
  }
  // Copies what the program shows until its side of the terminal is closed.
  static void CopyTerminal(int master, const std::string& output) {
    const int file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char buf[4096];
    for (;;) {
      const ssize_t n = read(master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (file >= 0 && write(file, buf, static_cast<size_t>(n)) < 0) break;
    }
    if (file >= 0) close(file);
    close(master);
  }

  std::thread copier_;
  std::string output_;
  pid_t pid_ = 0;
  int status_ = 0;
  bool spawned_ = false;
  bool exited_ = false;
};

}  // namespace vtl::testing
