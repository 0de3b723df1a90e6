/*
 * Tests the stored entries for launch at logon: quoting a command line into one line of text and
 * splitting it back, and the file of key, '#' and command line that holds the entries. The fixture
 * keeps that file's path in data_, so tests can compare its raw bytes with what the registry
 * reports. Register builds a new OsLaunchRegistry on each call, and the tests list and unregister
 * through other objects, so entries must survive outside the object that added them. One test lets
 * several processes do this at once.
 */
#include "console/os_launch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "profile/config.h"
#include "vtl_testing/temp_home.h"
#include "win/text.h"

namespace {

using vtl::console::KeyValueFile;
using vtl::console::OsLaunchRegistry;
using vtl::console::QuoteArguments;
using vtl::console::SplitArguments;

TEST(OsLaunchArguments, QuotingRoundTripsAnyArgument) {
  const std::vector<std::vector<std::wstring>> cases = {
      {L"/opt/vtl/Vantrel_console", L"/p", L"/home/me/My Profiles/show.xml"},
      {L"prog", L"it's", L"'", L"''", L"a\\'b", L"\\"},
      {L"prog", L"", L"two  spaces", L"tab\there", L"line\nbreak\r", L"#hash#"},
      {L"prog", L"\u00e9t\u00e9/\u4e2d\u6587/\u0627\u0644\u0639\u0631\u0628\u064a\u0629.xml", L"\"double\""},
  };
  // The joined line must hold no CR or LF, since the data file gives each entry one line; an
  // argument such as "line\nbreak\r" still has to come back unchanged.
  for (const auto& args : cases) {
    const std::wstring line = QuoteArguments(args);
    EXPECT_EQ(line.find_first_of(L"\r\n"), std::wstring::npos);
    std::vector<std::wstring> back;
    ASSERT_TRUE(SplitArguments(line, back)) << vtl::win::ToUtf8(line);
    EXPECT_EQ(back, args) << vtl::win::ToUtf8(line);
  }
  std::vector<std::wstring> out;
  EXPECT_FALSE(SplitArguments(L"'unterminated", out));
  // Quotes are required, not optional: a plain word is refused just like an unclosed quote.
  EXPECT_FALSE(SplitArguments(L"bare", out));
}

class OsLaunchTest : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    std::filesystem::create_directories(dir_ + "/Videos");
    std::wstring path;
    os_launch_path(path, true);
    data_ = vtl::win::ToUtf8(path);
  }
  // The output text goes in unescaped, so callers pass well-formed XML. The temporary stream
  // closes at the end of its statement, so the file is complete before its path is returned.
  std::string Profile(const std::string& name, const std::string& output) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "<vantrel_profile>" << output << "</vantrel_profile>";
    return path;
  }
  std::string NotAProfile() {
    const std::string path = dir_ + "/other.xml";
    std::ofstream(path) << "<other_root><output/></other_root>";
    return path;
  }
  std::string FileOutput(const std::string& name, const std::string& file) {
    return Profile(name, "<output><file><path>" + file + "</path></file></output>");
  }
  std::string Data() const {
    std::ifstream f(data_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The profile path goes in twice: as an argument of the command line to store, and through
  // SetProfilePath.
  bool Register(const std::string& profile, std::wstring& error, const std::wstring& tag = L"") {
    OsLaunchRegistry r({L"/opt/vtl/Vantrel_console", L"/p", vtl::win::FromUtf8(profile), tag});
    r.SetProfilePath(vtl::win::FromUtf8(profile));
    return r.Register(error);
  }
  std::string data_;
};

TEST_F(OsLaunchTest, RegisterListUnregister) {
  const std::string rtmp = Profile("rtmp.xml",
                                   "<output><rtmp><url>RTMP://Media.Example.com/Live</url><stream>Show</stream></rtmp>"
                                   "<file><path>ignored.zkt</path></file></output>");
  std::wstring error;
  ASSERT_TRUE(Register(rtmp, error)) << vtl::win::ToUtf8(error);
  EXPECT_FALSE(Register(rtmp, error));
  EXPECT_EQ(error, L"Failed to Add entry in shared memory. This entry may already exist.\n");
  ASSERT_TRUE(Register(FileOutput("file.xml", "clip.zkt"), error));

  OsLaunchRegistry r({});
  // The refused duplicate left its message here; clearing it makes the later check speak for List
  // alone.
  error.clear();
  const std::wstring videos = vtl::win::FromUtf8(dir_ + "/Videos");
  // Entries are listed in the order they were registered, and the bare name clip.zkt is resolved
  // to the Videos folder.
  EXPECT_EQ(r.List(error), L"rtmp://media.example.com/Live+Show\n" + videos + L"/clip.zkt\n");
  EXPECT_TRUE(error.empty());
  // One line each, the command line quoted; the file is private.
  const std::string text = Data();
  EXPECT_EQ(text.find("rtmp://media.example.com/Live+Show#'/opt/vtl/Vantrel_console' '/p' '"), 0u) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  struct stat st {};
  ASSERT_EQ(stat(data_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_TRUE(r.Unregister(L"rtmp://media.example.com/Live+Show", error));
  EXPECT_FALSE(r.Unregister(L"rtmp://media.example.com/live+Show", error));  // keys compare exactly
  EXPECT_EQ(error, L"VTL not register for OS Launch operation.\n");
  error.clear();
  EXPECT_EQ(r.List(error), videos + L"/clip.zkt\n");
}

TEST_F(OsLaunchTest, ProfilesThatGiveNoKeyOrCannotBeReadAreRefused) {
  struct Case {
    const char* what;
    std::string profile;
    const wchar_t* error;
  };
  // A stream without a name is refused rather than falling back to the file output beside it. A
  // null error means that some message is required but its wording is not compared.
  const Case cases[] = {
      {"no stream name",
       Profile("a.xml", "<output><rtmp><url>rtmp://h/app</url></rtmp><file><path>x.zkt</path></file></output>"), L""},
      {"no output", Profile("b.xml", ""), L""},
      {"missing profile", dir_ + "/missing.xml", L"The application cannot find the specified profile.\n"},
      {"a folder", dir_, L"The application cannot find the specified profile.\n"},
      {"a device", "/dev/zero", L"The application cannot find the specified profile.\n"},
      {"not a profile", NotAProfile(), nullptr},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that a message from one case cannot satisfy the next.
    std::wstring error;
    EXPECT_FALSE(Register(c.profile, error)) << c.what;
    if (c.error != nullptr) {
      EXPECT_EQ(error, c.error) << c.what;
    } else {
      EXPECT_FALSE(error.empty()) << c.what;
    }
  }
  OsLaunchRegistry r({});
  std::wstring error;
  EXPECT_EQ(r.List(error), L"");
}

TEST_F(OsLaunchTest, MissingFileIsReportedByListAndUnregister) {
  OsLaunchRegistry r({});
  std::filesystem::remove(data_);
  std::wstring error;
  EXPECT_EQ(r.List(error), L"");
  EXPECT_EQ(error, L"File OSLaunch.dat not found.\n");
  error.clear();
  EXPECT_FALSE(r.Unregister(L"x", error));
  EXPECT_EQ(error, L"File OSLaunch.dat not found.\n");
}

// An invalid line in the middle ends the entries: only those before it are listed, iterated
// and found, it is reported, and a save keeps it and every line after it as they stood.
TEST_F(OsLaunchTest, InvalidLineInTheMiddleEndsTheEntriesAndLosesNothing) {
  // Line ends are mixed on purpose, "broken line" has no '#', and the value of a holds a second
  // '#', so a key must end at the first one.
  std::ofstream(data_, std::ios::binary) << "a#'x' 'with#hash'\r\nz#'zz'\r\nbroken line\r\n\r\nb#'y'\n";
  KeyValueFile f(data_);
  std::wstring key, value, error;
  std::vector<std::wstring> keys;
  while (f.Next(key, value, error)) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"a", L"z"}));
  EXPECT_EQ(error, L"File " + vtl::win::FromUtf8(data_) + L" contains invalid entry.\n");
  std::vector<std::wstring> values;
  // NextValue begins at the first entry again, although Next has already run to the end.
  error.clear();
  while (f.NextValue(value, error)) values.push_back(value);
  EXPECT_EQ(values, (std::vector<std::wstring>{L"'x' 'with#hash'", L"'zz'"}));
  EXPECT_EQ(error, L"File " + vtl::win::FromUtf8(data_) + L" contains invalid entry.\n");
  ASSERT_TRUE(f.Find(L"a", value));
  EXPECT_EQ(value, L"'x' 'with#hash'");
  EXPECT_FALSE(f.Find(L"b", value));
  OsLaunchRegistry r({L"prog"});
  error.clear();
  EXPECT_EQ(r.List(error), L"a\nz\n");
  // List stops at the broken line without a message, unlike Next and NextValue, which report it.
  EXPECT_EQ(error, L"");
  EXPECT_FALSE(r.Unregister(L"b", error));

  // A new entry goes where readers find it; the rest stays as it stood.
  ASSERT_TRUE(f.Add(L"c", L"'z'"));
  // The new entry lands before the broken line, because anything after it is not found, as with b.
  // The blank line is not written back, and the bare LF after b becomes CRLF.
  EXPECT_EQ(Data(), "a#'x' 'with#hash'\r\nz#'zz'\r\nc#'z'\r\nbroken line\r\nb#'y'\r\n");

  KeyValueFile empty(dir_ + "/empty.dat");
  error.clear();
  EXPECT_FALSE(empty.Next(key, value, error));
  EXPECT_EQ(error, L"No entry found.\n");
}

