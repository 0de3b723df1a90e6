// A plain POSIX file behind IStream, standing in for the platform's file writer in tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "dshow/ole.h"

class FileStream : public IStream {
 public:
  explicit FileStream(const std::string& path) : fd_(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644)) {}
  ~FileStream() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Read(void*, ULONG, ULONG*) override { return E_NOTIMPL; }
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
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }
  size_t writes = 0;

 private:
  int fd_;
};
