// Processes: start from a command line, wait, exit codes, open by id, image names, and the
// process's own command line. A process handle is waitable (signalled when it exits).
// Processes are terminated only by an explicit TerminateProcess.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "win/clock.h"
#include "win/sync.h"
#include "win/thread.h"

constexpr DWORD DETACHED_PROCESS = 0x00000008;    // new session, no controlling terminal
constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;  // the same on this platform
constexpr DWORD PROCESS_TERMINATE = 0x0001;
constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute, dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};
struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;  // always null on this platform
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// Starts the program named by the first argument of command_line (or by application, when
// given) with the arguments split by the Win32 rules (CommandLineToArgvW). A program name
// without "/" is looked up in PATH. Without inherit_handles only standard input, output and
// error are passed on. DETACHED_PROCESS and CREATE_NEW_CONSOLE start a new session. The
// environment block and start-up information are ignored; current_directory is honoured.
// FALSE with ERROR_FILE_NOT_FOUND when the program cannot be started.
BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_attributes,
                    LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles, DWORD creation_flags,
                    LPVOID environment, LPCWSTR current_directory, STARTUPINFOW* startup_info,
                    PROCESS_INFORMATION* process_information);

// NULL with ERROR_INVALID_PARAMETER when no process has that id, ERROR_ACCESS_DENIED when it
// belongs to another user.
HANDLE OpenProcess(DWORD access, BOOL inherit, DWORD process_id);
// STILL_ACTIVE while running. For a started child: its exit status, 128 + signal number when
// a signal ended it, or the code given to TerminateProcess. For an opened process that is
// not a child the code is unknown and 0 is reported once it has gone.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
// Ends the process at once (SIGKILL).
BOOL TerminateProcess(HANDLE process, UINT exit_code);
DWORD GetProcessId(HANDLE process);
// Base name of the process's program file ("vantrel_console"); module must be null.
DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR buffer, DWORD size);

// The process's own command line, arguments quoted by the Win32 rules.
LPWSTR GetCommandLineW();
// Splits by the Win32 rules; the result is freed with LocalFree.
LPWSTR* CommandLineToArgvW(LPCWSTR command_line, int* argc);
void* LocalFree(void* mem);

namespace vtl::win {
// Splits a command line by the Win32 rules: blanks separate arguments, double quotes group,
// backslashes are literal except before a double quote (2n backslashes + quote: n
// backslashes and a grouping quote; 2n+1: n backslashes and a literal quote); "" inside a
// quoted part is a literal quote. The first argument (program name) ends at the next blank
// or quote pair without backslash processing.
std::vector<std::wstring> SplitCommandLine(std::wstring_view command_line);
// Quotes one argument so that SplitCommandLine gives it back unchanged.
std::wstring QuoteArgument(std::wstring_view arg);
std::wstring JoinCommandLine(const std::vector<std::wstring>& args);
// True while a process with that id runs (of any user; a zombie counts as ended).
bool ProcessAlive(DWORD pid);
// Base name of the program file of process pid; empty when it cannot be read.
std::wstring ProcessImageName(DWORD pid);
}  // namespace vtl::win
