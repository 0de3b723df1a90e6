#include "console/session_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "win/log.h"
#include "win/text.h"

namespace {

using namespace vtl::console;

// "Www Mmm dd yyyy hh:mm:ss" at the start of `text`.
bool StartsWithLogTime(const std::string& text) {
  static const std::string kDays = "Sun Mon Tue Wed Thu Fri Sat ";
  static const std::string kMonths = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
  if (text.size() < 24 || kDays.find(text.substr(0, 4)) % 4 != 0 || kMonths.find(text.substr(4, 4)) % 4 != 0)
    return false;
  const std::string shape = "## #### ##:##:##";
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == '#' ? !isdigit(static_cast<unsigned char>(text[8 + i])) : text[8 + i] != shape[i]) return false;
  return true;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class SessionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vtl-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = vtl::win::FromUtf8(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(vtl::win::ToUtf8(dir_)); }
  static std::string Read(const std::wstring& path) {
    std::ifstream f(vtl::win::ToUtf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  static void Write(const std::wstring& path, const std::string& text) {
    std::ofstream(vtl::win::ToUtf8(path), std::ios::binary) << text;
  }
  std::wstring dir_;
};

TEST_F(SessionLogTest, PathHelpers) {
  EXPECT_EQ(DirectoryOfPath(L"/a/b/c.log"), L"/a/b/");
  EXPECT_EQ(DirectoryOfPath(L"c.log"), L"");
  EXPECT_TRUE(HasExtension(L"/v/clip.ZKT", L".zkt"));
  EXPECT_TRUE(HasExtension(L"/v/clip", L""));
  EXPECT_FALSE(HasExtension(L"/v.d/clip", L".d"));  // a dot in a folder is no extension

  struct Force {
    const wchar_t* in;
    const wchar_t* ext;
    const wchar_t* out;
  };
  const Force forces[] = {{L"/v/clip.ZKT", L".zkt", L"/v/clip.ZKT"},
                          {L"/v/clip.zkm", L".zkt", L"/v/clip.zkt"},
                          {L"/v.x/clip", L".zkt", L"/v.x/clip.zkt"},
                          {L"/v/clip.zkm", L"", L"/v/clip.zkm"}};
  for (const Force& f : forces) {
    std::wstring p = f.in;
    ForceExtension(p, f.ext);
    EXPECT_EQ(p, f.out) << vtl::win::ToUtf8(f.in);
  }

  EXPECT_TRUE(IsValidFilePath(L"bare.log"));
  EXPECT_TRUE(IsValidFilePath(dir_ + L"/new.log"));
  EXPECT_FALSE(IsValidFilePath(dir_ + L"/what?.log"));
  EXPECT_FALSE(IsValidFilePath(dir_ + L"/missing/new.log"));

  std::wstring full;
  EXPECT_TRUE(ResolvePath(full, dir_, L"sub/../x.log"));
  EXPECT_EQ(full, dir_ + L"/x.log");
  EXPECT_FALSE(ResolvePath(full, dir_ + L"/missing", L"x.log"));
  EXPECT_EQ(std::filesystem::current_path(), std::filesystem::current_path());  // no chdir needed

  const std::time_t when = 1700000000;
  const std::wstring name = MakeDefaultLogName(dir_, when);
  const std::string narrow = vtl::win::ToUtf8(name);
  const size_t at = narrow.find("/vtl_session_20231114_");
  ASSERT_NE(at, std::string::npos) << narrow;
  EXPECT_EQ(narrow.size(), at + 22 + 6 + 4) << narrow;
  EXPECT_TRUE(EndsWith(narrow, ".log"));
  EXPECT_EQ(MakeDefaultLogName(dir_ + L"/missing", when), L"");
}

TEST_F(SessionLogTest, NextFreeNameInsertsBeforeTheExtension) {
  Write(dir_ + L"/s.log", "x");
  Write(dir_ + L"/s.0.log", "x");
  EXPECT_EQ(NextFreeLogName(dir_ + L"/s.log"), dir_ + L"/s.1.log");
  std::filesystem::create_directory(vtl::win::ToUtf8(dir_ + L"/f.d"));
  EXPECT_EQ(NextFreeLogName(dir_ + L"/f.d/name"), dir_ + L"/f.d/name.0");
}

TEST_F(SessionLogTest, HeaderAndTimeStampedLines) {
  std::vector<std::string> echoed;
  SessionLogTarget log([&](const std::string& line) { echoed.push_back(line); });
  std::wstring note;
  ASSERT_TRUE(log.Open(dir_ + L"/s.log", note));
  EXPECT_TRUE(note.empty());
  log.WriteLogLine(L"Primary - Connected");
  log.WriteLogFile(L"Only in the file \u00e9");
  log.Close();
  log.WriteLogLine(L"after close");  // echoed only

  const std::string text = Read(dir_ + L"/s.log");
  const std::string rule(65, '=');
  EXPECT_EQ(text.rfind(rule + "\r\nFile: /", 0), 0u);
  EXPECT_NE(text.find("\r\nVersion: "), std::string::npos);
  EXPECT_NE(text.find(rule + "\r\n\r\n\r\n"), std::string::npos);
  const size_t connected = text.find(" : Primary - Connected\r\n");
  ASSERT_NE(connected, std::string::npos);
  ASSERT_GE(connected, 24u);
  EXPECT_TRUE(StartsWithLogTime(text.substr(connected - 24))) << text.substr(connected - 24);
  EXPECT_NE(text.find(" : Only in the file \xc3\xa9\r\n"), std::string::npos);
  EXPECT_EQ(text.find("after close"), std::string::npos);
  ASSERT_EQ(echoed.size(), 2u);
  EXPECT_TRUE(StartsWithLogTime(echoed[1]));
  EXPECT_TRUE(EndsWith(echoed[1], " : after close\r\n"));
}

// A finished session's log is moved aside; a log another writer still holds is left alone and
// this one goes under the next free name.
TEST_F(SessionLogTest, ExistingLogIsMovedUnlessItIsInUse) {
  Write(dir_ + L"/s.log", "old session\r\n");
  SessionLogTarget first;
  std::wstring note;
  ASSERT_TRUE(first.Open(dir_ + L"/s.log", note));
  EXPECT_EQ(note, L"Renaming existing file from " + dir_ + L"/s.log to " + dir_ + L"/s.0.log");
  EXPECT_EQ(Read(dir_ + L"/s.0.log"), "old session\r\n");

  SessionLogTarget second;
  ASSERT_TRUE(second.Open(dir_ + L"/s.log", note));
  EXPECT_EQ(note, L"File " + dir_ + L"/s.log is used by another process. Writing logs in file " + dir_ + L"/s.1.log");
  EXPECT_EQ(second.path(), dir_ + L"/s.1.log");
  first.WriteLogLine(L"first goes on");
  EXPECT_NE(Read(dir_ + L"/s.log").find("first goes on"), std::string::npos);
}

TEST_F(SessionLogTest, ConcurrentWritersNeverTearALine) {
  SessionLogTarget log;
  std::wstring note;
  ASSERT_TRUE(log.Open(dir_ + L"/s.log", note));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i)
        log.WriteLogLine(L"thread " + std::to_wstring(t) + L" line " + std::wstring(100, L'x'));
    });
  for (std::thread& th : threads) th.join();
  log.Close();
  std::istringstream in(Read(dir_ + L"/s.log"));
  std::string l;
  int lines = 0;
  while (std::getline(in, l))
    if (l.find(" : thread ") != std::string::npos) {
      EXPECT_TRUE(StartsWithLogTime(l) && l.size() == 24 + 17 + 100 + 1 && l.substr(24, 10) == " : thread " &&
                  EndsWith(l, " line " + std::string(100, 'x') + "\r"))
          << l;
      ++lines;
    }
  EXPECT_EQ(lines, 800);
}

