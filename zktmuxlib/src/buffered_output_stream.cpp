/*
 * Puts bytes into a file through one memory buffer, at explicit file offsets, so the descriptor's
 * own position plays no part. BufferedOutputStream gathers small writes in buffer_; when that is
 * full, Flush hands it to Win32File, which repeats pwrite until the whole length is stored or an
 * error comes. base_ is the file offset where the buffered bytes will go and fill_ is their count.
 * Once error_ is set, Write and Flush return it without touching the file, and Close returns it at
 * the end.
 */
#include "zktmux/buffered_output_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "win/output_file.h"
#include "win/text.h"

namespace vtl::zktmux::zkm {

Win32File::~Win32File() {
  Close();
  if (delete_on_destruction_ && !path_.empty()) unlink(path_.c_str());
}

uint32_t Win32File::Open(const wchar_t* path) {
  if (!path) return kErrNullArgument;
  try {
    path_ = vtl::win::ToUtf8(path);
  } catch (const std::bad_alloc&) {
    // path_ and a file opened earlier are left as they were, because Close has not run yet.
    return kErrOpen;
  }
  Close();
  if (mode_ == kRead) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  } else {
    // A file this program writes: created without following a symbolic link, and marked as
    // being written so that another session does not move it aside.
    fd_ = vtl::win::OpenOutputFile(path_.c_str(), O_RDWR,
                                   mode_ == kCreateAlways ? vtl::win::IfExists::kTruncate : vtl::win::IfExists::kKeep,
                                   0644);
    if (fd_ >= 0) vtl::win::MarkFileBeingWritten(fd_);
  }
  if (fd_ < 0) {
    errno_ = errno;
    return kErrOpen;
  }
  return kOk;
}

uint32_t Win32File::Truncate(uint64_t position) {
  if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(position)) != 0) {
    errno_ = fd_ < 0 ? EBADF : errno;
    return kErrTruncate;
  }
  return kOk;
}

