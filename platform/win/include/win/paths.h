// Folders and simple file-system queries. On this platform:
//   per-user settings (CSIDL_APPDATA)         $XDG_CONFIG_HOME, default ~/.config
//   common settings (CSIDL_COMMON_APPDATA)    $XDG_STATE_HOME, default ~/.local/state
//   My Videos (CSIDL_MYVIDEO)                 $XDG_VIDEOS_DIR (environment, then
//                                             user-dirs.dirs), default ~/Videos
//   program folder                            the folder of /proc/self/exe
// Paths use "/" as separator; PathAppendW joins with "/". Folders created here are mode 0700
// (settings folders hold credentials and cross-process state).
#pragma once

#include <string>
#include <string_view>

#include "win/types.h"

namespace vtl::win {

std::wstring UserConfigFolder();
std::wstring CommonStateFolder();
std::wstring MyVideosFolder();
// Full path of the running program file, and its folder ending in "/".
std::wstring ProgramFile();
std::wstring ProgramFolder();

bool FileExists(std::wstring_view path);  // a regular file (or anything but a folder)
bool DirectoryExists(std::wstring_view path);
// Creates the folder and any missing parents; true when it exists afterwards.
bool CreateFolders(std::wstring_view path, unsigned mode = 0700);
// Free bytes of the volume holding path: all free bytes, and those available to this user.
bool FreeDiskSpace(std::wstring_view path, uint64_t* total_free, uint64_t* available);
// The absolute, lexically normalised form of name taken relative to base (or to the current
// folder when base is empty); an absolute name only gets normalised.
std::wstring FullPath(std::wstring_view name, std::wstring_view base = {});

}  // namespace vtl::win

// Win32 shapes.
constexpr int CSIDL_MYVIDEO = 0x000E;
constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;
// Writes the folder (at most MAX_PATH characters with the NUL) to path; with CSIDL_FLAG_CREATE
// a missing folder is created. E_INVALIDARG for an unknown CSIDL, E_FAIL when it cannot be had.
HRESULT SHGetFolderPathW(HWND owner, int csidl, HANDLE token, DWORD flags, LPWSTR path);

// hModule null: the program file. Otherwise the file of a module from LoadLibrary (or of the
// shared object containing that address). Returns the length copied without the NUL; when
// the buffer is too small the text is truncated, NUL-terminated, the size is returned and the
// error is ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);

constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
DWORD GetFileAttributesW(LPCWSTR path);
BOOL PathFileExistsW(LPCWSTR path);
// Fails with ERROR_ALREADY_EXISTS when it exists, ERROR_PATH_NOT_FOUND without its parent.
BOOL CreateDirectoryW(LPCWSTR path, void* security_attributes);
// Appends more to path (MAX_PATH buffer) with one "/" between them.
BOOL PathAppendW(LPWSTR path, LPCWSTR more);
BOOL GetDiskFreeSpaceExW(LPCWSTR path, PULARGE_INTEGER available_to_caller, PULARGE_INTEGER total_bytes,
                         PULARGE_INTEGER total_free_bytes);