// The controller's side: the /l name when given, else the default name in the folder. The
// log is one of the process logger's sinks while it lives: the dump's text reaches the file as
// it is, between whole lines, and the lines time-stamped.
TEST_F(SessionLogTest, OpenedByTheControllerWithTheGivenOrTheDefaultName) {
  using vtl::win::LogLevel;
  {
    SessionLogTarget defaulted;
    std::wstring note;
    ASSERT_TRUE(defaulted.OpenLogFile(dir_, 1, note));
    EXPECT_EQ(DirectoryOfPath(defaulted.path()), dir_ + L"/");
    EXPECT_EQ(defaulted.path().substr(dir_.size() + 1, 12), L"vtl_session_");
    defaulted.Close();

    SessionLogTarget named;
    named.set_name(dir_ + L"/given.log");
    ASSERT_TRUE(named.OpenLogFile(L"/nowhere", 1, note));
    EXPECT_EQ(named.path(), dir_ + L"/given.log");
    vtl::win::Log(LogLevel::kFileText, "Filter \xc3\xa9 \"SOURCE\"\r\n");
    vtl::win::Log(LogLevel::kInfo, "after the dump");
    vtl::win::Log(LogLevel::kDetail, "only in the file");
    named.Close();
    const std::string text = Read(dir_ + L"/given.log");
    const size_t dumped = text.find("Filter \xc3\xa9 \"SOURCE\"\r\n");
    ASSERT_NE(dumped, std::string::npos);
    EXPECT_TRUE(StartsWithLogTime(text.substr(dumped + 20))) << text;
    EXPECT_LT(dumped, text.find(" : after the dump\r\n"));
    EXPECT_NE(text.find(" : only in the file\r\n"), std::string::npos);

    SessionLogTarget off;
    EXPECT_FALSE(off.OpenLogFile(dir_ + L"/missing", 1, note));  // no folder, no default name
  }
  EXPECT_FALSE(vtl::win::LogTakes(LogLevel::kInfo));  // gone from the logger with the last log
}

