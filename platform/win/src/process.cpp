/*
 * Starts, opens, ends and describes processes behind Win32 handles, and converts between command
 * lines and argument lists. CreateProcessW and OpenProcess wrap a process id in a registered
 * ProcessObject; later calls look it up under the dispatcher lock and use Exited() to refresh its
 * state. The system hands out a child's exit status only once, so handles share it through a
 * table. Children whose handles closed early are collected at the next create or open.
 */
#include "win/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "kernel.h"
#include "win/paths.h"
#include "win/text.h"

extern char** environ;

using namespace vtl::win::detail;

namespace {

// Children whose handles were closed before they were waited for: reaped later so that they
// do not stay zombies (which would also look alive to a check by id).
struct Children {
  // Exited() takes this mutex while the dispatcher lock is held, so code that holds it must not go
  // for the dispatcher lock.
  std::mutex mu;
  std::vector<pid_t> orphans;
  std::unordered_map<pid_t, DWORD> reaped;  // exit codes of children reaped by any handle
};
Children& children() {
  static auto* c = new Children;
  return *c;
}

DWORD DecodeStatus(int status) {
  if (WIFEXITED(status)) return static_cast<DWORD>(WEXITSTATUS(status));
  // Death by a signal follows the shell convention: SIGKILL, number 9, gives 137.
  if (WIFSIGNALED(status)) return 128u + static_cast<DWORD>(WTERMSIG(status));
  return 0;
}

void ReapOrphans() {
  Children& c = children();
  std::lock_guard<std::mutex> lk(c.mu);
  // The index advances only past children still running; after an erase the next entry has moved
  // into place i. A negative result, for a child already collected elsewhere, drops the entry too.
  for (size_t i = 0; i < c.orphans.size();) {
    int st = 0;
    pid_t r = ::waitpid(c.orphans[i], &st, WNOHANG);
    if (r == 0) {
      ++i;
    } else {
      c.orphans.erase(c.orphans.begin() + static_cast<long>(i));
    }
  }
}

// Fields of /proc/<pid>/stat after the command name: state, parent id, start time.
bool ReadStat(pid_t pid, char* state, pid_t* ppid, unsigned long long* start) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may itself contain blanks and parentheses, as in "12 (a) b) S 1", so parsing
  // starts after the last ")" and the blank behind it.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(s.substr(close + 2));
  std::string f;
  std::vector<std::string> v;
  while (fields >> f && v.size() < 20) v.push_back(f);
  // Entry 0 is field 3 of the line, so 20 entries are needed to reach the start time.
  if (v.size() < 20) return false;
  *state = v[0].empty() ? '?' : v[0][0];
  *ppid = static_cast<pid_t>(std::atol(v[1].c_str()));
  *start = std::strtoull(v[19].c_str(), nullptr, 10);  // field 22 of the whole line
  return true;
}

// One handle's view of a process. Once exited_ is set, it and code_ no longer change; until then
// code_ is STILL_ACTIVE. A process that is not a child is identified by id and start time
// together, since ids are reused.
class ProcessObject final : public Object {
 public:
  ProcessObject(pid_t pid, bool child, unsigned long long start) : pid_(pid), child_(child), start_(start) {}
  ~ProcessObject() override {
    // Only a child not yet seen to end is handed over. Once collected, its id may belong to
    // another process and must not be waited for.
    if (child_ && !exited_) {
      Children& c = children();
      std::lock_guard<std::mutex> lk(c.mu);
      c.orphans.push_back(pid_);
    }
  }
  bool Waitable() const override { return true; }
  bool Polled() const override { return true; }
  bool Ready(DWORD) override { return Exited(); }

