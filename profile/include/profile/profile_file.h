// Reading a profile file whole, within bounds: every reader of profiles (the console, the
// engine's start-up, the OS-launch registration, the launcher, the windowed program's File
// Open, vtl-profile) opens its file through this, so that a name pointing at a folder, a FIFO,
// a device such as /dev/zero or a huge file gets a clear answer instead of a crash, a hang or
// the machine's memory.
#pragma once

#include <cstddef>
#include <streambuf>
#include <string>
#include <string_view>

namespace vtl {

// No profile is larger; the largest the programs write are a few kilobytes.
inline constexpr size_t kMaxProfileBytes = size_t(64) << 20;

enum class ProfileFileStatus {
  kOk,
  kNotFound,    // no such file, or a folder on the way is missing
  kNotAFile,    // a folder, FIFO, socket or device
  kTooLarge,    // above kMaxProfileBytes
  kUnreadable,  // no permission, or a read error
};

// Reads the regular file at `path` (a wide path, UTF-8 on disk) into `bytes`. Opening never
// blocks (a FIFO is refused, not waited on) and no more than kMaxProfileBytes + 1 bytes are
// read whatever the file claims. `bytes` is left empty on failure; `system_error`, when given,
// receives the system's error number of a kUnreadable.
ProfileFileStatus ReadProfileFile(const std::wstring& path, std::string& bytes, int* system_error = nullptr);

// The user's words for a failed read: "The application cannot find the specified profile."
// for a file that is not there or not a file, a sentence naming the limit or the system's
// reason otherwise. No line end.
std::wstring ProfileFileErrorText(ProfileFileStatus status, const std::wstring& path, int system_error = 0);

// A read-only stream buffer over bytes held elsewhere, for the XML reader.
class ByteSource : public std::streambuf {
 public:
  explicit ByteSource(std::string_view bytes) {
    char* p = const_cast<char*>(bytes.data());
    setg(p, p, p + bytes.size());
  }
};

}  // namespace vtl
