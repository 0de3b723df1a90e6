// Feeds arbitrary bytes to the encoder filter as a persisted settings stream (IPersistStream
// Load, then Save and Load of what it saved) and as a "custom.ini" file. Whatever the bytes,
// loading must end with a record the codec applies or ignores, and the INI reader must
// never read outside the file's text.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filter/vp6_filter.h"

namespace {

class BytesStream : public IStream {
 public:
  std::vector<uint8_t> data;
  size_t pos = 0;
  virtual ~BytesStream() = default;
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Read(void* pv, ULONG cb, ULONG* read) override {
    ULONG n = static_cast<ULONG>(std::min<size_t>(cb, data.size() - pos));
    if (n) std::memcpy(pv, data.data() + pos, n);
    pos += n;
    if (read) *read = n;
    return n == cb ? S_OK : S_FALSE;
  }
  HRESULT Write(const void* pv, ULONG cb, ULONG* written) override {
    data.insert(data.end(), static_cast<const uint8_t*>(pv), static_cast<const uint8_t*>(pv) + cb);
    if (written) *written = cb;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER, DWORD, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  HRESULT CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return E_NOTIMPL; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  HRESULT Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  HRESULT Clone(IStream**) override { return E_NOTIMPL; }
};

const std::string& IniFolder() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/vp6iniXXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LONG modules = 0;
  auto* f = new vtl::vp6filter::FilterZktEncVP6(&modules, nullptr);
  BytesStream in;
  in.data.assign(data, data + size);
  (void)f->Load(&in);
  BytesStream saved;
  if (f->Save(&saved, TRUE) == S_OK) {
    if (saved.data.size() != vtl::vp6filter::kPersistSize) __builtin_trap();
    (void)f->Load(&saved);
  }
  f->nondelegating()->Release();

  const std::string path = IniFolder() + "/custom.ini";
  if (FILE* fp = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    double log_duration = 60, session = 600;
    const std::string& folder = IniFolder();
    vtl::vp6filter::ReadCustomIni(std::wstring(folder.begin(), folder.end()), &log_duration, &session);
  }
  return 0;
}