  // Under the dispatcher lock.
  bool Exited() {
    if (exited_) return true;
    if (pid_ == ::getpid()) return false;
    if (child_) {
      int st = 0;
      // WNOHANG keeps this from blocking under the dispatcher lock: 0 means still running, the id
      // means just collected, and a negative result means there is nothing left to wait for.
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      Children& c = children();
      std::lock_guard<std::mutex> lk(c.mu);
      if (r == pid_) {
        // After TerminateProcess with code 7, the SIGKILL status would decode to 137, so the
        // stored 7 is reported instead. A child that ended by itself before the signal took effect
        // keeps its real code.
        code_ = terminated_ && WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL ? term_code_ : DecodeStatus(st);
        // Saved for other handles to the same child, whose own waitpid will fail.
        c.reaped[pid_] = code_;
        exited_ = true;
      } else if (r < 0) {  // reaped through another handle
        auto it = c.reaped.find(pid_);
        code_ = it == c.reaped.end() ? 0 : it->second;
        exited_ = true;
      }
      return exited_;
    }
    char state = 0;
    pid_t ppid = 0;
    unsigned long long start = 0;
    // A different start time means the id now belongs to a newer process. The exit status of a
    // process that is not a child cannot be read, so the code becomes 0.
    if (!ReadStat(pid_, &state, &ppid, &start) || state == 'Z' || state == 'X' || start != start_) {
      exited_ = true;
      code_ = 0;
    }
    return exited_;
  }

  pid_t pid_;
  bool child_;
  unsigned long long start_;
  bool exited_ = false;
  DWORD code_ = STILL_ACTIVE;
  bool terminated_ = false;
  UINT term_code_ = 0;
};

// The caller must hold the dispatcher lock; Lookup() would try to take it a second time.
std::shared_ptr<ProcessObject> ProcessOf(HANDLE h) { return std::dynamic_pointer_cast<ProcessObject>(LookupLocked(h)); }

}  // namespace

namespace vtl::win {

// The first word follows simpler rules than the rest: its backslashes are literal and its quotes
// only group. Blank input gives an empty list.
std::vector<std::wstring> SplitCommandLine(std::wstring_view s) {
  std::vector<std::wstring> out;
  size_t i = 0;
  const size_t n = s.size();
  auto blank = [](wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r'; };
  while (i < n && blank(s[i])) ++i;
  if (i >= n) return out;
  // The program name: up to the next blank, quotes only group.
  std::wstring arg;
  bool quoted = false;
  for (; i < n; ++i) {
    if (s[i] == L'"') {
      quoted = !quoted;
    } else if (!quoted && blank(s[i])) {
      break;
    } else {
      arg += s[i];
    }
  }
  out.push_back(arg);
  for (;;) {
    while (i < n && blank(s[i])) ++i;
    if (i >= n) break;
    arg.clear();
    quoted = false;
    while (i < n) {
      wchar_t c = s[i];
      if (c == L'\\') {
        // Backslashes are special only in front of a quote. Two and a quote give one backslash and
        // leave the quote to open or close a group; three and a quote give one backslash and a
        // literal quote. Elsewhere the run is copied as it stands.
        size_t k = 0;
        while (i < n && s[i] == L'\\') ++k, ++i;
        if (i < n && s[i] == L'"') {
          arg.append(k / 2, L'\\');
          if (k % 2) {
            arg += L'"';
            ++i;
          }
        } else {
          arg.append(k, L'\\');
        }
      } else if (c == L'"') {
        // Inside quotes a doubled quote is one literal quote and the group stays open: "a""b"
        // yields a"b.
        if (quoted && i + 1 < n && s[i + 1] == L'"') {
          arg += L'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else if (!quoted && blank(c)) {
        break;
      } else {
        arg += c;
        ++i;
      }
    }
    // Added even when empty, so that "" counts as an argument.
    out.push_back(arg);
  }
  return out;
}

std::wstring QuoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\r\"") == std::wstring_view::npos) return std::wstring(arg);
  std::wstring out = L"\"";
  // Length of the backslash run just before the current character. For a\"b the run is 1, so two
  // more are added, and the splitter reads the three and the quote back as \".
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
    } else if (c == L'"') {
      out.append(backslashes + 1, L'\\');  // the n already written, n more, one for the quote
      out += L'"';
      backslashes = 0;
      continue;
    } else {
      backslashes = 0;
    }
    out += c;
  }
  out.append(backslashes, L'\\');  // doubled before the closing quote
  out += L'"';
  return out;
}

std::wstring JoinCommandLine(const std::vector<std::wstring>& args) {
  std::wstring out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += L' ';
    if (i == 0 && args[0].find(L'"') == std::wstring::npos) {
      // The program name takes no backslash escapes: quote it only for blanks.
      bool blanks = args[0].empty() || args[0].find_first_of(L" \t") != std::wstring::npos;
      // An empty program name is written as "" so that the next argument does not slip into its
      // place.
      out += blanks ? L"\"" + args[0] + L"\"" : args[0];
    } else {
      out += QuoteArgument(args[i]);
    }
  }
  return out;
}

