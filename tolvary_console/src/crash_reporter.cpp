#include "console/crash_reporter.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <list>
#include <mutex>
#include <typeinfo>

#include "win/output_file.h"

namespace vtl::console {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr const char* kSupportAddress = "support@morvane.com";
constexpr const char* kHeader =
    "Vantrel has experienced an unrecoverable exception. The details here may help to locate the problem. If the "
    "module listed is a third party driver, try updating or using a different driver. For reproducible problems "
    "within Vantrel itself, send this file to ";
constexpr const char* kHeaderEnd = " with a description of what you were doing when the exception occurred.";

struct sigaction g_previous[kSignalCount];
std::atomic<bool> g_installed{false};
bool g_consoleMode = true;
std::terminate_handler g_previous_terminate = nullptr;
std::atomic<const char*> g_log_path{nullptr};
std::atomic<bool> g_reporting{false};
long g_utc_offset = 0;       // seconds east of UTC, taken at installation (no time-zone lookups later)
char g_terminate_text[512];  // what an uncaught exception said, for the record of its abort
char g_description[16384];   // short description, full description, registers, stack
char g_record[16384];
char g_user_message[2048];
std::atomic<CrashMessageHook> g_message_hook{nullptr};
char g_alt_stack[1 << 20];  // the symbol look-ups (line tables) need room

// A bounded text builder that never allocates.
struct Text {
  char* buf;
  size_t max;
  size_t len = 0;
  Text(char* b, size_t m) : buf(b), max(m) {
    if (max > 0) buf[0] = 0;
  }
  size_t left() const { return max > len + 1 ? max - len - 1 : 0; }
  Text& str(const char* s) {
    while (s != nullptr && *s != 0 && left() > 0) buf[len++] = *s++;
    if (max > 0) buf[len] = 0;
    return *this;
  }
  Text& hex(uint64_t v, int digits) {
    char tmp[17];
    for (int i = digits - 1; i >= 0; --i, v >>= 4) tmp[i] = "0123456789abcdef"[v & 15];
    tmp[digits] = 0;
    return str("0x").str(tmp);
  }
  Text& dec(uint64_t v, int min_digits = 1) {
    char tmp[21];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 || n < min_digits);
    char out[21];
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = 0;
    return str(out);
  }
};

