// The file writer: IFileSinkFilter2 on the filter; its input pin "in" takes samples through
// IMemInputPin (written at the byte position of the sample's start time when it has one)
// and random-access writes through IStream (Write, Seek, SetSize). The file is opened when
// the filter leaves the stopped state, or by the first stream call, and stays open after
// Stop so that an upstream multiplexer can finish its headers; it is closed when the pin
// disconnects, the file name changes or the filter goes away. A failed write answers a
// failure (STG_E_MEDIUMFULL when the disk is full) and posts EC_ERRORABORT once per run. A
// file removed while it is written (its folder deleted) is noticed within a second: the log
// says so and every later write fails, as a write to a full disk does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "dshow/base.h"
#include "internal.h"
#include "win/output_file.h"
#include "win/output_file_removal.h"
#include "win/text.h"

namespace vtl::dshow {
namespace {

HRESULT ErrnoResult(int err) {
  if (err == ENOSPC || err == EDQUOT || err == EFBIG) return STG_E_MEDIUMFULL;
  HRESULT hr = HResultFromErrno(err);
  return FAILED(hr) ? hr : STG_E_WRITEFAULT;
}

// What a write to a file that was removed under the writer answers.
constexpr HRESULT kFileRemoved = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

class FileWriter;

class WriterInput final : public BaseInputPin, public IStream {
 public:
  WriterInput(BaseFilter* f, FileWriter* w) : BaseInputPin(f, L"in"), writer_(w) {}

  VTL_FORWARD_IUNKNOWN(BaseInputPin)
  HRESULT QueryPinInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IStream || riid == IID_ISequentialStream) return GetInterface(static_cast<IStream*>(this), ppv);
    return BaseInputPin::QueryPinInterface(riid, ppv);
  }

  HRESULT CheckMediaType(const AM_MEDIA_TYPE* mt) override { return mt->majortype != GUID_NULL ? S_OK : S_FALSE; }
  void BreakConnect() override;
  HRESULT OnReceive(IMediaSample* sample) override;
  HRESULT OnEndOfStream() override {
    filter_->NotifyEvent(EC_COMPLETE, S_OK, reinterpret_cast<LONG_PTR>(static_cast<IBaseFilter*>(filter_)));
    return S_OK;
  }

  // IStream
  HRESULT Read(void* pv, ULONG cb, ULONG* read) override;
  HRESULT Write(const void* pv, ULONG cb, ULONG* written) override;
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* new_position) override;
  HRESULT SetSize(ULARGE_INTEGER size) override;
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override;
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* stat, DWORD flags) override;
  HRESULT Clone(IStream** out) override {
    if (out) *out = nullptr;
    return E_NOTIMPL;
  }

 private:
  FileWriter* writer_;
};

class FileWriter final : public BaseFilter, public IFileSinkFilter2 {
 public:
  FileWriter() : BaseFilter(CLSID_FileWriter), input_(this, this) {}
  ~FileWriter() override { CloseFile(); }

