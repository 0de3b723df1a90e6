/*
 * Finds the user's folders, the program's own path and facts about the file system, both as
 * helpers on wide strings and as Win32-style calls built on the same pieces. Paths become UTF-8
 * before they reach a system call and are turned back for the caller. Folder lookups prefer an
 * environment variable and fall back to a default below the home folder; SHGetFolderPathW chooses
 * among them and can create the result.
 */
#include "win/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <vector>

#include "win/text.h"

namespace vtl::win {
namespace {

// The password database is asked only when HOME is unset or empty. The result can be empty when
// neither source has a folder.
std::string Home() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid())) return pw->pw_dir ? pw->pw_dir : "";
  return "";
}

// An XDG base folder: the variable when it holds an absolute path, else the default below HOME.
std::string XdgFolder(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && v[0] == '/') return v;
  return Home() + fallback;
}

// XDG_VIDEOS_DIR from user-dirs.dirs: a line XDG_VIDEOS_DIR="$HOME/Videos" or "/abs/path".
std::string UserDirsVideos() {
  std::ifstream in(XdgFolder("XDG_CONFIG_HOME", "/.config") + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_VIDEOS_DIR=";
    size_t p = line.find_first_not_of(" \t");
    // The key must follow the leading blanks directly, so a line commented out with "#" is
    // skipped.
    if (p == std::string::npos || line.compare(p, key.size(), key) != 0) continue;
    std::string v = line.substr(p + key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // Only a leading $HOME is expanded: with the home folder /home/u, "$HOME/Videos" becomes
    // "/home/u/Videos". A value that is still not absolute is ignored and the search goes on.
    if (v.compare(0, 5, "$HOME") == 0) v = Home() + v.substr(5);
    if (!v.empty() && v[0] == '/') return v;
  }
  return "";
}

bool StatPath(std::wstring_view path, struct stat* st) {
  std::string p = ToUtf8(path);
  return !p.empty() && ::stat(p.c_str(), st) == 0;
}

}  // namespace

std::wstring UserConfigFolder() { return FromUtf8(XdgFolder("XDG_CONFIG_HOME", "/.config")); }
std::wstring CommonStateFolder() { return FromUtf8(XdgFolder("XDG_STATE_HOME", "/.local/state")); }

std::wstring MyVideosFolder() {
  const char* v = std::getenv("XDG_VIDEOS_DIR");
  if (v && v[0] == '/') return FromUtf8(v);
  std::string u = UserDirsVideos();
  if (!u.empty()) return FromUtf8(u);
  return FromUtf8(Home() + "/Videos");
}

std::wstring ProgramFile() {
  std::vector<char> buf(PATH_MAX + 1);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return L"";
  // readlink writes no terminator, so the length has to come from its return value.
  return FromUtf8(std::string_view(buf.data(), static_cast<size_t>(n)));
}

std::wstring ProgramFolder() {
  std::wstring f = ProgramFile();
  size_t slash = f.rfind(L'/');
  // The trailing slash is kept, so a file name can be appended directly: "/opt/app/run" gives
  // "/opt/app/".
  return slash == std::wstring::npos ? std::wstring() : f.substr(0, slash + 1);
}

bool FileExists(std::wstring_view path) {
  struct stat st;
  // Anything that is not a folder counts, devices included. stat follows symbolic links, so a
  // dangling link does not exist here.
  return StatPath(path, &st) && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(std::wstring_view path) {
  struct stat st;
  return StatPath(path, &st) && S_ISDIR(st.st_mode);
}

bool CreateFolders(std::wstring_view path, unsigned mode) {
  std::string p = ToUtf8(path);
  if (p.empty()) return false;
  // Starting at 1 skips the root slash. For "/a/b" the loop creates "/a" at i = 2 and "/a/b" at i
  // = 4. EEXIST is accepted for whatever holds the name, which is why the final check asks for a
  // real folder.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string part = p.substr(0, i);
      if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
  }
  return DirectoryExists(path);
}

bool FreeDiskSpace(std::wstring_view path, uint64_t* total_free, uint64_t* available) {
  struct statvfs vfs;
  std::string p = ToUtf8(path);
  if (p.empty() || ::statvfs(p.c_str(), &vfs) != 0) return false;
  // f_bfree includes blocks reserved for privileged users, f_bavail does not. The cast comes
  // before the multiplication so that the product is computed in 64 bits.
  if (total_free) *total_free = static_cast<uint64_t>(vfs.f_bfree) * vfs.f_frsize;
  if (available) *available = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return true;
}