struct Names {
  uint32_t code;
  const char* name;
};
constexpr Names kCodeNames[] = {
    {0x80000001, "EXCEPTION_GUARD_PAGE"},
    {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {0x80000003, "EXCEPTION_BREAKPOINT"},
    {0x80000004, "EXCEPTION_SINGLE_STEP"},
    {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
    {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
    {0xC0000008, "EXCEPTION_INVALID_HANDLE"},
    {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "EXCEPTION_INVALID_DISPOSITION"},
    {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT"},
    {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
    {0xC0000091, "EXCEPTION_FLT_OVERFLOW"},
    {0xC0000092, "EXCEPTION_FLT_STACK_CHECK"},
    {0xC0000093, "EXCEPTION_FLT_UNDERFLOW"},
    {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
    {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
    {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
};

// The program's own name (the last part of /proc/self/exe), read at installation.
char g_program[256] = "Vantrel";
// The program's version, " v(major.minor.build.revision)"; the program's own module is the
// only one that carries one.
char g_version[64] = "";

// The symbol state: the modules of the process as they were at installation, with the
// program's symbol table and debug information opened then, so that the handler only looks
// up. Null when they could not be had: the record then shows addresses only.
Dwfl* g_dwfl = nullptr;
char* g_demangled = nullptr;  // the demangler's buffer, grown by it when needed
size_t g_demangled_size = 0;

const char* BaseName(const char* path) {
  const char* base = path;
  for (const char* p = path; p != nullptr && *p != 0; ++p)
    if (*p == '/') base = p + 1;
  return base;
}

uint64_t ContextPc(const ucontext_t* uc) {
#if defined(__x86_64__)
  return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return uc->uc_mcontext.pc;
#else
  (void)uc;
  return 0;
#endif
}

// What the symbols say about one code address. `lookup` is the address to look up: for a
// return address, the call before it.
struct CodePlace {
  const char* module = nullptr;  // file name of the module, or null
  bool own = false;              // the program's own module
  const char* function = nullptr;
  uint64_t function_offset = 0;
  const char* file = nullptr;
  int line = 0;
  uint64_t line_offset = 0;
};

bool IsOwnModule(const char* path) {
  const char* base = BaseName(path);
  for (size_t i = 0;; ++i) {
    if (base[i] != g_program[i]) return false;
    if (base[i] == 0) return true;
  }
}

// A C++ name as the record shows it: demangled, without its parameter list.
const char* FunctionName(const char* symbol) {
  int status = -1;
  char* out = abi::__cxa_demangle(symbol, g_demangled, &g_demangled_size, &status);
  if (status != 0 || out == nullptr) return symbol;
  g_demangled = out;
  size_t n = std::strlen(out);
  // "ns::f(int) const": cut at the "(" that opens the last parameter list.
  while (n > 0 && out[n - 1] != ')') --n;
  int depth = 0;
  for (size_t i = n; i-- > 0;) {
    if (out[i] == ')') ++depth;
    if (out[i] == '(' && --depth == 0) {
      if (i > 0) out[i] = 0;
      break;
    }
  }
  return out;
}

CodePlace Locate(uint64_t address, uint64_t lookup) {
  CodePlace p;
  Dwfl_Module* mod = g_dwfl != nullptr ? dwfl_addrmodule(g_dwfl, lookup) : nullptr;
  if (mod == nullptr) {
    // A module loaded after installation: the dynamic symbols only.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(lookup), &info) == 0 || info.dli_fname == nullptr) return p;
    p.module = BaseName(info.dli_fname);
    if (info.dli_sname != nullptr) {
      p.function = FunctionName(info.dli_sname);
      p.function_offset = address - reinterpret_cast<uint64_t>(info.dli_saddr);
    }
    return p;
  }
  const char* path = nullptr;
  const char* name = dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, &path, nullptr);
  p.module = BaseName(path != nullptr ? path : name);
  p.own = IsOwnModule(p.module);
  GElf_Off offset = 0;
  GElf_Sym sym{};
  if (const char* symbol = dwfl_module_addrinfo(mod, lookup, &offset, &sym, nullptr, nullptr, nullptr)) {
    p.function = FunctionName(symbol);
    p.function_offset = offset + (address - lookup);
  }
  if (Dwfl_Line* line = dwfl_module_getsrc(mod, lookup)) {
    Dwarf_Addr at = 0;
    int number = 0;
    if (const char* file = dwfl_lineinfo(line, &at, &number, nullptr, nullptr, nullptr)) {
      p.file = file;
      p.line = number;
      p.line_offset = address - at;
    }
    return p;
  }
  // Without an address table (clang writes none) the unit is found by its own address ranges.
  Dwarf_Addr bias = 0;
  for (Dwarf_Die* cu = dwfl_module_nextcu(mod, nullptr, &bias); cu != nullptr;
       cu = dwfl_module_nextcu(mod, cu, &bias)) {
    if (dwarf_haspc(cu, lookup - bias) != 1) continue;
    Dwarf_Line* line = dwarf_getsrc_die(cu, lookup - bias);
    Dwarf_Addr at = 0;
    int number = 0;
    const char* file = line != nullptr ? dwarf_linesrc(line, nullptr, nullptr) : nullptr;
    if (file != nullptr && dwarf_lineno(line, &number) == 0 && dwarf_lineaddr(line, &at) == 0) {
      p.file = file;
      p.line = number;
      p.line_offset = address - (at + bias);
    }
    break;
  }
  return p;
}

// The module's name and, for the program's own module, its version.
void AppendModuleVersion(Text& t, const CodePlace& p) {
  t.str(p.module);
  if (p.own && t.left() >= 120) t.str(g_version);
}

// One frame of the stack: its address, module, function and source line.
void DescribeFrame(Text& t, uint64_t address, uint64_t lookup) {
  t.hex(address, 16);
  const CodePlace p = Locate(address, lookup);
  if (p.module == nullptr) return;
  if (t.left() < 40) return;
  t.str(" ").str(p.module);
  if (p.function == nullptr) return;
  if (t.left() < 128) return;
  t.str(" ").str(p.function).str("() + ").dec(p.function_offset).str(" byte(s)");
  if (p.file == nullptr) return;
  if (t.left() < 256) return;
  t.str(" ").str(p.file).str(" line ").dec(static_cast<uint64_t>(p.line)).str(" + ").dec(p.line_offset).str(" byte(s)");
}

void DescribeStack(Text& t, const ucontext_t* uc) {
  void* frames[64];
  const int n = backtrace(frames, 64);
  // Skip the frames of the handler itself: start at the faulting instruction when the
  // unwinder passed through the signal frame to it.
  const uint64_t pc = uc != nullptr ? ContextPc(uc) : 0;
  int first = 0;
  for (int i = 0; i < n; ++i)
    if (reinterpret_cast<uint64_t>(frames[i]) == pc) {
      first = i;
      break;
    }
  bool any = false;
  if (first == 0 && pc != 0) {  // the unwinder did not reach it: show it first on its own
    DescribeFrame(t, pc, pc);
    any = true;
  }
  for (int i = first; i < n; ++i) {
    if (any) t.str("\r\n");
    if (t.left() < 20) return;
    const uint64_t a = reinterpret_cast<uint64_t>(frames[i]);
    // Past the faulting instruction every address is a return address: its call is the
    // instruction before it.
    DescribeFrame(t, a, a == pc || a == 0 ? a : a - 1);
    any = true;
  }
}

void WriteAll(int fd, const char* s, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Local calendar time from the epoch seconds and the offset taken at installation.
void CrashTime(Text& t) {
  int64_t s = static_cast<int64_t>(time(nullptr)) + g_utc_offset;
  int64_t days = s / 86400;
  int64_t rem = s % 86400;
  if (rem < 0) rem += 86400, --days;
  // Civil date from days since 1970-01-01.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2);
  t.str("Crash at: ").dec(static_cast<uint64_t>(year), 4).str("-").dec(static_cast<uint64_t>(month), 2).str("-");
  t.dec(static_cast<uint64_t>(day), 2).str(" ").dec(static_cast<uint64_t>(rem / 3600), 2).str(":");
  t.dec(static_cast<uint64_t>(rem / 60 % 60), 2).str(":").dec(static_cast<uint64_t>(rem % 60), 2).str("\n");
}

// The faulting module, its version and, with `with_address`, the faulting address.
void DescribeExceptionModule(Text& t, uint64_t pc, bool with_address) {
  const CodePlace p = Locate(pc, pc);
  if (p.module != nullptr && t.left() >= 64) AppendModuleVersion(t, p);
  if (with_address && t.left() > 31) t.str(" at address ").hex(pc, 16);
}

// "function() + n byte(s)" of the faulting instruction.
void DescribeExceptionFunction(Text& t, uint64_t pc) {
  const CodePlace p = Locate(pc, pc);
  if (p.function != nullptr && t.left() > 127) t.str(p.function).str("() + ").dec(p.function_offset).str(" byte(s)");
}

// The source file of the faulting instruction and, with `with_line`, its line.
void DescribeExceptionSource(Text& t, uint64_t pc, bool with_line) {
  const CodePlace p = Locate(pc, pc);
  if (p.file == nullptr || t.left() < 256) return;
  t.str(p.file);
  if (with_line) t.str(", line ").dec(static_cast<uint64_t>(p.line)).str(" + ").dec(p.line_offset).str(" byte(s)");
}

// The short description (program and version, exception code and name, module and address)
// and, with `full`, what only the record carries: the signal and its code, the address the
// fault was at when the system raised it, the function and source line, and what an uncaught
// exception said. Returns the characters written.
size_t DescribeException(int sig, const siginfo_t* info, const ucontext_t* uc, char* buffer, size_t max, bool full) {
  if (buffer == nullptr || max == 0) return 0;
  const uint32_t code = CrashExceptionCode(sig, info != nullptr ? info->si_code : 0);
  char name[64];
  ExceptionCodeName(code, name, sizeof name);
  const uint64_t pc = uc != nullptr ? ContextPc(uc) : 0;
  Text t(buffer, max);
  if (t.left() >= 40) {
    t.str(g_program).str(" ");
    if (t.left() >= 120) t.str(g_version);
  }
  if (t.left() < 40) return t.len;
  t.str(" experienced the exception\r\n").hex(code, 8).str(" ").str(name);
  t.str("\r\nin module : ");
  DescribeExceptionModule(t, pc, true);
  if (!full) return t.len;
  t.str("\r\nsignal : ")
      .dec(static_cast<uint64_t>(sig))
      .str(" code ")
      .dec(static_cast<uint64_t>(info != nullptr ? info->si_code : 0));
  // Only a signal the kernel raised for a fault has a fault address; for one sent by a process
  // the field holds the sender's process id.
  if (info != nullptr && info->si_code > 0 && (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE))
    t.str(" fault address ").hex(reinterpret_cast<uint64_t>(info->si_addr), 16);
  t.str("\r\nfunction : ");
  DescribeExceptionFunction(t, pc);
  t.str("\r\nfile : ");
  DescribeExceptionSource(t, pc, true);
  if (g_terminate_text[0] != 0) t.str("\r\nuncaught exception : ").str(g_terminate_text);
  return t.len;
}

// Every line of the record ends in CR LF: a lone line feed gets its carriage return.
void AppendWithLineEnds(Text& t, const char* s) {
  char previous = 0;
  for (; s != nullptr && *s != 0; previous = *s++) {
    if (*s == '\n' && previous != '\r') t.str("\r");
    const char one[2] = {*s, 0};
    t.str(one);
  }
}

// Appends the record (header paragraph, time, full description, registers, stack) to the
// session log and to standard error, and tells the user where it is.
void WriteCrashReport(const char* short_text, const char* full_text, const char* registers, const char* stack) {
  char time_line[64];
  Text when(time_line, sizeof time_line);
  CrashTime(when);
  Text r(g_record, sizeof g_record);
  AppendWithLineEnds(r, kHeader);
  r.str(" ").str(" ").str(kSupportAddress).str(kHeaderEnd).str("\r\n\r\n");
  AppendWithLineEnds(r, time_line);
  AppendWithLineEnds(r, full_text);
  r.str("\r\n");
  AppendWithLineEnds(r, registers);
  r.str("\r\n");
  AppendWithLineEnds(r, stack);
  r.str("\r\n");

  const char* log = g_log_path.load();
  if (log != nullptr && *log != 0) {
    const int fd = vtl::win::OpenOutputFile(log, O_WRONLY | O_APPEND, vtl::win::IfExists::kKeep, 0600);
    if (fd >= 0) {
      WriteAll(fd, g_record, r.len);
      close(fd);
    }
  }
  // The record also goes to standard error, so it survives a session without a log.
  WriteAll(STDERR_FILENO, g_record, r.len);

  Text m(g_user_message, sizeof g_user_message);
  m.str("Vantrel has experienced an unrecoverable exception and must exit.\n").str(short_text);
  m.str(".\n\n The details for this crash have been copied to the Log file:").str(log != nullptr ? log : "");
  m.str("\n\n Please email this file to ").str(kSupportAddress).str(".\n\n");
  const int out = g_consoleMode ? STDOUT_FILENO : STDERR_FILENO;
  WriteAll(out, g_user_message, m.len);
  const CrashMessageHook hook = g_message_hook.load();
  if (!g_consoleMode && hook != nullptr) hook("Unrecoverable Error.", g_user_message);
}

// The four pieces are written one after another into one buffer, each limited to what the
// earlier ones left (one character each kept for its NUL), then the record is written.
void CrashExceptionFilter(int sig, const siginfo_t* info, const ucontext_t* uc) {
  char* piece = g_description;
  size_t left = sizeof g_description;
  auto next = [&](size_t written) -> const char* {
    if (left == 0) return "";  // no room was left for this piece
    const char* start = piece;
    piece += written + 1;
    left -= written + 1;
    return start;
  };
  // The symbol look-ups may wait for a lock the faulting code held: the alarm then ends the
  // process rather than leaving it hanging. It covers the look-ups only, not the user's
  // message box, which waits for the user.
  alarm(10);
  const char* short_text = next(DescribeException(sig, info, uc, piece, left, false));
  const char* full_text = next(DescribeException(sig, info, uc, piece, left, true));
  const char* registers = next(DescribeRegisters(uc, piece, left));
  Text stack(piece, left);
  DescribeStack(stack, uc);
  alarm(0);
  WriteCrashReport(short_text, full_text, registers, left > 0 ? piece : "");
}

void Handler(int sig, siginfo_t* info, void* context) {
  // One record per process: a second fault (in the reporter, or on another thread at the
  // same moment) goes straight to the default action.
  if (!g_reporting.exchange(true)) CrashExceptionFilter(sig, info, static_cast<const ucontext_t*>(context));
  signal(sig, SIG_DFL);
  // A real fault repeats when the handler returns and now takes the default action; a raised
  // signal is delivered again, pending until then.
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

void OnTerminate() {
  Text t(g_terminate_text, sizeof g_terminate_text);
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      t.str(typeid(ex).name()).str(": ").str(ex.what());
    } catch (...) {
      t.str("unknown exception type");
    }
  } else {
    t.str("terminate called without an active exception");
  }
  std::abort();
}

// What the handler needs that cannot be had inside it (each allocates or reads files): the
// program's name, the local time offset and the unwinder, which loads itself on first use.
void InitCrashSymbols() {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = 0;
    Text t(g_program, sizeof g_program);
    t.str(BaseName(exe));
  }
  const time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) != nullptr) g_utc_offset = local.tm_gmtoff;
  void* warm[2];
  backtrace(warm, 2);

  // " v(%d.%d.%d.%d)" of the product version, missing parts 0.
  {
    unsigned parts[4] = {0, 0, 0, 0};
    const char* v = VTL_PRODUCT_VERSION;
    for (int i = 0; i < 4 && *v != 0; ++i) {
      while (*v >= '0' && *v <= '9') parts[i] = parts[i] * 10 + static_cast<unsigned>(*v++ - '0');
      if (*v == '.') ++v;
    }
    Text t(g_version, sizeof g_version);
    t.str(" v(").dec(parts[0]).str(".").dec(parts[1]).str(".").dec(parts[2]).str(".").dec(parts[3]).str(")");
  }

  // The modules of the process, the program's symbol table and its debug information, opened
  // now: the handler only looks up what is already there.
  static char* debuginfo_path = nullptr;
  static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo,
                                           dwfl_offline_section_address, &debuginfo_path};
  Dwfl* dwfl = dwfl_begin(&callbacks);
  if (dwfl != nullptr && dwfl_linux_proc_report(dwfl, getpid()) == 0 && dwfl_report_end(dwfl, nullptr, nullptr) == 0) {
    const auto here = reinterpret_cast<Dwarf_Addr>(&InitCrashSymbols);
    if (Dwfl_Module* own = dwfl_addrmodule(dwfl, here)) {
      dwfl_module_getsymtab(own);
      dwfl_module_getsrc(own, here);
    }
    g_dwfl = dwfl;
  } else if (dwfl != nullptr) {
    dwfl_end(dwfl);
  }
  if (g_demangled == nullptr) {
    g_demangled_size = 4096;
    g_demangled = static_cast<char*>(std::malloc(g_demangled_size));
    if (g_demangled == nullptr) g_demangled_size = 0;
  }
}

// Releases the symbol state once no handler can use it any more.
void CleanupCrashSymbols() {
  if (g_dwfl != nullptr) dwfl_end(g_dwfl);
  g_dwfl = nullptr;
}

}  // namespace

uint32_t CrashExceptionCode(int sig, int si_code) {
  switch (sig) {
    case SIGSEGV: return 0xC0000005;
    case SIGBUS: return si_code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGILL: return si_code == ILL_PRVOPC || si_code == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
    case SIGFPE:
      switch (si_code) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTSUB: return 0xC000008C;
        default: return 0xC0000090;
      }
    case SIGTRAP: return si_code == TRAP_TRACE ? 0x80000004 : 0x80000003;
    default: return 0xE0000000u | static_cast<uint32_t>(sig);  // an abort: no code of its own
  }
}

size_t ExceptionCodeName(uint32_t code, char* buffer, size_t max) {
  if (buffer == nullptr || max == 0) return 0;
  const char* name = "<exception_unknown>";
  for (const Names& n : kCodeNames)
    if (n.code == code) name = n.name;
  Text t(buffer, max);
  t.str(name);
  return t.len;
}

size_t DescribeRegisters(const void* context, char* buffer, size_t max) {
  if (buffer == nullptr || max == 0) return 0;
  Text t(buffer, max);
  if (context == nullptr) return t.str("No context record for exception registers.").len;
#if defined(__x86_64__)
  const auto* uc = static_cast<const ucontext_t*>(context);
  static constexpr struct {
    const char* name;
    int reg;
  } kRegs[] = {{"RAX", REG_RAX}, {"RBX", REG_RBX}, {"RCX", REG_RCX}, {"RDX", REG_RDX}, {"RSI", REG_RSI},
               {"RDI", REG_RDI}, {"RBP", REG_RBP}, {"RSP", REG_RSP}, {"RIP", REG_RIP}, {"R8 ", REG_R8},
               {"R9 ", REG_R9},  {"R10", REG_R10}, {"R11", REG_R11}, {"R12", REG_R12}, {"R13", REG_R13},
               {"R14", REG_R14}, {"R15", REG_R15}, {"FLG", REG_EFL}};
  bool first = true;
  for (const auto& r : kRegs) {
    if (t.left() < 20 + (first ? 0 : 2)) return t.len;
    if (!first) t.str("\r\n");
    t.str(r.name).str(" = ").hex(static_cast<uint64_t>(uc->uc_mcontext.gregs[r.reg]), 16);
    first = false;
  }
  const uint64_t seg = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_CSGSFS]);
  static constexpr struct {
    const char* name;
    int shift;
  } kSegs[] = {{"CS", 0}, {"GS", 16}, {"FS", 32}};
  for (const auto& s : kSegs) {
    if (t.left() < 20 + 2) return t.len;
    t.str("\r\n").str(s.name).str(" = ").hex((seg >> s.shift) & 0xFFFF, 4);
  }
