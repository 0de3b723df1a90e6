// Noticing that an output file lost its name while it is being written (its folder removed, the
// file deleted by hand). Writes to the open descriptor still succeed then, into a file nobody can
// reach any more: a writer that does not look records nothing while it seems to work.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "win/log.h"

namespace vtl::win {

// One per open output file, asked by its writer before each write (on the writing thread). It
// looks at the file at most once a second, so a write costs a clock read.
class OutputFileRemovalCheck {
 public:
  // True once the regular file behind `fd` has no name left (its link count is 0); the first
  // time, the log says so with `path`. A device (/dev/null) or a moved file is never removed.
  bool Removed(int fd, const std::string& path) {
    if (removed_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return false;
    next_ = now + std::chrono::seconds(1);
    looks_.fetch_add(1, std::memory_order_relaxed);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 0) return false;
    removed_ = true;
    Log(LogLevel::kInfo, "The output file " + path + " was removed while it was being written.");
    return true;
  }

  // How many times the checks of this process have looked at their files: a test waits for a
  // look rather than for the second between two.
  static uint64_t Looks() { return looks_.load(std::memory_order_relaxed); }

 private:
  inline static std::atomic<uint64_t> looks_{0};
  std::chrono::steady_clock::time_point next_{};
  bool removed_ = false;
};

}  // namespace vtl::win
