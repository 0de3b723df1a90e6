#include "console/session_table.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "win/text.h"

namespace {

using vtl::console::kSessionTableSize;
using vtl::console::SessionEntry;
using vtl::console::SessionTable;

class SessionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vtl-sessions-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/vtlsessions.dat";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::wstring wpath() const { return vtl::win::FromUtf8(path_); }
  // The whole file as bytes.
  std::string Bytes() const {
    std::ifstream f(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The text up to the first NUL character, decoded.
  std::wstring TextOfFile() const {
    const std::string b = Bytes();
    size_t n = 0;
    while (n + 1 < b.size() && (b[n] != 0 || b[n + 1] != 0)) n += 2;
    return vtl::win::DecodeUtf16LE(std::string_view(b).substr(0, n));
  }
  void WriteText(const std::wstring& text) {
    std::string b = vtl::win::EncodeUtf16LE(text);
    b.resize(kSessionTableSize, '\0');
    std::ofstream(path_, std::ios::binary) << b;
  }

  std::string dir_, path_;
};

TEST_F(SessionTableTest, FirstAddWritesOneLineFromByteZeroAndRemovingTheLastLeavesZeros) {
  SessionTable t;
  ASSERT_TRUE(t.OpenFile(wpath(), true, L"SharedFile"));
  ASSERT_TRUE(t.mapped());
  EXPECT_EQ(Bytes(), std::string(kSessionTableSize, '\0'));
  EXPECT_TRUE(t.List().empty());

  ASSERT_TRUE(t.Add({L"rtmp://host/app+Cam\u00e9ra", L"4242", false}));
  EXPECT_EQ(TextOfFile(), L"rtmp://host/app+Cam\u00e9ra#4242:0\n");
  EXPECT_EQ(Bytes().size(), kSessionTableSize);

  ASSERT_TRUE(t.Remove(L"rtmp://host/app+Cam\u00e9ra"));
  EXPECT_EQ(Bytes(), std::string(kSessionTableSize, '\0'));
  EXPECT_FALSE(t.Remove(L"rtmp://host/app+Cam\u00e9ra"));
}

// An entry is a key and a process: one process registers a key once, and keys compare exactly.
TEST_F(SessionTableTest, EntriesAreUniqueByKeyAndProcessAndKeysCompareExactly) {
  SessionTable t;
  ASSERT_TRUE(t.OpenFile(wpath(), true, L"SharedFile"));
  ASSERT_TRUE(t.Add({L"/v/a.zkt", L"1", false}));
  const std::wstring before = TextOfFile();
  EXPECT_FALSE(t.Add({L"/v/a.zkt", L"1", false}));
  EXPECT_EQ(TextOfFile(), before);
  EXPECT_TRUE(t.Add({L"/v/A.zkt", L"3", false}));
  SessionEntry e;
  ASSERT_TRUE(t.Find(L"/v/A.zkt", e));
  EXPECT_EQ(e.value, L"3");
  EXPECT_FALSE(t.Find(L"/V/a.zkt", e));
}

// Two sessions with one identifier (two processes publishing one stream): both are listed, a
// stop request reaches both, and each leaves with its own entry, so the other can still be
// stopped.
TEST_F(SessionTableTest, TwoSessionsWithOneKeyAreBothStoppedAndEachLeavesAlone) {
  SessionTable t;
  ASSERT_TRUE(t.OpenFile(wpath(), true, L"SharedFile"));
  ASSERT_TRUE(t.Add({L"rtmp://h/live+s", L"11", false}));
  ASSERT_TRUE(t.Add({L"other", L"12", false}));
  ASSERT_TRUE(t.Add({L"rtmp://h/live+s", L"13", false}));
  EXPECT_EQ(t.List(), L"rtmp://h/live+s\nother\nrtmp://h/live+s\n");
  ASSERT_TRUE(t.RequestStop(L"rtmp://h/live+s"));
  EXPECT_EQ(TextOfFile(), L"other#12:0\nrtmp://h/live+s#11:1\nrtmp://h/live+s#13:1\n");
  ASSERT_TRUE(t.Remove(L"rtmp://h/live+s", L"13"));
  EXPECT_FALSE(t.Remove(L"rtmp://h/live+s", L"13"));
  EXPECT_EQ(TextOfFile(), L"other#12:0\nrtmp://h/live+s#11:1\n");
  // A second request still finds the session that is left.
  ASSERT_TRUE(t.RequestStop(L"rtmp://h/live+s"));
}

// A session killed before it could remove its entry: the entry is dropped when the table is
// read for a listing or a stop, whether the process is gone or waits to be reaped. Entries of
// running processes, and values that are no process id, stay.
TEST_F(SessionTableTest, EntriesOfEndedProcessesAreDropped) {
  const pid_t reaped = fork();
  if (reaped == 0) _exit(0);
  ASSERT_EQ(waitpid(reaped, nullptr, 0), reaped);
  const pid_t zombie = fork();
  if (zombie == 0) _exit(0);
  // The zombie stays until it is reaped at the end of the test.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, zombie, &info, WEXITED | WNOWAIT), 0);

  SessionTable t;
  ASSERT_TRUE(t.OpenFile(wpath(), true, L"SharedFile"));
  const std::wstring self = std::to_wstring(getpid());
  ASSERT_TRUE(t.Add({L"gone", std::to_wstring(reaped), false}));
  ASSERT_TRUE(t.Add({L"zombie", std::to_wstring(zombie), false}));
  ASSERT_TRUE(t.Add({L"running", self, false}));
  ASSERT_TRUE(t.Add({L"odd", L"x", false}));
  t.DropEndedProcesses();
  EXPECT_EQ(TextOfFile(), L"running#" + self + L":0\nodd#x:0\n");
  EXPECT_TRUE(vtl::console::ProcessEnded(std::to_wstring(reaped)));
  EXPECT_FALSE(vtl::console::ProcessEnded(self));
  EXPECT_FALSE(vtl::console::ProcessEnded(L"x"));
  waitpid(zombie, nullptr, 0);
}

TEST_F(SessionTableTest, LoadsWhatOtherWritersLeftAndDropsUnparsableLines) {
  WriteText(L"a#1:0\nno-hash-here\n\nb#2\nc#3:1\nd#x:7\n");
  SessionTable t;
  ASSERT_TRUE(t.OpenFile(wpath(), false, L"SharedFile"));
  struct Want {
    const wchar_t* key;
    const wchar_t* value;
    bool stop;
  };
  const Want want[] = {{L"a", L"1", false}, {L"b", L"", false}, {L"c", L"3", true}, {L"d", L"x", true}};
  SessionEntry e;
  size_t i = 0;
  while (t.Next(e)) {
    ASSERT_LT(i, std::size(want));
    EXPECT_EQ(e.key, want[i].key);
    EXPECT_EQ(e.value, want[i].value);
    EXPECT_EQ(e.stop, want[i].stop);
    ++i;
  }
  EXPECT_EQ(i, std::size(want));
  EXPECT_EQ(t.List(), L"a\nb\nc\nd\n");
  // The next save writes only the parsed entries back.
  ASSERT_TRUE(t.Remove(L"a"));
  EXPECT_EQ(TextOfFile(), L"b#:0\nc#3:1\nd#x:1\n");
}

TEST_F(SessionTableTest, StopRequestMovesTheEntryToTheEndWithItsFlagSet) {
  SessionTable t;
  ASSERT_TRUE(t.OpenFile(wpath(), true, L"SharedFile"));
  for (const wchar_t* k : {L"one", L"two", L"three"}) ASSERT_TRUE(t.Add({k, L"7", false}));
  ASSERT_TRUE(t.RequestStop(L"two"));
  EXPECT_EQ(TextOfFile(), L"one#7:0\nthree#7:0\ntwo#7:1\n");
  EXPECT_FALSE(t.RequestStop(L"four"));
}

TEST_F(SessionTableTest, AnEntryThatDoesNotFitIsRefusedAndTheTableStaysWhole) {
  SessionTable t;
  ASSERT_TRUE(t.OpenFile(wpath(), true, L"SharedFile"));
  const std::wstring long_key(1000, L'k');
  int added = 0;
  while (t.Add({long_key + std::to_wstring(added), L"1", false})) ++added;
  EXPECT_EQ(added, 4);  // four lines of 1006 characters fit in 4095, a fifth does not
  EXPECT_EQ(t.List().size(), static_cast<size_t>(4 * 1002));
  const std::string b = Bytes();
  EXPECT_EQ(b.size(), kSessionTableSize);
  EXPECT_EQ(b[b.size() - 1], '\0');
  EXPECT_EQ(b[b.size() - 2], '\0');
  // A short entry still fits beside them.
  EXPECT_TRUE(t.Add({L"s", L"1", false}));
}

TEST_F(SessionTableTest, AMissingFileReadsAsEmptyWithoutCreatingIt) {
  SessionTable t;
  ASSERT_TRUE(t.OpenFile(wpath(), false, L"SharedFile"));
  EXPECT_FALSE(t.mapped());
  EXPECT_TRUE(t.List().empty());
  EXPECT_FALSE(t.Add({L"k", L"1", false}));
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(SessionTableTest, AnUnreadableFolderIsAnErrorNotACrash) {
  SessionTable t;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(t.OpenFile(vtl::win::FromUtf8(dir_ + "/missing/vtlsessions.dat"), true, L"SharedFile"));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Could not create file mapping object ("), std::string::npos);
}

TEST_F(SessionTableTest, FileIsCreatedPrivateAndNeverShrunk) {
  {
    std::string big(3 * kSessionTableSize, '\0');
    std::ofstream(path_, std::ios::binary) << big;
  }
  SessionTable t;
  ASSERT_TRUE(t.OpenFile(wpath(), true, L"SharedFile"));
  ASSERT_TRUE(t.Add({L"k", L"1", false}));
  EXPECT_EQ(std::filesystem::file_size(path_), 3 * kSessionTableSize);

  const std::string other = dir_ + "/fresh.dat";
  SessionTable u;
  ASSERT_TRUE(u.OpenFile(vtl::win::FromUtf8(other), true, L"SharedFile"));
  const auto perms = std::filesystem::status(other).permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Eight processes add and remove their own entries at once: every load-modify-save holds the
// lock, so no entry is lost and no line is torn.
TEST_F(SessionTableTest, ConcurrentProcessesLoseNoEntry) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 60;
  {
    SessionTable create;
    ASSERT_TRUE(create.OpenFile(wpath(), true, L"MyFileMappingObject"));
  }
  pid_t children[kProcesses];
  for (int p = 0; p < kProcesses; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      SessionTable t;
      if (!t.OpenFile(wpath(), false, L"MyFileMappingObject") || !t.mapped()) _exit(2);
      for (int r = 0; r < kRounds; ++r) {
        const std::wstring key = L"p" + std::to_wstring(p) + L"-" + std::to_wstring(r);
        if (!t.Add({key, std::to_wstring(getpid()), false})) _exit(3);
        // Keep one entry of each process in four; remove the others again.
        if (r % 4 != 0 && !t.Remove(key)) _exit(4);
      }
      _exit(0);
    }
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  SessionTable t;
  ASSERT_TRUE(t.OpenFile(wpath(), false, L"SharedFile"));
  std::set<std::wstring> keys;
  SessionEntry e;
  while (t.Next(e)) {
    EXPECT_TRUE(keys.insert(e.key).second) << "duplicate " << vtl::win::ToUtf8(e.key);
  }
  std::set<std::wstring> want;
  for (int p = 0; p < kProcesses; ++p)
    for (int r = 0; r < kRounds; r += 4) want.insert(L"p" + std::to_wstring(p) + L"-" + std::to_wstring(r));
  EXPECT_EQ(keys, want);
}

}  // namespace
