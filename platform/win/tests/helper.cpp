// Child process for the cross-process tests: one command per run, the result as exit code.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "win/file.h"
#include "win/process.h"
#include "win/text.h"
#include "win/thread.h"

namespace {

std::wstring W(const char* s) { return vtl::win::FromUtf8(s); }

// Writes argv[from] onwards, one per line, so the test can compare what arrived. The return value
// serves as the exit code: 2 when the file can't be opened.
int WriteLines(const char* path, int argc, char** argv, int from) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return 2;
  for (int i = from; i < argc; ++i) std::fprintf(f, "%s\n", argv[i]);
  std::fclose(f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // 100 stands for a missing or unknown command, or one with the wrong number of arguments; see
  // the last return.
  if (argc < 2) return 100;
  std::string cmd = argv[1];
  if (cmd == "exit" && argc == 3) return std::atoi(argv[2]);
  if (cmd == "sleep" && argc == 3) {
    Sleep(static_cast<DWORD>(std::atoi(argv[2])));
    return 0;
  }
  if (cmd == "args" && argc >= 3) return WriteLines(argv[2], argc, argv, 3);
  if (cmd == "cwd" && argc == 3) {
    char buf[4096];
    if (!getcwd(buf, sizeof buf)) return 2;
    // The folder is wrapped as a one-entry argument list so that WriteLines can be used from index
    // 0.
    char* one[] = {buf};
    return WriteLines(argv[2], 1, one, 0);
  }
  if (cmd == "mutex-try" && argc == 4) {
    HANDLE m = CreateMutexW(nullptr, FALSE, W(argv[2]).c_str());
    if (!m) return 3;
    DWORD r = WaitForSingleObject(m, static_cast<DWORD>(std::atoi(argv[3])));
    if (r == WAIT_OBJECT_0) ReleaseMutex(m);
    CloseHandle(m);
    // Exit code 0 means the mutex was taken, and was released again above; 1 means the wait timed
    // out, and 3 is any other result.
    return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 1 : 3;
  }
  if (cmd == "mutex-hold-exit" && argc == 3) {
    HANDLE m = CreateMutexW(nullptr, FALSE, W(argv[2]).c_str());
    if (!m || WaitForSingleObject(m, INFINITE) != WAIT_OBJECT_0) return 3;
    // _Exit runs no destructors or exit handlers, and the mutex is not released first.
    std::_Exit(0);  // dies owning it
  }
  if (cmd == "map-rw" && argc == 3) {
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, W(argv[2]).c_str());
    if (!h) return 5;
    // Read before MapViewOfFile, which may change the last error.
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    auto* p = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!p) return 5;
    // 4 means the name was new here, so the child did not reach the mapping it was meant to share.
    if (!existed) return 4;
    if (std::strcmp(p, "hello") != 0) return 3;
    // The reply goes at offset 100, clear of the "hello" at the start.
    std::strcpy(p + 100, "world");
    UnmapViewOfFile(p);
    CloseHandle(h);
    return 0;
  }
  if (cmd == "map-file" && argc == 3) {
    HANDLE f = CreateFileW(W(argv[2]).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 5;
    HANDLE h = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 8192, L"SharedFile");
    // The mapping stays usable without the file handle.
    CloseHandle(f);
    if (!h) return 5;
    auto* p = static_cast<char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 8192));
    if (!p) return 5;
    if (std::strcmp(p, "from-parent") != 0) return 3;
    std::strcpy(p + 200, "from-child");
    // The flush has its own code, 6, to tell it from a failed open or mapping (5) and wrong
    // content (3).
    if (!FlushViewOfFile(p, 0)) return 6;
    UnmapViewOfFile(p);
    CloseHandle(h);
    return 0;
  }
  return 100;
}