TEST_F(SessionLogTest, AFileThatCannotBeCreatedIsRefused) {
  SessionLogTarget log;
  std::wstring note;
  EXPECT_FALSE(log.Open(dir_ + L"/missing/s.log", note));
  EXPECT_FALSE(log.is_open());
  EXPECT_FALSE(log.Open(L"", note));
}

// The log holds the server's address and the stream name (often the publishing key): it is
// readable by its owner only.
TEST_F(SessionLogTest, TheLogIsPrivate) {
  SessionLogTarget log;
  std::wstring note;
  ASSERT_TRUE(log.Open(dir_ + L"/s.log", note));
  struct stat st {};
  ASSERT_EQ(stat(vtl::win::ToUtf8(dir_ + L"/s.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A symbolic link under the log's name (planted in a shared folder) is never written through:
// a dangling one is refused with a note saying why, one to an existing file is moved aside
// like an old log, and what it points at stays as it was.
TEST_F(SessionLogTest, ASymbolicLinkUnderTheNameIsNotFollowed) {
  const std::string target = vtl::win::ToUtf8(dir_ + L"/elsewhere.txt");
  const std::string link = vtl::win::ToUtf8(dir_ + L"/s.log");
  std::filesystem::create_symlink(target, link);
  SessionLogTarget dangling;
  std::wstring note;
  EXPECT_FALSE(dangling.Open(dir_ + L"/s.log", note));
  EXPECT_EQ(note, L"The log file " + dir_ + L"/s.log cannot be written: it is a symbolic link, which is not followed.");
  EXPECT_FALSE(std::filesystem::exists(target));

  Write(dir_ + L"/elsewhere.txt", "theirs");
  SessionLogTarget moved;
  ASSERT_TRUE(moved.Open(dir_ + L"/s.log", note));
  EXPECT_EQ(note, L"Renaming existing file from " + dir_ + L"/s.log to " + dir_ + L"/s.0.log");
  moved.WriteLogLine(L"ours");
  EXPECT_EQ(Read(dir_ + L"/elsewhere.txt"), "theirs");
  EXPECT_TRUE(std::filesystem::is_symlink(vtl::win::ToUtf8(dir_ + L"/s.0.log")));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_NE(Read(dir_ + L"/s.log").find("ours"), std::string::npos);
}

// Control characters in a line (from a stream name or a server's message) reach the file as
// they are but the terminal only escaped.
TEST_F(SessionLogTest, TheEchoShowsControlCharactersEscaped) {
  std::vector<std::string> echoed;
  SessionLogTarget log([&](const std::string& line) { echoed.push_back(line); });
  std::wstring note;
  ASSERT_TRUE(log.Open(dir_ + L"/s.log", note));
  log.WriteLogLine(
      L"Stream Name : red\x1b[31m\x9b"
      L"2J\tend");
  log.Close();
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_TRUE(EndsWith(echoed[0], " : Stream Name : red\\x1b[31m\\x9b2J\tend\r\n")) << echoed[0];
  EXPECT_NE(Read(dir_ + L"/s.log").find("red\x1b[31m"), std::string::npos);
}

// The process's file-size limit (`ulimit -f`) at `bytes` while it lives: a write past it fails
// (EFBIG) as one on a full disk does, and no privilege is needed to set it.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(off_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    old_signal_ = signal(SIGXFSZ, SIG_IGN);
    rlimit l = saved_;
    l.rlim_cur = static_cast<rlim_t>(bytes);
    setrlimit(RLIMIT_FSIZE, &l);
  }
  ~FileSizeLimit() { Lift(); }
  void Lift() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, old_signal_);
  }

 private:
  rlimit saved_{};
  void (*old_signal_)(int) = SIG_DFL;
};