  VTL_FORWARD_IUNKNOWN(BaseFilter)
  HRESULT QueryFilterInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IFileSinkFilter || riid == IID_IFileSinkFilter2)
      return GetInterface(static_cast<IFileSinkFilter2*>(this), ppv);
    return BaseFilter::QueryFilterInterface(riid, ppv);
  }

  int GetPinCount() override { return 1; }
  BasePin* GetPin(int i) override { return i == 0 ? &input_ : nullptr; }

  HRESULT OnActive() override {
    ScopedLock l(file_m_);
    error_reported_ = false;
    CloseLocked();  // every run starts from a freshly opened file
    return OpenLocked();
  }

  // IFileSinkFilter2
  HRESULT SetFileName(LPCOLESTR file, const AM_MEDIA_TYPE* mt) override {
    if (!file) return E_POINTER;
    if (!*file) return E_INVALIDARG;
    ScopedLock fl(filter_lock_);
    if (state_ != State_Stopped) return VFW_E_NOT_STOPPED;
    // Check now that the file can be created, so a bad name fails here and not at run time.
    std::string path = vtl::win::ToUtf8(file);
    int fd = vtl::win::OpenOutputFile(path.c_str(), O_WRONLY, vtl::win::IfExists::kKeep, 0644);
    if (fd < 0) return ErrnoResult(errno);
    close(fd);
    ScopedLock l(file_m_);
    CloseLocked();
    name_w_ = file;
    path_ = path;
    FreeMediaType(type_);
    type_ = AM_MEDIA_TYPE{};
    if (mt) {
      HRESULT hr = CopyMediaType(&type_, mt);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  HRESULT GetCurFile(LPOLESTR* file, AM_MEDIA_TYPE* mt) override {
    if (!file) return E_POINTER;
    ScopedLock l(file_m_);
    *file = nullptr;
    if (mt) *mt = AM_MEDIA_TYPE{};
    if (name_w_.empty()) return S_OK;
    *file = static_cast<LPOLESTR>(CoTaskMemAlloc((name_w_.size() + 1) * sizeof(OLECHAR)));
    if (!*file) return E_OUTOFMEMORY;
    std::wmemcpy(*file, name_w_.c_str(), name_w_.size() + 1);
    if (mt) return CopyMediaType(mt, &type_);
    return S_OK;
  }

  HRESULT SetMode(DWORD flags) override {
    if (flags & ~AM_FILE_OVERWRITE) return E_INVALIDARG;
    ScopedLock l(file_m_);
    mode_ = flags;
    return S_OK;
  }
  HRESULT GetMode(DWORD* flags) override {
    if (!flags) return E_POINTER;
    ScopedLock l(file_m_);
    *flags = mode_;
    return S_OK;
  }

  // Stream access for the pin (file_m_ taken inside).
  HRESULT WriteAt(const void* pv, ULONG cb, int64_t pos, ULONG* written) {
    HRESULT hr;
    {
      ScopedLock l(file_m_);
      hr = WriteAtLocked(pv, cb, pos, written);
    }
    return Report(hr);
  }
  HRESULT WriteHere(const void* pv, ULONG cb, ULONG* written) {
    HRESULT hr;
    {
      ScopedLock l(file_m_);
      hr = WriteAtLocked(pv, cb, pos_, written);
    }
    return Report(hr);
  }
  HRESULT ReadHere(void* pv, ULONG cb, ULONG* read_count) {
    ScopedLock l(file_m_);
    if (read_count) *read_count = 0;
    HRESULT hr = OpenLocked();
    if (FAILED(hr)) return hr;
    ssize_t n = pread(fd_, pv, cb, pos_);
    if (n < 0) return ErrnoResult(errno);
    pos_ += n;
    if (read_count) *read_count = static_cast<ULONG>(n);
    return static_cast<ULONG>(n) == cb ? S_OK : S_FALSE;
  }
  HRESULT SeekTo(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* new_position) {
    ScopedLock l(file_m_);
    HRESULT hr = OpenLocked();
    if (FAILED(hr)) return hr;
    int64_t base = 0;
    if (origin == STREAM_SEEK_CUR) {
      base = pos_;
    } else if (origin == STREAM_SEEK_END) {
      struct stat st {};
      if (fstat(fd_, &st) != 0) return ErrnoResult(errno);
      base = st.st_size;
    } else if (origin != STREAM_SEEK_SET) {
      return STG_E_INVALIDFUNCTION;
    }
    int64_t target = base + move.QuadPart;
    if (target < 0) return STG_E_INVALIDFUNCTION;
    pos_ = target;
    if (new_position) new_position->QuadPart = static_cast<ULONGLONG>(pos_);
    return S_OK;
  }
  HRESULT Resize(ULARGE_INTEGER size) {
    if (size.QuadPart > static_cast<ULONGLONG>(INT64_MAX)) return STG_E_INVALIDFUNCTION;
    HRESULT hr;
    {
      ScopedLock l(file_m_);
      hr = OpenLocked();
      if (SUCCEEDED(hr) && ftruncate(fd_, static_cast<off_t>(size.QuadPart)) != 0) hr = ErrnoResult(errno);
    }
    return Report(hr);
  }
  HRESULT Flush() {
    HRESULT hr = S_OK;
    {
      ScopedLock l(file_m_);
      if (fd_ >= 0 && fdatasync(fd_) != 0) hr = ErrnoResult(errno);
    }
    return Report(hr);
  }
  HRESULT StatFile(STATSTG* stat, DWORD flags) {
    ScopedLock l(file_m_);
    *stat = STATSTG{};
    stat->type = STGTY_STREAM;
    if (fd_ >= 0) {
      struct stat st {};
      if (fstat(fd_, &st) == 0) stat->cbSize.QuadPart = static_cast<ULONGLONG>(st.st_size);
    }
    if (!(flags & STATFLAG_NONAME) && !name_w_.empty()) {
      stat->pwcsName = static_cast<LPOLESTR>(CoTaskMemAlloc((name_w_.size() + 1) * sizeof(OLECHAR)));
      if (!stat->pwcsName) return E_OUTOFMEMORY;
      std::wmemcpy(stat->pwcsName, name_w_.c_str(), name_w_.size() + 1);
    }
    return S_OK;
  }
  void CloseFile() {
    ScopedLock l(file_m_);
    CloseLocked();
  }

 private:
  HRESULT OpenLocked() {
    if (fd_ >= 0) return S_OK;
    if (path_.empty()) return E_UNEXPECTED;  // no file name set
    const vtl::win::IfExists existing = mode_ & AM_FILE_OVERWRITE ? vtl::win::IfExists::kTruncate
                                                                  : vtl::win::IfExists::kKeep;
    fd_ = vtl::win::OpenOutputFile(path_.c_str(), O_RDWR, existing, 0644);
    if (fd_ < 0) return ErrnoResult(errno);
    vtl::win::MarkFileBeingWritten(fd_);  // another session does not move it aside meanwhile
    removal_ = {};
    pos_ = 0;
    return S_OK;
  }
  void CloseLocked() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    pos_ = 0;
  }

  HRESULT WriteAtLocked(const void* pv, ULONG cb, int64_t pos, ULONG* written) {
    if (written) *written = 0;
    if (!pv && cb) return STG_E_INVALIDPOINTER;
    HRESULT hr = OpenLocked();
    if (FAILED(hr)) return hr;
    if (removal_.Removed(fd_, path_)) return kFileRemoved;
    const BYTE* p = static_cast<const BYTE*>(pv);
    ULONG done = 0;
    while (done < cb) {
      ssize_t n = pwrite(fd_, p + done, cb - done, pos + done);
      if (n < 0) {
        if (errno == EINTR) continue;
        hr = ErrnoResult(errno);
        break;
      }
      if (n == 0) {
        hr = STG_E_MEDIUMFULL;
        break;
      }
      done += static_cast<ULONG>(n);
    }
    pos_ = pos + done;
    if (written) *written = done;
    return FAILED(hr) ? hr : S_OK;
  }

  // Reports a write failure to the graph once per run (without our locks held) and hands
  // the result back.
  HRESULT Report(HRESULT hr) {
    if (SUCCEEDED(hr) || error_reported_.exchange(true)) return hr;
    NotifyEvent(EC_ERRORABORT, hr, 0);
    return hr;
  }

  WriterInput input_;
  std::mutex file_m_;
  std::wstring name_w_;
  std::string path_;
  AM_MEDIA_TYPE type_{};
  DWORD mode_ = 0;
  int fd_ = -1;
  int64_t pos_ = 0;
  vtl::win::OutputFileRemovalCheck removal_;
  std::atomic<bool> error_reported_{false};
};