#else
  t.str("PC = ").hex(ContextPc(static_cast<const ucontext_t*>(context)), 16);
#endif
  return t.len;
}

void SetCrashMessageHook(CrashMessageHook hook) { g_message_hook.store(hook); }

void SetCrashLogPath(const std::string& path) {
  // The handler may read the old text at any moment: every copy is kept for the life of the
  // process (a log path changes a few times per process at most). The list is never destroyed:
  // a crash while the process ends (in a later static destructor, or the leak checker's abort)
  // must still find the path, not freed memory.
  static std::mutex lock;
  static auto* const copies = new std::list<std::string>;
  std::lock_guard<std::mutex> g(lock);
  copies->push_back(path);
  g_log_path.store(copies->back().c_str());
}

void InstallCrashHandler(bool console_mode) {
  if (g_installed.exchange(true)) return;
  g_consoleMode = console_mode;
  InitCrashSymbols();

  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  sigaltstack(&ss, nullptr);
  struct sigaction sa {};
  sa.sa_sigaction = Handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &sa, &g_previous[i]);
  g_previous_terminate = std::set_terminate(OnTerminate);
}

void RestoreCrashHandler() {
  if (!g_installed.exchange(false)) return;
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
  std::set_terminate(g_previous_terminate);
  CleanupCrashSymbols();
}

}  // namespace vtl::console
