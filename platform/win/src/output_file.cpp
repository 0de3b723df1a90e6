#include "win/output_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vtl::win {

int OpenOutputFile(const char* path, int access, IfExists if_exists, mode_t mode) {
  const int flags = access | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  // A new name first: O_EXCL fails on any existing entry, a dangling symbolic link included.
  int fd = ::open(path, flags | O_CREAT | O_EXCL, mode);
  if (fd < 0 && errno == EEXIST && if_exists != IfExists::kFail) {
    // An existing name: O_NOFOLLOW makes a symbolic link fail with ELOOP.
    fd = ::open(path, flags);
  }
  if (fd < 0) return -1;
  // A character device is taken when named directly (a symbolic link to one is refused above):
  // /dev/null or /dev/full as an output is the user's choice. A FIFO or socket planted under
  // the name, which another user could read, is not.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode))) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  if (if_exists == IfExists::kTruncate && S_ISREG(st.st_mode) && st.st_size > 0 && ::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  // Writes block as usual once the file is known to be a regular one.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::string OutputFileErrorText(int error) {
  if (error == ELOOP) return "it is a symbolic link, which is not followed";
  if (error == EINVAL) return "it is neither a regular file nor a device";
  return std::strerror(error);
}

void MarkFileBeingWritten(int fd) {
  // A second mark by the same writer is no error.
  ::flock(fd, LOCK_EX | LOCK_NB);
}

bool FileBeingWritten(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool busy = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) busy = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // also gives back the shared lock just taken
  return busy;
}

}  // namespace vtl::win
