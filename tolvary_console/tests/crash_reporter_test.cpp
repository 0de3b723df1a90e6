#include "console/crash_reporter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <exception>
#include <stdexcept>
#include <string>

namespace {

using vtl::console::CrashExceptionCode;
using vtl::console::DescribeRegisters;
using vtl::console::ExceptionCodeName;

TEST(CrashReporter, ExceptionNamesOfSignals) {
  struct Case {
    int sig, code;
    const char* name;
  };
  const Case cases[] = {
      {SIGSEGV, SEGV_MAPERR, "EXCEPTION_ACCESS_VIOLATION"},
      {SIGFPE, FPE_INTDIV, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
      {SIGFPE, FPE_FLTINV, "EXCEPTION_FLT_INVALID_OPERATION"},
      {SIGILL, ILL_ILLOPC, "EXCEPTION_ILLEGAL_INSTRUCTION"},
      {SIGILL, ILL_PRVOPC, "EXCEPTION_PRIV_INSTRUCTION"},
      {SIGBUS, BUS_ADRALN, "EXCEPTION_DATATYPE_MISALIGNMENT"},
      {SIGBUS, BUS_ADRERR, "EXCEPTION_IN_PAGE_ERROR"},
      {SIGTRAP, TRAP_BRKPT, "EXCEPTION_BREAKPOINT"},
      {SIGABRT, 0, "<exception_unknown>"},
  };
  for (const Case& c : cases) {
    char name[64];
    ExceptionCodeName(CrashExceptionCode(c.sig, c.code), name, sizeof name);
    EXPECT_STREQ(name, c.name) << c.sig << "/" << c.code;
  }
  char small[8];
  EXPECT_EQ(ExceptionCodeName(0xC0000005, small, sizeof small), 7u);  // cut, NUL-terminated
  EXPECT_STREQ(small, "EXCEPTI");
  EXPECT_EQ(ExceptionCodeName(0xC0000005, nullptr, 10), 0u);
}

TEST(CrashReporter, RegisterListStopsBeforeALineThatDoesNotFit) {
  ucontext_t uc;
  ASSERT_EQ(getcontext(&uc), 0);
  char buf[4096];
  const size_t full = DescribeRegisters(&uc, buf, sizeof buf);
  EXPECT_EQ(std::string(buf).substr(0, 6), "RAX = ");
  EXPECT_NE(std::string(buf).find("\r\nRIP = 0x"), std::string::npos);
  // Room for one line and a bit, not two: only the first line is written.
  char small[40];
  const size_t part = DescribeRegisters(&uc, small, sizeof small);
  EXPECT_LT(part, full);
  EXPECT_EQ(std::string(small).find("\r\n"), std::string::npos);
  EXPECT_EQ(DescribeRegisters(&uc, small, 19), 0u);
  char none[64];
  DescribeRegisters(nullptr, none, sizeof none);
  EXPECT_STREQ(none, "No context record for exception registers.");
}

class CrashReporterDeath : public ::testing::Test {
 protected:
  void SetUp() override {
    // The child must see this fixture's folder: fork without re-running the program.
    GTEST_FLAG_SET(death_test_style, "fast");
    // A child that runs the program again (see below) takes its parent's folder.
    if (const char* parent = getenv("VTL_CRASH_TEST_DIR")) {
      dir_ = parent;
      log_ = dir_ + "/session.log";
      return;
    }
    char tmpl[] = "/tmp/vtl-crash-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    log_ = dir_ + "/session.log";
    std::ofstream(log_) << "Sat Dec 12 2026 10:00:00 : Session started.\r\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Log() const {
    std::ifstream f(log_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir_, log_;
};

[[gnu::noinline]] void WriteThroughBadPointer() {
  volatile uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}

// The record lands after the last line of the session log, also reaches standard error, and the
// process still dies by the signal that killed it.
TEST_F(CrashReporterDeath, AccessViolationWritesTheRecordAndDiesBySigsegv) {
  EXPECT_EXIT(
      {
        vtl::console::InstallCrashHandler(true);
        vtl::console::SetCrashLogPath(log_);
        WriteThroughBadPointer();
      },
      ::testing::KilledBySignal(SIGSEGV), "experienced the exception\r\n0xc0000005 EXCEPTION_ACCESS_VIOLATION");
  const std::string log = Log();
  EXPECT_EQ(log.rfind("Sat Dec 12 2026 10:00:00 : Session started.\r\n", 0), 0u);
  EXPECT_NE(log.find("Crash at: "), std::string::npos);
  EXPECT_NE(log.find("\r\nin module : "), std::string::npos);
  EXPECT_NE(log.find(" fault address 0x0000000000000010"), std::string::npos);
  EXPECT_NE(log.find("\r\nRIP = 0x"), std::string::npos);
  // The program's name and version, the faulting function and its source line, from the
  // program's own symbols and debug information.
  EXPECT_NE(log.find("console_tests  v(" + std::string(VTL_PRODUCT_VERSION)), std::string::npos) << log;
  EXPECT_NE(log.find("\r\nfunction : (anonymous namespace)::WriteThroughBadPointer() + "), std::string::npos) << log;
  EXPECT_NE(log.find("\r\nfile : "), std::string::npos) << log;
  EXPECT_NE(log.find("crash_reporter_test.cpp, line "), std::string::npos) << log;
  EXPECT_NE(log.find(" console_tests (anonymous namespace)::WriteThroughBadPointer() + "), std::string::npos)
      << log;  // the stack
  EXPECT_NE(log.find("AccessViolationWritesTheRecordAndDiesBySigsegv"), std::string::npos) << log;
  // Every line ends in CR LF.
  for (size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1))
    ASSERT_TRUE(at > 0 && log[at - 1] == '\r') << "a line feed alone at " << at << " in\n" << log;
}

// A fault signal sent by another process (here: this one) carries no fault address: the field
// holds the sender's process id, which the record does not pass off as an address.
TEST_F(CrashReporterDeath, ASentSignalHasNoFaultAddress) {
  EXPECT_EXIT(
      {
        vtl::console::InstallCrashHandler(true);
        vtl::console::SetCrashLogPath(log_);
        kill(getpid(), SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "EXCEPTION_ACCESS_VIOLATION");
  const std::string log = Log();
  EXPECT_NE(log.find("Crash at: "), std::string::npos) << log;
  EXPECT_EQ(log.find("fault address"), std::string::npos) << log;
}

// A crash while the process ends, after the static objects made since the log path was set
// are gone (a later destructor failing, or the leak checker aborting), still writes the record
// to the log. The child runs the program again, so that this object is made before anything of
// the reporter's and so destroyed after it.
struct CrashesWhenDestroyed {
  ~CrashesWhenDestroyed() { abort(); }
};
TEST_F(CrashReporterDeath, ACrashWhileTheProcessEndsStillFindsTheLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("VTL_CRASH_TEST_DIR", dir_.c_str(), 1);
  EXPECT_EXIT(
      {
        static CrashesWhenDestroyed last;
        vtl::console::InstallCrashHandler(true);
        vtl::console::SetCrashLogPath(log_);
        exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "experienced the exception");
  unsetenv("VTL_CRASH_TEST_DIR");
  EXPECT_NE(Log().find("Crash at: "), std::string::npos) << Log();
}

TEST_F(CrashReporterDeath, UncaughtExceptionIsRecordedAndAborts) {
  EXPECT_EXIT(
      {
        vtl::console::InstallCrashHandler(true);
        vtl::console::SetCrashLogPath(log_);
        try {
          throw std::runtime_error("the disk caught fire");
        } catch (...) {
          std::terminate();  // as an exception escaping a thread or a noexcept function does
        }
      },
      ::testing::KilledBySignal(SIGABRT), "uncaught exception : .*the disk caught fire");
  EXPECT_NE(Log().find("<exception_unknown>"), std::string::npos);
}

// Outside the console the user message goes to the windowed program's message box (a hook,
// called inside the handler); the console program prints it only.
std::string g_hook_file;
void WriteHookFile(const char* caption, const char* message) {
  const int fd = open(g_hook_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return;
  (void)!write(fd, caption, strlen(caption));
  (void)!write(fd, "|", 1);
  (void)!write(fd, message, strlen(message));
  close(fd);
}

TEST_F(CrashReporterDeath, OutsideTheConsoleTheMessageGoesToTheMessageBoxHook) {
  g_hook_file = dir_ + "/hook.txt";
  for (bool console : {true, false}) {
    EXPECT_EXIT(
        {
          vtl::console::InstallCrashHandler(console);
          vtl::console::SetCrashLogPath(log_);
          vtl::console::SetCrashMessageHook(&WriteHookFile);
          WriteThroughBadPointer();
        },
        ::testing::KilledBySignal(SIGSEGV), "");
    std::ifstream f(g_hook_file, std::ios::binary);
    const std::string shown((std::istreambuf_iterator<char>(f)), {});
    if (console) {
      EXPECT_TRUE(shown.empty()) << shown;
      continue;
    }
    EXPECT_EQ(
        shown.rfind("Unrecoverable Error.|Vantrel has experienced an unrecoverable exception and must exit.\n", 0), 0u)
        << shown;
    EXPECT_NE(shown.find("EXCEPTION_ACCESS_VIOLATION"), std::string::npos);
    EXPECT_NE(shown.find("copied to the Log file:" + log_), std::string::npos);
  }
}

// Without a session log the record is not lost: it goes to standard error.
TEST_F(CrashReporterDeath, WithoutALogTheRecordGoesToStandardError) {
  EXPECT_EXIT(
      {
        vtl::console::InstallCrashHandler(true);
        raise(SIGFPE);
      },
      ::testing::KilledBySignal(SIGFPE), "Crash at: .*EXCEPTION_FLT_INVALID_OPERATION.*RAX = 0x");
}

}  // namespace