void WriterInput::BreakConnect() {
  writer_->CloseFile();
  BaseInputPin::BreakConnect();
}

HRESULT WriterInput::OnReceive(IMediaSample* sample) {
  BYTE* data = nullptr;
  HRESULT hr = sample->GetPointer(&data);
  if (FAILED(hr)) return hr;
  LONG len = sample->GetActualDataLength();
  if (len <= 0) return S_OK;
  REFERENCE_TIME start = 0, stop = 0;
  ULONG written = 0;
  // A sample with a start time is written at that byte position.
  if (SUCCEEDED(sample->GetTime(&start, &stop)) && start >= 0)
    hr = writer_->WriteAt(data, static_cast<ULONG>(len), start, &written);
  else
    hr = writer_->WriteHere(data, static_cast<ULONG>(len), &written);
  return hr;
}

HRESULT WriterInput::Read(void* pv, ULONG cb, ULONG* read) {
  if (!pv) return STG_E_INVALIDPOINTER;
  return writer_->ReadHere(pv, cb, read);
}
HRESULT WriterInput::Write(const void* pv, ULONG cb, ULONG* written) { return writer_->WriteHere(pv, cb, written); }
HRESULT WriterInput::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* new_position) {
  return writer_->SeekTo(move, origin, new_position);
}
HRESULT WriterInput::SetSize(ULARGE_INTEGER size) { return writer_->Resize(size); }
HRESULT WriterInput::Commit(DWORD) { return writer_->Flush(); }
HRESULT WriterInput::Stat(STATSTG* stat, DWORD flags) {
  if (!stat) return STG_E_INVALIDPOINTER;
  return writer_->StatFile(stat, flags);
}

}  // namespace

HRESULT CreateFileWriter(IUnknown* outer, REFIID riid, void** ppv) {
  return CreatePlainObject<FileWriter>(outer, riid, ppv);
}

}  // namespace vtl::dshow
