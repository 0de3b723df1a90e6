/*
 * Emulates the COM runtime calls for error translation, task memory, per-thread initialization and
 * class creation. Creation functions sit in one process-wide map keyed by class id and guarded by
 * a mutex. A class has to be registered before CoCreateInstance can find it, but the
 * initialization count is not consulted there.
 */
#include "win/com.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

HRESULT HResultFromErrno(int err) {
  switch (err) {
    case 0: return S_OK;
    case ENOENT: return HRESULT_FROM_WIN32(2);   // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return HRESULT_FROM_WIN32(3);  // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM: return E_ACCESSDENIED;
    case ENOMEM: return E_OUTOFMEMORY;
    case ENOSPC:
    case EDQUOT: return HRESULT_FROM_WIN32(112);  // ERROR_DISK_FULL
    case EEXIST: return HRESULT_FROM_WIN32(80);   // ERROR_FILE_EXISTS
    case EINVAL: return E_INVALIDARG;
    case EBADF: return E_HANDLE;
    case EIO: return STG_E_WRITEFAULT;
    default: return E_FAIL;
  }
}

// A zero size is raised to one byte, so a null result means failure even for an empty request.
void* CoTaskMemAlloc(size_t size) { return std::malloc(size ? size : 1); }
void* CoTaskMemRealloc(void* p, size_t size) { return std::realloc(p, size ? size : 1); }
void CoTaskMemFree(void* p) { std::free(p); }

namespace {
thread_local int g_coinit = 0;

struct Registry {
  std::mutex mu;
  std::unordered_map<GUID, ClassCreateFn> map;
};
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: registrations run from static init
  return *r;
}
}  // namespace

HRESULT CoInitialize(void* reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }
// The first call on a thread returns S_OK; nested calls return S_FALSE but still count and need
// their own CoUninitialize.
HRESULT CoInitializeEx(void*, DWORD) { return g_coinit++ == 0 ? S_OK : S_FALSE; }
void CoUninitialize() {
  if (g_coinit > 0) --g_coinit;
}
int CoInitializeCount() { return g_coinit; }

bool CoRegisterClass(REFCLSID clsid, ClassCreateFn fn) {
  if (!fn) return false;
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  // Registering an id again replaces the earlier function.
  r.map[clsid] = fn;
  return true;
}

void CoUnregisterClass(REFCLSID clsid) {
  auto& r = registry();
  std::lock_guard<std::mutex> lk(r.mu);
  r.map.erase(clsid);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // An aggregated object must first be asked for IUnknown.
  if (outer && riid != IID_IUnknown) return E_INVALIDARG;
  // The pointer is copied out so that the function runs without the lock and may itself create or
  // register classes.
  ClassCreateFn fn = nullptr;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lk(r.mu);
    auto it = r.map.find(clsid);
    if (it != r.map.end()) fn = it->second;
  }
  if (!fn) return REGDB_E_CLASSNOTREG;
  return fn(outer, riid, ppv);
}
