// Shared libraries: plug-ins are shared objects loaded with RTLD_NOW | RTLD_LOCAL.
#pragma once

#include <string>

#include "win/types.h"

// NULL with ERROR_MOD_NOT_FOUND when the file cannot be loaded (missing, not a shared
// object, unresolved symbols); vtl::win::LastLoadError() then holds the loader's text.
HMODULE LoadLibraryW(LPCWSTR path);
HMODULE LoadLibraryA(LPCSTR path);
// NULL with ERROR_PROC_NOT_FOUND for a missing symbol, ERROR_INVALID_HANDLE for an unknown
// module.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);
BOOL FreeLibrary(HMODULE module);

namespace vtl::win {
// The loader's text for the last failed LoadLibrary of this thread.
std::string LastLoadError();
// Calls GetProcAddress and converts to the function pointer type F.
template <class F>
F GetProc(HMODULE module, LPCSTR name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}
}  // namespace vtl::win