bool ProcessAlive(DWORD pid) {
  pid_t p = static_cast<pid_t>(pid);
  // Signal 0 only tests for existence, and EPERM means the process exists but belongs to someone
  // else. Ids of 0 and below address process groups and are refused.
  if (p <= 0 || (::kill(p, 0) != 0 && errno != EPERM)) return false;
  char state = 0;
  pid_t ppid = 0;
  unsigned long long start = 0;
  return ReadStat(p, &state, &ppid, &start) && state != 'Z' && state != 'X';
}

std::wstring ProcessImageName(DWORD pid) {
  std::string base = "/proc/" + std::to_string(pid);
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink((base + "/exe").c_str(), buf, PATH_MAX);
  std::string name;
  if (n > 0) {
    name.assign(buf, static_cast<size_t>(n));
    // The kernel adds this suffix once the program file has been removed or replaced, so "/opt/app
    // (deleted)" must still give "app".
    const std::string deleted = " (deleted)";
    if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
      name.resize(name.size() - deleted.size());
    size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
  } else {
    std::ifstream in(base + "/comm");  // readable for processes of other users too
    std::getline(in, name);
  }
  return FromUtf8(name);
}

}  // namespace vtl::win

BOOL CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inherit_handles, DWORD creation_flags, LPVOID, LPCWSTR current_directory, STARTUPINFOW*,
                    PROCESS_INFORMATION* pi) {
  ReapOrphans();
  std::vector<std::wstring> wargs;
  if (command_line) wargs = vtl::win::SplitCommandLine(command_line);
  if (wargs.empty() && application) wargs.push_back(application);
  // The application names the file to run when given; argv[0] still comes from the command line if
  // there is one.
  std::string program = application ? vtl::win::ToUtf8(application) : wargs.empty() ? "" : vtl::win::ToUtf8(wargs[0]);
  if (program.empty() || !pi) {
    SetLastError(program.empty() ? ERROR_FILE_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<std::string> args;
  for (auto& a : wargs) args.push_back(vtl::win::ToUtf8(a));
  // Filled in a second pass because argv points into the strings of args, which could move while
  // args grows.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The child would otherwise inherit the calling thread's signal mask and start with those
  // signals blocked.
  short flags = POSIX_SPAWN_SETSIGMASK;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A new session cuts the child off from the caller's controlling terminal.
  if (creation_flags & (DETACHED_PROCESS | CREATE_NEW_CONSOLE)) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  // Closes everything above the standard streams in the child. With inheritance on, descriptors
  // marked close-on-exec still do not pass.
  if (!inherit_handles) posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::string cwd = current_directory ? vtl::win::ToUtf8(current_directory) : std::string();
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  // A bare name is searched along PATH; one with a slash is used as a path.
  int err = program.find('/') == std::string::npos
                ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), environ)
                : ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    // posix_spawn returns the error code itself rather than setting errno.
    SetLastError(Win32ErrorFromErrno(err));
    return FALSE;
  }
  char state = 0;
  pid_t ppid = 0;
  unsigned long long start = 0;
  ReadStat(pid, &state, &ppid, &start);
  pi->hProcess = Register(std::make_shared<ProcessObject>(pid, true, start));
  pi->hThread = nullptr;
  pi->dwProcessId = static_cast<DWORD>(pid);
  pi->dwThreadId = 0;
  return TRUE;
}

