// The ZKM writer's output: a file read and written at explicit 64-bit positions (`Win32File`,
// named after the platform calls it stands in for), and `BufferedOutputStream`, a seekable
// byte stream with a write buffer and big-endian integer helpers over it.
//
// Results are 32-bit codes, 0 for success. Unlike a stream that drops its file's write
// results, every failure here reaches the caller: a failed write, flush or close is returned,
// and the stream keeps its first failure so that every later operation reports it too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vtl::zktmux::zkm {

constexpr uint32_t kOk = 0;
constexpr uint32_t kErrNullArgument = 0xC0080001u;
constexpr uint32_t kErrOpen = 0xC00C0001u;
constexpr uint32_t kErrRead = 0xC00C0002u;
constexpr uint32_t kErrWrite = 0xC00C0003u;
constexpr uint32_t kErrTruncate = 0xC00C0005u;
// The disk is full: the storage medium's own code, so that a session can say so.
constexpr uint32_t kErrDiskFull = 0x80030070u;  // STG_E_MEDIUMFULL
// The file was removed while it was being written (its folder deleted): the system's "file not
// found", as the platform's file writer answers it.
constexpr uint32_t kErrRemoved = 0x80070002u;
constexpr uint32_t kQueryNotSupported = 0x400D0004u;

inline bool Failed(uint32_t r) { return (r & 0x80000000u) != 0; }

class Win32File {
 public:
  enum Mode { kRead = 0, kCreateAlways = 1, kOpenAlways = 2 };

  Win32File(Mode mode, bool delete_on_destruction) : mode_(mode), delete_on_destruction_(delete_on_destruction) {}
  ~Win32File();
  Win32File(const Win32File&) = delete;
  Win32File& operator=(const Win32File&) = delete;

  // Opens `path` in the object's mode (create-always truncates, open-always keeps the content;
  // both read-write, created with mode 0644).
  uint32_t Open(const wchar_t* path);
  uint32_t Truncate(uint64_t position);
  // The file's size, 0 on failure.
  uint64_t Size();
  // Closes the handle; a failing close (a late write error) is reported.
  uint32_t Close();
  uint32_t Read(uint64_t position, uint32_t length, void* buffer);
  uint32_t Read(uint64_t position, uint32_t length, uint32_t* read, void* buffer);
  // Writes all `length` bytes at `position`, or fails.
  uint32_t Write(uint64_t position, uint32_t length, const void* data);
  uint32_t Commit() { return kOk; }
  bool is_open() const { return fd_ >= 0; }
  // errno of the last failure, for messages.
  int last_errno() const { return errno_; }
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  Mode mode_;
  bool delete_on_destruction_;
  std::string path_;  // UTF-8
  int fd_ = -1;
  int errno_ = 0;
};

class BufferedOutputStream {
 public:
  enum ByteOrder { kLittleEndian = 1, kBigEndian = 0 };

  // Takes over `file` when delete_file is set (it is then closed and destroyed with the stream).
  BufferedOutputStream(Win32File* file, size_t buffer_size, ByteOrder order, uint64_t base_position, bool close_file,
                       bool delete_file);
  ~BufferedOutputStream();
  BufferedOutputStream(const BufferedOutputStream&) = delete;
  BufferedOutputStream& operator=(const BufferedOutputStream&) = delete;

  uint32_t Tell(uint64_t* position) const;
  uint64_t tell() const { return base_ + fill_; }
  // Flushes and moves the buffer's base, unless `position` is where the stream already is.
  uint32_t Seek(uint64_t position);
  uint32_t WriteByte(uint8_t v);
  uint32_t Write16(uint16_t v);
  uint32_t Write32(uint32_t v);
  uint32_t Write32Block(uint32_t v) { return Write32(v); }
  uint32_t Write64(uint64_t v);
  uint32_t WriteZeros(uint64_t n);
  // Buffered when it fits; otherwise the buffer is filled and flushed, and the rest goes straight
  // to the file when it is larger than half the buffer, else into the buffer.
  uint32_t Write(size_t length, const void* data);
  uint32_t Flush(bool commit);
  // Final flush and, as configured, close and destroy the file; reports the first failure.
  uint32_t Close();

  // First failure so far (kOk when none).
  uint32_t error() const { return error_; }
  Win32File* file() const { return file_; }

 private:
  uint32_t Fail(uint32_t code) {
    if (!error_) error_ = code;
    return error_;
  }

  Win32File* file_;
  std::vector<uint8_t> buffer_;
  size_t fill_ = 0;
  ByteOrder order_;
  uint64_t base_;
  bool close_file_;
  bool delete_file_;
  bool closed_ = false;
  uint32_t error_ = kOk;
};

}  // namespace vtl::zktmux::zkm
