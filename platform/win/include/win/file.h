// Files through handles, and file mappings (shared memory) with Win32 semantics.
#pragma once

#include "win/sync.h"

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;

// Opens or creates a file. Share modes are accepted but not enforced. New files are mode
// 0600 inside the settings folders (credentials, cross-process state) and 0666 less the
// umask elsewhere. INVALID_HANDLE_VALUE on failure (ERROR_FILE_NOT_FOUND, ERROR_FILE_EXISTS,
// ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED); CREATE_ALWAYS and OPEN_ALWAYS report
// ERROR_ALREADY_EXISTS when the file existed.
HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disposition, DWORD flags,
                   HANDLE template_file);
// A short write (disk full) returns FALSE with ERROR_DISK_FULL and the bytes that were written.
BOOL WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, void* overlapped);
// At the end of the file: TRUE with 0 bytes read.
BOOL ReadFile(HANDLE file, LPVOID data, DWORD size, LPDWORD read, void* overlapped);
BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER new_position, DWORD method);
BOOL SetEndOfFile(HANDLE file);
BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);
BOOL FlushFileBuffers(HANDLE file);
BOOL DeleteFileW(LPCWSTR path);
// Fails with ERROR_ALREADY_EXISTS when the target exists (unless MOVEFILE_REPLACE_EXISTING).
BOOL MoveFileW(LPCWSTR from, LPCWSTR to);
BOOL MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD FILE_MAP_WRITE = 0x0002;
constexpr DWORD FILE_MAP_READ = 0x0004;
constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// A mapping over a file (file handle) or over memory only (INVALID_HANDLE_VALUE, the "paging
// file"). A named memory-only mapping is shared by every process of the user that creates or
// opens the same name, and its contents start zeroed again once no process maps it any more
// (GetLastError is ERROR_ALREADY_EXISTS when another process had it). A mapping over a file is
// shared through the file itself; its name is not looked up. Size 0 over a file means the
// file's size (ERROR_FILE_INVALID for an empty file); a larger size grows the file.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect, DWORD size_high, DWORD size_low,
                          LPCWSTR name);
// Opens a named memory-only mapping that some process holds; NULL with ERROR_FILE_NOT_FOUND.
HANDLE OpenFileMappingW(DWORD access, BOOL inherit, LPCWSTR name);
// size 0 maps from the offset to the end. A view keeps its mapping alive after CloseHandle.
LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, SIZE_T size);
BOOL UnmapViewOfFile(LPCVOID address);
// Writes the view's pages back to the file; size 0 flushes from address to the view's end.
BOOL FlushViewOfFile(LPCVOID address, SIZE_T size);