// Eight processes register different profiles at once: every read-modify-write holds the lock,
// so all eight entries are there.
TEST_F(OsLaunchTest, ConcurrentRegistrationsLoseNone) {
  constexpr int kProcesses = 8;
  std::vector<std::string> profiles;
  for (int i = 0; i < kProcesses; ++i)
    profiles.push_back(FileOutput("p" + std::to_string(i) + ".xml", "clip" + std::to_string(i) + ".zkt"));
  pid_t children[kProcesses];
  for (int i = 0; i < kProcesses; ++i) {
    children[i] = fork();
    ASSERT_GE(children[i], 0);
    if (children[i] == 0) {
      std::wstring error;
      // _exit ends the child without running the test teardown and exit handlers inherited from
      // the parent; the exit code carries the result back.
      _exit(Register(profiles[static_cast<size_t>(i)], error) ? 0 : 1);
    }
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(waitpid(c, &status, 0), c);
    // The exit code means something only after a normal exit, so WIFEXITED is tested first.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  OsLaunchRegistry r({});
  std::wstring error;
  const std::wstring list = r.List(error);
  std::set<std::wstring> got;
  size_t pos = 0;
  // Relies on the last line ending in a newline too: for "a\nz\n", pos goes 0, 2, 4 and stops at
  // the size.
  while (pos < list.size()) {
    const size_t end = list.find(L'\n', pos);
    got.insert(list.substr(pos, end - pos));
    pos = end + 1;
  }
  // A set drops repeats, so a count of eight means eight different keys.
  EXPECT_EQ(got.size(), static_cast<size_t>(kProcesses));
}

}  // namespace
