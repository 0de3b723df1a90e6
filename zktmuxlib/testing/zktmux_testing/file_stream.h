// Streams standing in for the platform's file writer in tests: a plain POSIX file, and memory
// with a write budget.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dshow/ole.h"
#include "dshow_testing/stream_stub.h"

class FileStream : public vtl::dshow_testing::StreamStub {
 public:
  explicit FileStream(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)) {}
  ~FileStream() override {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
    ++writes;
    ssize_t n = ::write(fd_, pv, cb);
    if (n < 0) return HResultFromErrno(errno);
    if (written) *written = static_cast<ULONG>(n);
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* np) override {
    off_t r = lseek(fd_, move.QuadPart,
                    origin == STREAM_SEEK_SET   ? SEEK_SET
                    : origin == STREAM_SEEK_CUR ? SEEK_CUR
                                                : SEEK_END);
    if (r < 0) return HResultFromErrno(errno);
    if (np) np->QuadPart = static_cast<ULONGLONG>(r);
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER n) override {
    return ftruncate(fd_, static_cast<off_t>(n.QuadPart)) == 0 ? S_OK : E_FAIL;
  }
  size_t writes = 0;

 private:
  int fd_;
};

namespace muxtest {

// The stream over memory, on the IStream base `Base` gives (a stream of its own, or one
// interface of an object that is also a pin). `budget` bytes may be written in total; a write
// beyond it fails with STG_E_MEDIUMFULL and writes nothing.
template <class Base>
class MemoryStreamOf : public Base {
 public:
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  size_t budget = SIZE_MAX;
  size_t written_total = 0;
  int writes = 0;

  HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
    ++writes;
    if (written) *written = 0;
    if (written_total + cb > budget) return STG_E_MEDIUMFULL;
    if (bytes.size() < pos + cb) bytes.resize(pos + cb);
    std::memcpy(bytes.data() + pos, pv, cb);
    pos += cb;
    written_total += cb;
    if (written) *written = cb;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* np) override {
    int64_t base = origin == STREAM_SEEK_SET   ? 0
                   : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(pos)
                                               : static_cast<int64_t>(bytes.size());
    int64_t to = base + move.QuadPart;
    if (to < 0) return STG_E_INVALIDFUNCTION;
    pos = static_cast<size_t>(to);
    if (np) np->QuadPart = pos;
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER n) override {
    bytes.resize(static_cast<size_t>(n.QuadPart));
    return S_OK;
  }
};

// A stream over memory the test owns.
using MemoryStream = MemoryStreamOf<vtl::dshow_testing::StreamStub>;

}  // namespace muxtest