// A log the file system stops taking never stops its lines: the echo says once, with the path
// and the reason, that the log cannot be written, and once more when it is written again; the
// file then says how many entries it lost, and an entry cut short is ended before the next.
TEST_F(SessionLogTest, ALogThatCannotBeWrittenIsSaidOnceAndAgainWhenItTakesLines) {
  std::vector<std::string> echoed;
  SessionLogTarget log([&](const std::string& line) { echoed.push_back(line); });
  std::wstring note;
  ASSERT_TRUE(log.Open(dir_ + L"/s.log", note));
  log.WriteLogLine(L"before");
  const std::string path = vtl::win::ToUtf8(dir_ + L"/s.log");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  {
    FileSizeLimit full(st.st_size + 10);  // the next entry gets in only its first bytes
    log.WriteLogLine(L"lost one");
    log.WriteLogFile(L"lost two");
    vtl::win::Log(vtl::win::LogLevel::kFileText, "lost dump\r\n");
    log.WriteLogLine(L"lost three");
  }
  log.WriteLogLine(L"after");
  log.WriteLogLine(L"and on");
  log.Close();

  auto count = [&](const std::string& part) {
    return std::count_if(echoed.begin(), echoed.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_EQ(count(" : The session log " + path + " cannot be written: File too large. The session goes on"), 1);
  EXPECT_EQ(count("cannot be written"), 1);
  const std::string back = "The session log " + path + " is written again; 4 entries could not be written to it.";
  EXPECT_EQ(count(back), 1);
  EXPECT_EQ(count("written again"), 1);
  for (const char* line : {" : lost one\r\n", " : lost three\r\n", " : after\r\n", " : and on\r\n"})
    EXPECT_EQ(count(line), 1) << line;  // the lines themselves are still shown

  const std::string text = Read(dir_ + L"/s.log");
  EXPECT_EQ(text.find("lost"), std::string::npos);
  EXPECT_NE(text.find(" : before\r\n"), std::string::npos);
  const size_t after = text.find(" : after\r\n");
  ASSERT_NE(after, std::string::npos) << text;
  ASSERT_GE(after, 26u);
  EXPECT_EQ(text.substr(after - 26, 2), "\r\n") << text;  // on its own line after the cut entry
  EXPECT_TRUE(StartsWithLogTime(text.substr(after - 24))) << text;
  EXPECT_NE(text.find(" : " + back + "\r\n"), std::string::npos) << text;
  EXPECT_LT(after, text.find(" : " + back));
}

}  // namespace
