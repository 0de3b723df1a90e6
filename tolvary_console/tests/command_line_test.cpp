/*
 * Tests the console's command-line parsing: which lines are accepted, which fields they set, how
 * session identifiers become keys and which arguments are stored. Most lines are written as one
 * string and cut by Split; the tests that need exact arguments pass the vector directly.
 */
#include "console/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "win/text.h"

namespace {

using vtl::console::ConsoleOptions;
using vtl::console::NormaliseIdentifier;
using vtl::console::ParseConsoleOptions;
using vtl::console::ParseRestartInterval;
using vtl::console::StoredArguments;

// Cuts at spaces and drops empty pieces, so an empty line gives no arguments. There is no quoting:
// an argument with a space cannot be written this way.
std::vector<std::wstring> Split(const std::wstring& line) {
  std::vector<std::wstring> out;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(L' ', pos);
    if (end == std::wstring::npos) end = line.size();
    if (end > pos) out.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

struct LineCase {
  const wchar_t* line;
  bool valid;
};

TEST(ConsoleCommandLine, ValidAndInvalidLines) {
  // Some pairs show when a repeat is refused. "/t 0:0:0 /t 0:0:5" passes but "/t 1:2:3 /t 0:0:1"
  // does not, so a zero interval does not block a second one. Likewise "/s /s" passes, while "/s
  // a+b /s" fails once an identifier has been given.
  const LineCase cases[] = {
      {L"", true},
      {L"/P a.xml", true},
      {L"/p", false},
      {L"/p a.xml /p b.xml", false},
      {L"/p /s", true},  // a value is taken even when it looks like an option
      {L"-p x", false},
      {L"/t 1:2", false},
      {L"/t 1:2:3:4", false},
      {L"/t 123:0:0", false},
      {L"/t 1::3", false},
      {L"/t 1:a:3", false},
      {L"/t 99:99:99", true},
      {L"/t 01:02:03", true},
      {L"/t 1:2:3 /t 0:0:1", false},
      {L"/t 0:0:0 /t 0:0:5", true},
      {L"/t", false},
      {L"/s", true},
      {L"/s /s", true},
      {L"/s a+b /s c+d", false},
      {L"/s a+b /s", false},
      {L"/s /u", true},
      {L"/u x.zkt /u", false},
      {L"/h /bogus", false},
      {L"/?", true},
      {L"/g /p a.xml /ap u:p /ab v:q /l log.txt /r", true},
      {L"/error", true},
      {L"/error /p", true},  // the key is always taken
      {L"/l a /l b", false},
      {L"/ap", false},
      {L"word", false},
  };
  for (const LineCase& c : cases) {
    // Fresh for each line, since a repeat is judged by what the options already hold.
    ConsoleOptions o;
    EXPECT_EQ(ParseConsoleOptions(Split(c.line), o), c.valid) << vtl::win::ToUtf8(c.line);
  }
}

TEST(ConsoleCommandLine, ParsedFields) {
  ConsoleOptions o;
  // Mixes capitals and small letters, as option names match in either case. "/S" is followed by
  // another option, so it stops without an identifier.
  ASSERT_TRUE(ParseConsoleOptions(Split(L"/S /u /T 1:0:0 /error key1 /G /R /h /ab b:c"), o));
  EXPECT_TRUE(o.stop_mode);
  EXPECT_TRUE(o.unregister_mode);
  EXPECT_FALSE(o.stop_id_given);
  EXPECT_TRUE(o.interval_given);
  // The fields are days, hours and minutes: "1:0:0" is one day, 86400 seconds, and "00:00:01"
  // below is 60.
  EXPECT_EQ(o.restart_seconds, 86400);
  EXPECT_TRUE(o.error_given);
  EXPECT_EQ(o.error_key, L"key1");
  // Expected false because the line contains "/G".
  EXPECT_FALSE(o.console_mode);
  EXPECT_TRUE(o.register_mode);
  EXPECT_TRUE(o.help);
  EXPECT_EQ(o.backup_auth, L"b:c");

  ConsoleOptions t;
  ASSERT_TRUE(ParseConsoleOptions(Split(L"/t 00:00:01"), t));
  EXPECT_EQ(t.restart_seconds, 60);
  ConsoleOptions z;
  ASSERT_TRUE(ParseConsoleOptions(Split(L"/t 0:0:0"), z));
  EXPECT_EQ(z.restart_seconds, 0);
  ConsoleOptions big;
  ASSERT_TRUE(ParseConsoleOptions(Split(L"/t 99:99:99"), big));
  // Hours and minutes are not held to 23 and 59: the sum is 8553600 + 356400 + 5940 = 8915940
  // seconds.
  EXPECT_EQ(big.restart_seconds, 99 * 86400 + 99 * 3600 + 99 * 60);
}

// A file session is named by its absolute path: an identifier that begins with "/" is still an
// identifier unless it is one of the options.
TEST(ConsoleCommandLine, AbsolutePathIdentifiersAreNotOptions) {
  ConsoleOptions o;
  ASSERT_TRUE(ParseConsoleOptions({L"/s", L"/home/me/Videos/clip.zkt"}, o));
  EXPECT_TRUE(o.stop_id_given);
  EXPECT_EQ(o.stop_id, L"/home/me/Videos/clip.zkt");
  ConsoleOptions u;
  ASSERT_TRUE(ParseConsoleOptions({L"/u", L"/root/x.zkm", L"/p", L"a.xml"}, u));
  // The identifier ends the value of "/u", and the "/p" after it is still read as an option.
  EXPECT_EQ(u.unregister_id, L"/root/x.zkm");
  EXPECT_EQ(u.profile_path, L"a.xml");
  ConsoleOptions p;
  ASSERT_TRUE(ParseConsoleOptions({L"/s", L"/P", L"a.xml"}, p));  // an option, even in capitals
  EXPECT_FALSE(p.stop_id_given);
  EXPECT_EQ(p.profile_path, L"a.xml");
}

TEST(ConsoleCommandLine, RestartIntervalGrammar) {
  int d = -1, h = -1, m = -1;
  EXPECT_TRUE(ParseRestartInterval(L"1:2:3", d, h, m));
  // Packs the three fields into one number, 1 * 10000 + 2 * 100 + 3, so swapped fields would show.
  EXPECT_EQ(d * 10000 + h * 100 + m, 10203);
  for (const wchar_t* bad : {L"", L"1:2", L"1:2:3:4", L"123:0:0", L":1:2", L"1:2:", L"1:2:3 ", L"+1:2:3", L"1:2:333"})
    EXPECT_FALSE(ParseRestartInterval(bad, d, h, m)) << vtl::win::ToUtf8(bad);
}

TEST(ConsoleCommandLine, IdentifierNormalisation) {
  struct Case {
    const wchar_t* id;
    const wchar_t* key;
  };
  // Scheme and host become lower case while the path and stream name keep theirs. File names are
  // made absolute against "/videos", with ".." resolved, and an empty key means the identifier was
  // refused.
  const Case cases[] = {
      {L"RTMP://Example.COM/Live/App+StreamName", L"rtmp://example.com/Live/App+StreamName"},
      {L"rtmp://h/a+b+Stream", L"rtmp://h/a+b+Stream"},  // split at the last "+"
      {L"clip.zkt", L"/videos/clip.zkt"},
      {L"sub/../clip.zkm", L"/videos/clip.zkm"},
      {L"/abs/clip.zkt", L"/abs/clip.zkt"},
      {L"clip.ZKT", L""},  // the extension compares exactly; no "+" either
      {L"nothing", L""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormaliseIdentifier(c.id, L"/videos"), c.key) << vtl::win::ToUtf8(c.id);
}

// The stored line loses the register option only: a path that contains "/r", or a value that
// reads "/r", stays whole.
TEST(ConsoleCommandLine, StoredArgumentsDropOnlyTheRegisterOption) {
  // Counting from 0, "/R" at 3 and "/r" at 6 are the option and go. The "/r" at 5 is the value of
  // "/l" and stays, so nine arguments become seven.
  const std::vector<std::wstring> argv = {
      L"/opt/vtl/Vantrel_console", L"/p", L"/root/run/p.xml", L"/R", L"/l", L"/r", L"/r", L"/ap", L"u:p"};
  const std::vector<std::wstring> want = {
      L"/opt/vtl/Vantrel_console", L"/p", L"/root/run/p.xml", L"/l", L"/r", L"/ap", L"u:p"};
  EXPECT_EQ(StoredArguments(argv), want);
}

}  // namespace
