/*
 * Maps the Win32 module calls onto the dynamic loader. Each successful load counts its handle in
 * one mutex-guarded table, and symbol lookup, unloading and file-name queries accept a non-null
 * handle only while it is in there. Failures go to SetLastError, while the loader's own message
 * for a failed load is kept per thread and read back with LastLoadError.
 */
#include "win/library.h"

#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <cwchar>
#include <mutex>
#include <unordered_map>

#include "win/paths.h"
#include "win/text.h"

namespace {

// Modules loaded through LoadLibrary, with their load counts: only these handles are passed
// to the loader, so a stale or foreign handle is rejected instead of crashing it.
struct Modules {
  std::mutex mu;
  std::unordered_map<void*, int> loaded;
};
Modules& modules() {
  // Allocated once and never deleted, so the table still exists for code that runs during static
  // destruction.
  static auto* m = new Modules;
  return *m;
}

thread_local std::string t_load_error;

}  // namespace

HMODULE LoadLibraryA(LPCSTR path) {
  if (!path || !*path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* h = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    t_load_error = e ? e : "cannot load";
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Modules& m = modules();
  std::lock_guard<std::mutex> lk(m.mu);
  // dlopen returns the same handle for a library that is already loaded: a second load raises the
  // count to 2, and two FreeLibrary calls must follow before the handle is refused.
  ++m.loaded[h];
  return static_cast<HMODULE>(h);
}

HMODULE LoadLibraryW(LPCWSTR path) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string p = vtl::win::ToUtf8(path);
  return LoadLibraryA(p.c_str());
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (!name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  {
    Modules& m = modules();
    std::lock_guard<std::mutex> lk(m.mu);
    if (!m.loaded.count(module)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  void* sym = ::dlsym(module, name);
  if (!sym) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(sym);
}

BOOL FreeLibrary(HMODULE module) {
  Modules& m = modules();
  {
    // The lock ends before dlclose, because destructors run by the unload may call back into these
    // functions and the mutex is not recursive.
    std::lock_guard<std::mutex> lk(m.mu);
    auto it = m.loaded.find(module);
    if (it == m.loaded.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (--it->second == 0) m.loaded.erase(it);
  }
  ::dlclose(module);
  return TRUE;
}

namespace vtl::win {
std::string LastLoadError() { return t_load_error; }
}  // namespace vtl::win

namespace {
template <class Ch>
DWORD CopyName(const std::basic_string<Ch>& s, Ch* buffer, DWORD size) {
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // The size includes the terminator: with size 4, "abc" fits and returns 3, while "abcd" is cut
  // to "abc" and returns 4. A result equal to size means truncation.
  if (s.size() + 1 > size) {
    std::copy(s.begin(), s.begin() + (size - 1), buffer);
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(s.begin(), s.end(), buffer);
  buffer[s.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(s.size());
}

bool ModulePath(HMODULE module, std::wstring* out) {
  // A null module stands for the running program and needs no table entry.
  if (!module) {
    *out = vtl::win::ProgramFile();
    return !out->empty();
  }
  {
    Modules& m = modules();
    std::lock_guard<std::mutex> lk(m.mu);
    if (!m.loaded.count(module)) return false;
  }
  link_map* lm = nullptr;
  if (::dlinfo(module, RTLD_DI_LINKMAP, &lm) != 0 || !lm || !lm->l_name || !*lm->l_name) return false;
  *out = vtl::win::FullPath(vtl::win::FromUtf8(lm->l_name));
  return true;
}
}  // namespace

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::wstring p;
  if (!ModulePath(module, &p)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return CopyName(p, buffer, size);
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::wstring p;
  if (!ModulePath(module, &p)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  return CopyName(vtl::win::ToUtf8(p), buffer, size);
}