HANDLE OpenProcess(DWORD access, BOOL, DWORD process_id) {
  ReapOrphans();
  pid_t pid = static_cast<pid_t>(process_id);
  if (pid <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (::kill(pid, 0) != 0) {
    if (errno == EPERM && !(access & PROCESS_TERMINATE)) {
      // Another user's process: visible, not to be touched.
    } else {
      SetLastError(errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  char state = 0;
  pid_t ppid = 0;
  unsigned long long start = 0;
  // An ended child of this process is still accepted, since its exit code can be collected.
  if (!ReadStat(pid, &state, &ppid, &start) || ((state == 'Z' || state == 'X') && ppid != ::getpid())) {
    SetLastError(ERROR_INVALID_PARAMETER);  // gone, or a zombie of someone else
    return nullptr;
  }
  // The parent id decides whether the new object uses waitpid or /proc, so a child opened by id
  // still yields its exit code.
  return Register(std::make_shared<ProcessObject>(pid, ppid == ::getpid(), start));
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  if (!exit_code) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Declared before the lock guard and so destroyed after it: if this is the last reference, the
  // object's destructor runs without the dispatcher lock.
  std::shared_ptr<ProcessObject> p;
  std::lock_guard<std::mutex> lk(DispatchLock());
  if (process == GetCurrentProcess()) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  p = ProcessOf(process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Refreshes code_, which would otherwise stay STILL_ACTIVE until some wait looked at the
  // process.
  p->Exited();
  *exit_code = p->code_;
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  std::shared_ptr<ProcessObject> p;
  std::lock_guard<std::mutex> lk(DispatchLock());
  p = ProcessOf(process);
  if (!p || p->pid_ == ::getpid()) {
    SetLastError(p ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Must come before the signal: the id of a process that has ended may already belong to another
  // one, which kill would then hit.
  if (p->Exited()) {
    SetLastError(ERROR_ACCESS_DENIED);  // as Win32 answers for a process that has ended
    return FALSE;
  }
  if (::kill(p->pid_, SIGKILL) != 0) {
    SetLastError(Win32ErrorFromErrno(errno));
    return FALSE;
  }
  // Set only once the signal was sent, and under the same lock as Exited(), so no other handle
  // user sees the death through this object before the code is stored.
  p->terminated_ = true;
  p->term_code_ = exit_code;
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  if (process == GetCurrentProcess()) return static_cast<DWORD>(::getpid());
  std::lock_guard<std::mutex> lk(DispatchLock());
  auto p = ProcessOf(process);
  if (!p) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(p->pid_);
}

DWORD GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR buffer, DWORD size) {
  // Only the main program can be named, so the module must be null.
  if (module || !buffer || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  DWORD pid = GetProcessId(process);
  if (pid == 0) return 0;
  std::wstring name = vtl::win::ProcessImageName(pid);
  if (name.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  // Size includes the terminator: with size 4, "editor" becomes "edi" and 3 is returned.
  size_t n = std::min<size_t>(name.size(), size - 1);  // truncated like the system does
  std::wmemcpy(buffer, name.c_str(), n);
  buffer[n] = L'\0';
  return static_cast<DWORD>(n);
}

LPWSTR GetCommandLineW() {
  // Built on the first call and never freed, so the pointer stays valid. Callers share this one
  // buffer, and changes made through it are seen by later ones.
  static std::wstring* line = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::wstring> args;
    size_t i = 0;
    // Each argument ends in a null byte, so two in a row mark an empty argument, which is kept.
    while (i < raw.size()) {
      size_t z = raw.find('\0', i);
      if (z == std::string::npos) z = raw.size();
      args.push_back(vtl::win::FromUtf8(std::string_view(raw).substr(i, z - i)));
      i = z + 1;
    }
    return new std::wstring(vtl::win::JoinCommandLine(args));
  }();
  return line->data();
}

LPWSTR* CommandLineToArgvW(LPCWSTR command_line, int* argc) {
  if (!argc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::wstring> args;
  if (!command_line || !*command_line) {
    args.push_back(vtl::win::ProgramFile());
  } else {
    args = vtl::win::SplitCommandLine(command_line);
  }
  // Pointers and text share one allocation, so a single LocalFree releases it all. For "ab" and
  // "c" that is three pointers, the last one null, followed by five characters. The pointers come
  // first to keep them aligned.
  size_t chars = 0;
  for (auto& a : args) chars += a.size() + 1;
  size_t table = (args.size() + 1) * sizeof(LPWSTR);
  auto* block = static_cast<char*>(std::malloc(table + chars * sizeof(wchar_t)));
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto** argv = reinterpret_cast<LPWSTR*>(block);
  auto* text = reinterpret_cast<wchar_t*>(block + table);
  for (size_t k = 0; k < args.size(); ++k) {
    argv[k] = text;
    std::wmemcpy(text, args[k].c_str(), args[k].size() + 1);
    text += args[k].size() + 1;
  }
  argv[args.size()] = nullptr;
  *argc = static_cast<int>(args.size());
  return argv;
}

// Takes memory from malloc, such as the block of CommandLineToArgvW. Null is accepted, and the
// null result means success.
void* LocalFree(void* mem) {
  std::free(mem);
  return nullptr;
}
