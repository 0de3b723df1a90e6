/*
 * Runs a helper program as a child process to exercise the Win32-style calls for processes,
 * command lines, named mutexes, file mappings and waits across process boundaries. The fixture
 * joins an argument list into one command line, starts the helper and returns either its handle or
 * its exit code. Tests then judge the child by that code, by text files it writes into the
 * temporary home, or by shared memory. A handle returned by Start belongs to the caller, and waits
 * for a child to end carry a hang time-out so that a stuck helper fails the test instead of
 * blocking it.
 */
#include <fstream>
#include <sstream>

#include "vtl_testing/temp_home.h"
#include "vtl_testing/wait.h"
#include "win/file.h"
#include "win/paths.h"
#include "win/process.h"
#include "win/text.h"

namespace {

const std::wstring kHelper = vtl::win::FromUtf8(VTL_TEST_HELPER);

class Processes : public TempHome {
 protected:
  // Starts the helper with the given arguments; returns its process handle or null.
  HANDLE Start(const std::vector<std::wstring>& args, DWORD flags = 0, const wchar_t* cwd = nullptr) {
    std::vector<std::wstring> all{kHelper};
    all.insert(all.end(), args.begin(), args.end());
    // CreateProcessW takes a single string, so the quoting done here must survive being split
    // again; ArgsTest checks that round trip.
    std::wstring line = vtl::win::JoinCommandLine(all);
    PROCESS_INFORMATION pi{};
    STARTUPINFOW si{};
    si.cb = sizeof si;
    // With a null program name the program is the first token of the line, kHelper. The API may
    // write into the line, hence the mutable data().
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, cwd, &si, &pi)) return nullptr;
    return pi.hProcess;
  }
  DWORD Run(const std::vector<std::wstring>& args) {
    HANDLE h = Start(args);
    // Two marker codes keep failures apart: 0xDEAD for a child that did not start, 0xBAD for one
    // that did not end in time. Both lie above 255, the largest code expected from the helper.
    if (!h) return 0xDEAD;
    DWORD code = 0xBAD;
    if (WaitForSingleObject(h, vtl::testing::kHangTimeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(h, &code);
    CloseHandle(h);
    return code;
  }
  std::vector<std::string> Lines(const std::string& path) {
    // A missing file gives an empty vector. An empty line gives an empty string, which is how an
    // empty argument stays visible in ArgsTest.
    std::ifstream in(path);
    std::vector<std::string> v;
    std::string l;
    while (std::getline(in, l)) v.push_back(l);
    return v;
  }
  // Named objects are visible to other processes, so the process id keeps parallel test runs from
  // meeting on one name.
  std::wstring Name(const char* base) { return vtl::win::FromUtf8(base + std::to_string(getpid())); }
};

class ExitCodeTest : public Processes, public ::testing::WithParamInterface<DWORD> {};

TEST_P(ExitCodeTest, WaitThenReadExitCode) { EXPECT_EQ(Run({L"exit", std::to_wstring(GetParam())}), GetParam()); }

INSTANTIATE_TEST_SUITE_P(Processes, ExitCodeTest, ::testing::Values(0u, 1u, 42u, 255u));

struct ArgsCase {
  const char* name;
  std::vector<std::wstring> args;
};

class ArgsTest : public Processes, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(ArgsTest, ArgumentsArriveUnchanged) {
  std::string out = dir_ + "/args.txt";
  // The helper consumes the first two arguments; the ones after them are expected in the output
  // file, one per line and in order.
  std::vector<std::wstring> args{L"args", vtl::win::FromUtf8(out)};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  ASSERT_EQ(Run(args), 0u);
  std::vector<std::string> expect;
  for (auto& a : GetParam().args) expect.push_back(vtl::win::ToUtf8(a));
  EXPECT_EQ(Lines(out), expect);
}

// The hard cases are backslashes before quotes. An argument of a, two backslashes, a quote and b
// needs five backslashes before the quote on the line: each of the two doubled, plus one to escape
// the quote.
INSTANTIATE_TEST_SUITE_P(Processes, ArgsTest,
                         ::testing::Values(ArgsCase{"plain", {L"/p", L"profile.xml", L"/l", L"log.txt"}},
                                           ArgsCase{"blanks", {L"/p", L"My Profiles/live show.xml"}},
                                           ArgsCase{"quotes_and_backslashes",
                                                    {L"say \"hi\"", L"C:\\dir\\", L"a\\\\\"b", L"\\"}},
                                           ArgsCase{"empty_and_unicode", {L"", L"vid\u00E9o", L"x"}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SplitCase {
  const wchar_t* line;
  std::vector<std::wstring> args;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, FollowsWin32Rules) { EXPECT_EQ(vtl::win::SplitCommandLine(GetParam().line), GetParam().args); }

// Before a quote each pair of backslashes gives one, and an odd one left over makes the quote
// literal. Three therefore give a backslash and a quote, while two give a backslash and open a
// quoted part. A doubled quote inside a quoted part gives one quote, and an empty line gives no
// arguments.
INSTANTIATE_TEST_SUITE_P(Processes, SplitTest,
                         ::testing::Values(SplitCase{L"prog a b", {L"prog", L"a", L"b"}},
                                           SplitCase{L"\"C:\\Program Files\\x.exe\" /p \"a b\"",
                                                     {L"C:\\Program Files\\x.exe", L"/p", L"a b"}},
                                           SplitCase{L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},    // 3 backslashes + quote
                                           SplitCase{L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},  // 2 backslashes + quote
                                           SplitCase{L"p a\\b\\\\ c", {L"p", L"a\\b\\\\", L"c"}},  // no quote: literal
                                           SplitCase{L"p \"\" \"x\"\"y\"", {L"p", L"", L"x\"y"}},
                                           SplitCase{L"  p\t  ", {L"p"}}, SplitCase{L"", {}}));

TEST_F(Processes, StillActiveTimeoutAndTerminate) {
  HANDLE h = Start({L"sleep", L"20000"});
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  DWORD pid = GetProcessId(h);
  EXPECT_TRUE(vtl::win::ProcessAlive(pid));
  // A second, independent handle taken while the child runs; the end and the code 7 must later be
  // visible through it as well.
  HANDLE opened = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  ASSERT_NE(opened, nullptr);
  wchar_t name[64];
  ASSERT_GT(GetModuleBaseNameW(opened, nullptr, name, 64), 0u);
  EXPECT_EQ(std::wstring(name), L"platform_win_helper");
  EXPECT_TRUE(TerminateProcess(h, 7));
  // TerminateProcess only starts the ending, so the exit code is read after the wait.
  ASSERT_EQ(WaitForSingleObject(h, vtl::testing::kHangTimeoutMs), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(WaitForSingleObject(opened, vtl::testing::kHangTimeoutMs), WAIT_OBJECT_0)
      << "second handle sees the end too";
  EXPECT_TRUE(GetExitCodeProcess(opened, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_FALSE(vtl::win::ProcessAlive(pid));
  EXPECT_FALSE(TerminateProcess(h, 1));
  // Under Win32 rules an open handle keeps an ended process and its id alive, so both must be
  // closed before OpenProcess is expected to fail.
  CloseHandle(opened);
  CloseHandle(h);
  EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid), nullptr) << "gone and reaped";
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Processes, OwnProcessAndCommandLine) {
  HANDLE self = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(WaitForSingleObject(self, 0), WAIT_TIMEOUT);
  wchar_t name[64];
  ASSERT_GT(GetModuleBaseNameW(self, nullptr, name, 64), 0u);
  EXPECT_EQ(std::wstring(name), L"platform_win_tests");
  // The handle carries query rights only. Were this call to succeed, the run would stop here with
  // code 0 and look like a pass.
  EXPECT_FALSE(TerminateProcess(self, 0));
  CloseHandle(self);
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  ASSERT_NE(argv, nullptr);
  ASSERT_GE(argc, 1);
  EXPECT_NE(std::wstring(argv[0]).find(L"platform_win_tests"), std::wstring::npos);
  LocalFree(argv);
  EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0), nullptr);
}

TEST_F(Processes, MissingProgramAndCurrentFolder) {
  std::wstring line = L"/no/such/program /p x";
  PROCESS_INFORMATION pi{};
  EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::wstring bare = L"vtl-no-such-program-on-path";
  EXPECT_FALSE(CreateProcessW(nullptr, bare.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &pi));
  std::string out = dir_ + "/cwd.txt";
  // The wide copy of dir_ is a temporary that lives until Start returns, long enough for the cwd
  // pointer.
  HANDLE h = Start({L"cwd", vtl::win::FromUtf8(out)}, DETACHED_PROCESS, vtl::win::FromUtf8(dir_).c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(WaitForSingleObject(h, vtl::testing::kHangTimeoutMs), WAIT_OBJECT_0);
  CloseHandle(h);
  EXPECT_EQ(Lines(out), std::vector<std::string>{dir_});
}

TEST_F(Processes, NamedMutexExcludesOtherProcessesAndDiesWithItsOwner) {
  std::wstring name = Name("OsLaunchFile-test-");
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // Creation without initial ownership. The last error tells a new mutex (ERROR_SUCCESS) from one
  // that already existed, so it is read before other calls can change it.
  HANDLE m = CreateMutexW(nullptr, FALSE, name.c_str());
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  HANDLE m2 = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(m2, nullptr) << "open by another handle of this process";
  ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
  // Ownership is counted per thread over both handles: two after this wait, one after the first
  // ReleaseMutex and zero after the second, when the child can get it.
  ASSERT_EQ(WaitForSingleObject(m2, 0), WAIT_OBJECT_0) << "same mutex: recursive for this thread";
  EXPECT_EQ(Run({L"mutex-try", name, L"50"}), 1u) << "held here: the child times out";
  ReleaseMutex(m2);
  EXPECT_EQ(Run({L"mutex-try", name, L"50"}), 1u) << "still held once";
  ReleaseMutex(m);
  EXPECT_EQ(Run({L"mutex-try", name, std::to_wstring(vtl::testing::kHangTimeoutMs)}), 0u);
  // A child that dies owning it does not block this process.
  EXPECT_EQ(Run({L"mutex-hold-exit", name}), 0u);
  EXPECT_EQ(WaitForSingleObject(m, vtl::testing::kHangTimeoutMs), WAIT_OBJECT_0);
  ReleaseMutex(m);
  CloseHandle(m2);
  CloseHandle(m);
}

TEST_F(Processes, NamedMemoryMappingIsSharedWithAChild) {
  std::wstring name = Name("MyFileMappingObject-test-");
  HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  ASSERT_NE(m, nullptr);
  // A view size of 0 maps the whole 4096-byte object. The parent writes at offset 0 and looks for
  // the child's answer at 100, so the strings do not overlap.
  auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(p, nullptr);
  std::strcpy(p, "hello");
  EXPECT_EQ(Run({L"map-rw", name}), 0u);
  EXPECT_STREQ(p + 100, "world");
  UnmapViewOfFile(p);
  CloseHandle(m);
}

TEST_F(Processes, FileMappingsUnderTwoNamesShareTheFileAcrossProcesses) {
  std::wstring state = vtl::win::CommonStateFolder() + L"/Morvane/Vantrel 2.5";
  ASSERT_TRUE(vtl::win::CreateFolders(state));
  std::wstring file = state + L"/vtlsessions.dat";
  HANDLE f =
      CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_WRITE_THROUGH, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // The file is new and empty; creating the mapping extends it to 8192 bytes.
  HANDLE m = CreateFileMappingW(f, nullptr, PAGE_READWRITE, 0, 8192, L"MyFileMappingObject");
  // The mapping keeps the file open by itself. This handle was opened with share mode 0, so it
  // goes before the child opens the same path.
  CloseHandle(f);
  ASSERT_NE(m, nullptr);
  auto* p = static_cast<char*>(MapViewOfFile(m, FILE_MAP_ALL_ACCESS, 0, 0, 8192));
  ASSERT_NE(p, nullptr);
  std::strcpy(p, "from-parent");
  EXPECT_EQ(Run({L"map-file", file}), 0u);
  EXPECT_STREQ(p + 200, "from-child");
  UnmapViewOfFile(p);
  CloseHandle(m);
}

TEST_F(Processes, WaitAnyOverAProcessAndAnEvent) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE h = Start({L"sleep", L"50"});
  ASSERT_NE(h, nullptr);
  HANDLE both[2] = {e, h};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, vtl::testing::kHangTimeoutMs), WAIT_OBJECT_0 + 1);
  // The ended process stays signalled but the event is not set, so waiting for both times out
  // until SetEvent.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), WAIT_TIMEOUT);
  SetEvent(e);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20), WAIT_OBJECT_0);
  CloseHandle(h);
  CloseHandle(e);
}

}  // namespace