// Works on the text alone: the name need not exist and symbolic links are not resolved. A relative
// base is first made absolute by a recursive call.
std::wstring FullPath(std::wstring_view name, std::wstring_view base) {
  std::wstring joined;
  if (!name.empty() && name[0] == L'/') {
    joined = name;
  } else {
    std::wstring b(base);
    if (b.empty()) {
      std::vector<char> cwd(PATH_MAX + 1);
      if (::getcwd(cwd.data(), cwd.size())) b = FromUtf8(cwd.data());
    } else if (b[0] != L'/') {
      b = FullPath(b);
    }
    joined = b + L"/" + std::wstring(name);
  }
  // Lexical normalisation: drop "." and empty parts, resolve ".." against earlier parts.
  std::vector<std::wstring> parts;
  size_t i = 0;
  // With "/a/./b/../c" the parts grow to a, b, then b is popped and c added, giving "/a/c". A ".."
  // at the root has nothing to pop and is dropped.
  while (i <= joined.size()) {
    size_t j = joined.find(L'/', i);
    if (j == std::wstring::npos) j = joined.size();
    std::wstring part = joined.substr(i, j - i);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::wstring out;
  for (auto& p : parts) out += L"/" + p;
  return out.empty() ? L"/" : out;
}

}  // namespace vtl::win

namespace {
// All or nothing: cap includes the terminator, and the output is untouched when the text does not
// fit.
bool CopyOut(const std::wstring& s, LPWSTR out, size_t cap) {
  if (s.size() + 1 > cap) return false;
  std::wmemcpy(out, s.c_str(), s.size() + 1);
  return true;
}
}  // namespace

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
  if (!path) return E_INVALIDARG;
  path[0] = L'\0';
  std::wstring folder;
  // The create flag shares the integer with the folder id, so it is masked off before the
  // comparison and tested separately below.
  switch (csidl & ~CSIDL_FLAG_CREATE) {
    case CSIDL_APPDATA: folder = vtl::win::UserConfigFolder(); break;
    case CSIDL_COMMON_APPDATA: folder = vtl::win::CommonStateFolder(); break;
    case CSIDL_MYVIDEO: folder = vtl::win::MyVideosFolder(); break;
    default: return E_INVALIDARG;
  }
  if (folder.empty()) return E_FAIL;
  if (csidl & CSIDL_FLAG_CREATE) {
    if (!vtl::win::CreateFolders(folder)) return E_FAIL;
  } else if (!vtl::win::DirectoryExists(folder)) {
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  }
  // No size is passed in, so the caller's buffer must hold MAX_PATH characters.
  return CopyOut(folder, path, MAX_PATH) ? S_OK : HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
}

DWORD GetFileAttributesW(LPCWSTR path) {
  struct stat st;
  std::string p = path ? vtl::win::ToUtf8(path) : std::string();
  if (p.empty() || ::stat(p.c_str(), &st) != 0) {
    SetLastError(p.empty() ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD attr = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
  if (::access(p.c_str(), W_OK) != 0) attr |= FILE_ATTRIBUTE_READONLY;
  // A writable non-folder has no bit set, and NORMAL is reported only in that case, never combined
  // with others.
  return attr ? attr : FILE_ATTRIBUTE_NORMAL;
}

BOOL PathFileExistsW(LPCWSTR path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

BOOL CreateDirectoryW(LPCWSTR path, void*) {
  std::string p = path ? vtl::win::ToUtf8(path) : std::string();
  if (p.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Creates one level only; ENOENT means that the parent is missing, hence the path error rather
  // than the file one.
  if (::mkdir(p.c_str(), 0700) != 0) {
    SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

// Edits the buffer in place, so it must hold MAX_PATH characters. Leading slashes of the second
// part are stripped, which makes "/a" plus "/b" give "/a/b"; a result that is too long leaves the
// buffer unchanged.
BOOL PathAppendW(LPWSTR path, LPCWSTR more) {
  if (!path || !more) return FALSE;
  std::wstring p(path);
  std::wstring m(more);
  while (!m.empty() && (m[0] == L'/' || m[0] == L'\\')) m.erase(0, 1);
  if (!m.empty()) {
    if (!p.empty() && p.back() != L'/') p += L'/';
    p += m;
  }
  if (!CopyOut(p, path, MAX_PATH)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return FALSE;
  }
  return TRUE;
}

BOOL GetDiskFreeSpaceExW(LPCWSTR path, PULARGE_INTEGER available_to_caller, PULARGE_INTEGER total_bytes,
                         PULARGE_INTEGER total_free_bytes) {
  // A null path asks about the current folder. Each of the three outputs may be null.
  std::string p = path ? vtl::win::ToUtf8(path) : std::string(".");
  struct statvfs vfs;
  if (::statvfs(p.c_str(), &vfs) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  if (available_to_caller) available_to_caller->QuadPart = static_cast<ULONGLONG>(vfs.f_bavail) * vfs.f_frsize;
  if (total_bytes) total_bytes->QuadPart = static_cast<ULONGLONG>(vfs.f_blocks) * vfs.f_frsize;
  if (total_free_bytes) total_free_bytes->QuadPart = static_cast<ULONGLONG>(vfs.f_bfree) * vfs.f_frsize;
  return TRUE;
}
