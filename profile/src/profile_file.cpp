/*
 * Loads a whole profile file into memory under a size limit and turns the outcome into a status
 * and a message. Only regular files are accepted, and any result but success leaves the byte
 * string empty.
 */
#include "profile/profile_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "profile/xml.h"

namespace vtl {
namespace {

// Groups the errors of a failed open. Those that mean the path leads nowhere share one status, so
// the user gets the plain not-found message instead of a system error.
ProfileFileStatus StatusOfError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return ProfileFileStatus::kNotFound;
    case ENXIO:  // a FIFO or socket nobody serves
    case EISDIR: return ProfileFileStatus::kNotAFile;
    default: return ProfileFileStatus::kUnreadable;
  }
}

}  // namespace

ProfileFileStatus ReadProfileFile(const std::wstring& path, std::string& bytes, int* system_error) {
  bytes.clear();
  if (system_error) *system_error = 0;
  if (path.empty()) return ProfileFileStatus::kNotFound;
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(path_from_wide(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (system_error) *system_error = errno;
    return StatusOfError(errno);
  }
  struct stat st {};
  ProfileFileStatus status = ProfileFileStatus::kOk;
  // Asks the open descriptor, not the path, so the type and size belong to the very file that will
  // be read.
  if (::fstat(fd, &st) != 0) {
    if (system_error) *system_error = errno;
    status = ProfileFileStatus::kUnreadable;
  } else if (!S_ISREG(st.st_mode)) {
    status = ProfileFileStatus::kNotAFile;
  } else if (static_cast<unsigned long long>(st.st_size) > kMaxProfileBytes) {
    status = ProfileFileStatus::kTooLarge;
  } else {
    // The size is a hint only (the file may grow while it is read): reading stops one byte past
    // the limit whatever it says.
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      // At least 1 on every pass, since the loop ends once the limit is exceeded. A request for 0
      // bytes would return 0 and be mistaken for the end of the file.
      const size_t room = kMaxProfileBytes + 1 - bytes.size();
      const ssize_t n = ::read(fd, buf, room < sizeof buf ? room : sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        if (system_error) *system_error = errno;
        status = ProfileFileStatus::kUnreadable;
        break;
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<size_t>(n));
      // The one extra byte tells a file of exactly the limit, which is accepted, from a longer
      // one.
      if (bytes.size() > kMaxProfileBytes) {
        status = ProfileFileStatus::kTooLarge;
        break;
      }
    }
  }
  ::close(fd);
  if (status != ProfileFileStatus::kOk) {
    bytes.clear();
    // clear() alone may keep the memory, which can be as large as the limit.
    bytes.shrink_to_fit();
  }
  return status;
}

std::wstring ProfileFileErrorText(ProfileFileStatus status, const std::wstring& path, int system_error) {
  switch (status) {
    case ProfileFileStatus::kOk: return {};
    case ProfileFileStatus::kTooLarge:
      // Shifting right by 20 turns bytes into whole MiB.
      return L"The profile " + path + L" is larger than " + std::to_wstring(kMaxProfileBytes >> 20) +
             L" MiB; it is not read.";
    case ProfileFileStatus::kUnreadable:
      // The system's reason is added only when there is an error number.
      return L"The profile " + path + L" cannot be read" +
             (system_error ? L": " + widen_latin1(std::strerror(system_error)) : std::wstring()) + L".";
    case ProfileFileStatus::kNotFound:
    case ProfileFileStatus::kNotAFile: break;
  }
  return L"The application cannot find the specified profile.";
}

}  // namespace vtl
