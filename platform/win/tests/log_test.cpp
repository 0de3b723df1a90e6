#include "win/log.h"
#include "win/log_sink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vtl::win {
namespace {

struct Recorder : LogOutput {
  std::mutex m;
  std::vector<std::pair<LogLevel, std::string>> lines;
  void Write(LogLevel level, std::string_view text) override {
    std::lock_guard<std::mutex> l(m);
    lines.emplace_back(level, std::string(text));
  }
};

TEST(Logger, EachSinkTakesItsRangeOfLevels) {
  Logger logger;
  Recorder session, terminal;
  ASSERT_TRUE(logger.Add(&session, LogLevel::kDetail, LogLevel::kInfo));
  ASSERT_TRUE(logger.Add(&terminal, LogLevel::kConsole, LogLevel::kConsole));
  EXPECT_FALSE(logger.Add(&terminal, LogLevel::kInfo, LogLevel::kDetail));  // an empty range
  EXPECT_FALSE(logger.Takes(LogLevel::kDebug));
  EXPECT_TRUE(logger.Takes(LogLevel::kDetail));
  logger.Write(LogLevel::kDebug, "trace");
  logger.Write(LogLevel::kDetail, "file only");
  logger.Write(LogLevel::kInfo, "a line");
  logger.Write(LogLevel::kConsole, "usage\n");
  using Lines = std::vector<std::pair<LogLevel, std::string>>;
  EXPECT_EQ(session.lines, (Lines{{LogLevel::kDetail, "file only"}, {LogLevel::kInfo, "a line"}}));
  EXPECT_EQ(terminal.lines, (Lines{{LogLevel::kConsole, "usage\n"}}));

  logger.Remove(&session);
  EXPECT_FALSE(logger.Takes(LogLevel::kInfo));
  logger.Write(LogLevel::kInfo, "after");
  EXPECT_EQ(session.lines.size(), 2u);
}

// The session log echoes each line on the terminal through the same logger, from inside its own
// Write, while other threads write lines of their own.
TEST(Logger, ASinkWritesAgainFromInsideItsWrite) {
  Logger logger;
  Recorder terminal;
  LogFunction session(
      [&](LogLevel, std::string_view text) { logger.Write(LogLevel::kConsole, std::string(text) + "\r\n"); });
  logger.Add(&session, LogLevel::kInfo, LogLevel::kInfo);
  logger.Add(&terminal, LogLevel::kConsole, LogLevel::kConsole);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < 100; ++i) logger.Write(LogLevel::kInfo, "line " + std::to_string(t));
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(terminal.lines.size(), 400u);
  EXPECT_EQ(terminal.lines.back().second.substr(0, 5), "line ");
}

// Remove returns only after a write that had already taken the sink has left it: the owner may
// destroy the sink at once.
TEST(Logger, RemoveWaitsForAWriteInProgress) {
  Logger logger;
  std::atomic<bool> entered{false}, release{false}, removed{false}, removed_while_writing{true};
  LogFunction slow([&](LogLevel, std::string_view) {
    entered = true;
    while (!release) std::this_thread::yield();
    removed_while_writing = removed.load();
  });
  logger.Add(&slow, LogLevel::kInfo, LogLevel::kInfo);
  std::thread writer([&] { logger.Write(LogLevel::kInfo, "x"); });
  while (!entered) std::this_thread::yield();
  std::thread remover([&] {
    logger.Remove(&slow);
    removed = true;
  });
  // The sink has left the list (Remove is past that point and waits for the writer).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (logger.Takes(LogLevel::kInfo) && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  EXPECT_FALSE(removed.load());
  // Removing another sink does not wait for that write.
  Recorder other;
  logger.Add(&other, LogLevel::kInfo, LogLevel::kInfo);
  logger.Remove(&other);
  release = true;
  writer.join();
  remover.join();
  EXPECT_FALSE(removed_while_writing.load());
  EXPECT_TRUE(removed.load());
}

// A sink added by two owners (the session log adds itself, the controller the log it is given)
// takes each line once, and stays until both have removed it.
TEST(Logger, ASinkAddedTwiceTakesEachLineOnceUntilRemovedTwice) {
  Logger logger;
  Recorder session;
  ASSERT_TRUE(logger.Add(&session, LogLevel::kDetail, LogLevel::kInfo));
  ASSERT_TRUE(logger.Add(&session, LogLevel::kDetail, LogLevel::kInfo));
  logger.Write(LogLevel::kInfo, "once");
  logger.Remove(&session);
  logger.Write(LogLevel::kInfo, "still in");
  logger.Remove(&session);
  EXPECT_FALSE(logger.Takes(LogLevel::kInfo));
  logger.Write(LogLevel::kInfo, "gone");
  using Lines = std::vector<std::pair<LogLevel, std::string>>;
  EXPECT_EQ(session.lines, (Lines{{LogLevel::kInfo, "once"}, {LogLevel::kInfo, "still in"}}));
}

// The session log's side of each level: a line (file and echo), a line for the file only, and
// the file's own text; the logger's UTF-8 arrives as wide text.
TEST(LogSink, EachLevelReachesItsOwnPartOfTheSessionLog) {
  struct Sink : LogSink {
    std::vector<std::wstring> lines, file, text;
    void WriteLogLine(const std::wstring& t) override { lines.push_back(t); }
    void WriteLogFile(const std::wstring& t) override { file.push_back(t); }
    void WriteLogText(const std::wstring& t) override { text.push_back(t); }
  } sink;
  Logger logger;
  ASSERT_TRUE(logger.Add(&sink, LogSink::kLowest, LogSink::kHighest));
  logger.Write(LogLevel::kDebug, "trace");
  logger.Write(LogLevel::kFileText, "Filter \xc3\xa9\r\n");
  logger.Write(LogLevel::kDetail, "Failed with error 80004005:x");
  logger.Write(LogLevel::kInfo, "Session Started");
  logger.Write(LogLevel::kConsole, "usage\n");
  EXPECT_EQ(sink.text, std::vector<std::wstring>{L"Filter \u00e9\r\n"});
  EXPECT_EQ(sink.file, std::vector<std::wstring>{L"Failed with error 80004005:x"});
  EXPECT_EQ(sink.lines, std::vector<std::wstring>{L"Session Started"});
  WriteTo(&sink, LogLevel::kInfo, L"handed");
  WriteTo(nullptr, LogLevel::kInfo, L"nowhere");
  EXPECT_EQ(sink.lines.back(), L"handed");
  logger.Remove(&sink);
}

TEST(Logger, TheProcessKeepsTheNewestDebuggerLines) {
  for (int i = 0; i < 70; ++i) Log(LogLevel::kDebug, "debugger " + std::to_string(i));
  const std::vector<std::string> lines = DebuggerLines();
  ASSERT_EQ(lines.size(), 64u);
  EXPECT_EQ(lines.front(), "debugger 6");
  EXPECT_EQ(lines.back(), "debugger 69");
  EXPECT_TRUE(LogTakes(LogLevel::kConsole));  // the terminal
  EXPECT_FALSE(LogTakes(LogLevel::kInfo));    // no session log in this program
}

}  // namespace
}  // namespace vtl::win