// 0 stands for an empty file, a closed one and a failed fstat alike.
uint64_t Win32File::Size() {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

namespace {
// A write that failed for want of room says so, not as any other write error.
uint32_t WriteError(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG ? kErrDiskFull : kErrWrite; }
}  // namespace

uint32_t Win32File::Close() {
  if (fd_ < 0) return kOk;
  int r = ::close(fd_);
  // Forgotten before the result is checked: a descriptor must not be closed again after a failed
  // close, as its number may already belong to another file.
  fd_ = -1;
  if (r != 0) {
    errno_ = errno;
    return WriteError(errno_);
  }
  return kOk;
}

// A short read at the end of the file passes as success here; only a read that got nothing is an
// error.
uint32_t Win32File::Read(uint64_t position, uint32_t length, void* buffer) {
  uint32_t got = 0;
  uint32_t r = Read(position, length, &got, buffer);
  if (Failed(r)) return r;
  return (length > 0 && got == 0) ? kErrRead : kOk;
}

// Repeats pread until length bytes are in or the file ends. At offset 100 of a 150-byte file, a
// request for 80 gets 50, then 0, and returns kOk with *read = 50. On an error *read stays 0 even
// if some bytes have reached the buffer.
uint32_t Win32File::Read(uint64_t position, uint32_t length, uint32_t* read, void* buffer) {
  if (read) *read = 0;
  if (fd_ < 0) {
    errno_ = EBADF;
    return kErrRead;
  }
  if (length && !buffer) return kErrNullArgument;
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, static_cast<uint8_t*>(buffer) + done, length - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      errno_ = errno;
      return kErrRead;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (read) *read = done;
  return kOk;
}

uint32_t Win32File::Write(uint64_t position, uint32_t length, const void* data) {
  if (fd_ < 0) {
    errno_ = EBADF;
    return kErrWrite;
  }
  if (length && !data) return kErrNullArgument;
  uint32_t done = 0;
  while (done < length) {
    ssize_t n =
        ::pwrite(fd_, static_cast<const uint8_t*>(data) + done, length - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      errno_ = errno;
      return WriteError(errno_);
    }
    // Without this exit a pwrite that stores nothing would keep the loop going for ever.
    if (n == 0) {
      errno_ = ENOSPC;
      return kErrDiskFull;
    }
    done += static_cast<uint32_t>(n);
  }
  return kOk;
}

// ---------------------------------------------------------------------------------------------

BufferedOutputStream::BufferedOutputStream(Win32File* file, size_t buffer_size, ByteOrder order, uint64_t base_position,
                                           bool close_file, bool delete_file)
    : file_(file),
      buffer_(buffer_size ? buffer_size : 1),
      order_(order),
      base_(base_position),
      close_file_(close_file),
      delete_file_(delete_file) {}

BufferedOutputStream::~BufferedOutputStream() { Close(); }

uint32_t BufferedOutputStream::Close() {
  // The destructor calls Close again; a second call must not touch a file that its owner may have
  // freed since.
  if (closed_) return error_;
  closed_ = true;
  Flush(false);
  // The file is closed even after a failed flush. One that is about to be deleted is closed here
  // first, because its destructor would drop the error.
  if (file_ && (close_file_ || delete_file_)) {
    uint32_t r = file_->Close();
    if (Failed(r)) Fail(r);
  }
  if (delete_file_) {
    delete file_;
    file_ = nullptr;
  }
  return error_;
}

uint32_t BufferedOutputStream::Tell(uint64_t* position) const {
  if (!position) return kErrNullArgument;
  *position = tell();
  return kOk;
}

uint32_t BufferedOutputStream::Seek(uint64_t position) {
  // Staying at the current position costs nothing; any other move writes out the buffer and
  // commits the file first.
  if (position == tell()) return error_;
  uint32_t r = Flush(true);
  if (Failed(r)) return r;
  fill_ = 0;
  base_ = position;
  return kOk;
}

uint32_t BufferedOutputStream::WriteByte(uint8_t v) { return Write(1, &v); }

uint32_t BufferedOutputStream::Write16(uint16_t v) {
  uint8_t b[2];
  if (order_ == kLittleEndian) {
    std::memcpy(b, &v, 2);
  } else {
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
  }
  return Write(2, b);
}

uint32_t BufferedOutputStream::Write32(uint32_t v) {
  uint8_t b[4];
  if (order_ == kLittleEndian) {
    std::memcpy(b, &v, 4);
  } else {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  }
  return Write(4, b);
}

uint32_t BufferedOutputStream::Write64(uint64_t v) {
  uint8_t b[8];
  if (order_ == kLittleEndian) {
    std::memcpy(b, &v, 8);
  } else {
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
  }
  return Write(8, b);
}

uint32_t BufferedOutputStream::WriteZeros(uint64_t n) {
  static const uint8_t kZeros[4096] = {};
  while (n > 0) {
    size_t k = n > sizeof kZeros ? sizeof kZeros : static_cast<size_t>(n);
    uint32_t r = Write(k, kZeros);
    if (Failed(r)) return r;
    n -= k;
  }
  return kOk;
}

// With a 1000-byte buffer holding 900 bytes, a write of 500 copies 100, flushes 1000 and keeps 400
// in the buffer. A write of 1700 leaves 1600 after the flush, more than half the buffer, so these
// go straight to the file. Data that exactly fills the buffer stays there until a later call.
uint32_t BufferedOutputStream::Write(size_t length, const void* data) {
  if (error_) return error_;
  if (length == 0) return kOk;
  if (!data) return kErrNullArgument;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  size_t room = buffer_.size() - fill_;
  if (length <= room) {
    std::memcpy(buffer_.data() + fill_, p, length);
    fill_ += length;
    return kOk;
  }
  std::memcpy(buffer_.data() + fill_, p, room);
  fill_ += room;
  p += room;
  length -= room;
  uint32_t r = Flush(false);
  if (Failed(r)) return r;
  while (length > buffer_.size() / 2) {
    if (!file_) return Fail(kErrWrite);
    // Win32File::Write takes a 32-bit length, so larger data goes out in pieces of at most 1 GiB.
    uint32_t chunk = length > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(length);
    r = file_->Write(base_, chunk, p);
    if (Failed(r)) return Fail(r);
    base_ += chunk;
    p += chunk;
    length -= chunk;
  }
  if (length) {
    std::memcpy(buffer_.data(), p, length);
    fill_ = length;
  }
  return kOk;
}

uint32_t BufferedOutputStream::Flush(bool commit) {
  if (error_) return error_;
  if (fill_ > 0) {
    if (!file_) return Fail(kErrWrite);
    uint32_t r = file_->Write(base_, static_cast<uint32_t>(fill_), buffer_.data());
    if (Failed(r)) {
      fill_ = 0;  // the bytes are lost; the failure stays reported
      return Fail(r);
    }
    base_ += fill_;
    fill_ = 0;
  }
  if (commit && file_) {
    uint32_t r = file_->Commit();
    if (Failed(r)) return Fail(r);
  }
  return kOk;
}

}  // namespace vtl::zktmux::zkm
