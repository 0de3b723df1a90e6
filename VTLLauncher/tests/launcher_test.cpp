/*
 * Checks the launcher at two levels: its key and argument rules by direct calls, and the built
 * program by running it through the shell in a private home. For a program run, the fixture writes
 * profiles and registrations, the launcher starts the stub named in them, and the stub leaves its
 * arguments in a folder that the test reads back. The fixture and both programs share their
 * settings through environment variables, so these are set before a run and removed afterwards. A
 * stub may finish after the launcher has exited, which is why its records are waited for.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "console/os_launch.h"
#include "console/session_table.h"
#include "launcher/launcher.h"
#include "profile/config.h"
#include "vtl_testing/temp_home.h"
#include "vtl_testing/wait.h"
#include "win/text.h"

namespace {

using namespace vtl::launcher;
using vtl::console::KeyValueFile;
using vtl::console::QuoteArguments;

HRESULT ReadProfile(const std::wstring& text, LauncherProfile& p, std::wstring& error) {
  std::wistringstream in(text);
  return p.Read(in, error);
}

TEST(LauncherProfile, KeysAndReadFailures) {
  // Relative output paths resolve against this folder only if it exists, which is why
  // sub/../clip.zkt is expected to become /tmp/clip.zkt.
  setenv("XDG_VIDEOS_DIR", "/tmp", 1);  // an existing folder
  struct Case {
    const wchar_t* body;
    HRESULT hr;
    const wchar_t* key;  // null: no key
  };
  // The first case has both outputs: the stream decides the key, with scheme and host lowered and
  // the path /Live kept. The second has a server but no stream name, and gives no key at all
  // instead of falling back to its file. The last lacks the minutes, which fails the read before
  // the output is looked at.
  const Case cases[] = {
      {L"<vantrel_profile><output><rtmp><url>RTMP://Host.Example/Live</url><stream>S</stream></rtmp>"
       L"<file><path>x.zkt</path></file></output></vantrel_profile>",
       S_OK, L"rtmp://host.example/Live+S"},
      {L"<vantrel_profile><output><rtmp><url>rtmp://h/a</url></rtmp><file><path>x.zkt</path></file></output>"
       L"</vantrel_profile>",
       S_OK, nullptr},
      {L"<vantrel_profile><output><file><path>sub/../clip.zkt</path></file></output></vantrel_profile>", S_OK,
       L"/tmp/clip.zkt"},
      {L"<vantrel_profile><output><file><path>/abs/clip.zkm</path></file></output></vantrel_profile>", S_OK,
       L"/abs/clip.zkm"},
      {L"<vantrel_profile></vantrel_profile>", S_OK, nullptr},
      {L"<other><output><file><path>x.zkt</path></file></output></other>", E_FAIL, nullptr},
      {L"<vantrel_profile><restartinterval><days>1</days><hours>2</hours></restartinterval>"
       L"<output><file><path>x.zkt</path></file></output></vantrel_profile>",
       E_FAIL, nullptr},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh profile: Read sets the output flags but doesn't reset them, so a
    // stream left from one case would decide the key of the next.
    LauncherProfile p;
    std::wstring error;
    EXPECT_EQ(ReadProfile(c.body, p, error), c.hr) << vtl::win::ToUtf8(c.body);
    std::wstring key;
    const bool has_key = SUCCEEDED(c.hr) && LauncherRegistrationKey(p, key);
    EXPECT_EQ(has_key, c.key != nullptr) << vtl::win::ToUtf8(c.body);
    if (has_key && c.key != nullptr) {
      EXPECT_EQ(key, c.key);
    }
  }
  LauncherProfile p;
  std::wstring error;
  ReadProfile(L"<other/>", p, error);
  EXPECT_EQ(error, L"The file specified is not a valid Vantrel profile.\n");
  // Read appends to the error text, so the first message must go before the second is compared.
  error.clear();
  ReadProfile(L"<vantrel_profile><restartinterval><days>1</days></restartinterval></vantrel_profile>", p, error);
  EXPECT_EQ(error, L"Incorrect Format of Automatic Restart Interval in profile.\n");
  unsetenv("XDG_VIDEOS_DIR");
}

TEST(LauncherProfile, ProfilePathFromTheStoredArguments) {
  // The value after /P is taken with its space intact, and the pair before it is passed over. The
  // second call ends in a bare /p and must fall back to the default profile.
  EXPECT_EQ(ProfilePathFromCommandLine({L"prog", L"/l", L"x", L"/P", L"/a b.xml"}), L"/a b.xml");
  EXPECT_NE(ProfilePathFromCommandLine({L"prog", L"/p"}).find(L"startup.xml"), std::wstring::npos);
}

// Runs the launcher program on a private set of folders, with the stub standing in for the
// encoder.
class LauncherRun : public TempHome {
 protected:
  // The base class goes first because dir_ is used right after it. The folder with spaces, accents
  // and both kinds of quotes exercises the quoting of arguments. Only the initial wait is set to
  // 0; the one-second gap after each entry stays, so a run with five entries takes at least five
  // seconds.
  void SetUp() override {
    TempHome::SetUp();
    for (const char* d : {"/Videos", "/stub", "/profiles dir/\xc3\xa9t\xc3\xa9 'q' \"dq\""})
      std::filesystem::create_directories(dir_ + d);
    setenv("VTL_STUB_DIR", (dir_ + "/stub").c_str(), 1);
    setenv("VTL_LAUNCHER_WAIT_MS", "0", 1);
    std::wstring path;
    os_launch_path(path, true);
    data_ = vtl::win::ToUtf8(path);
  }
  void TearDown() override {
    for (const char* v : {"VTL_STUB_DIR", "VTL_LAUNCHER_WAIT_MS"}) unsetenv(v);
    TempHome::TearDown();
  }

  std::string Profile(const std::string& relative, const std::string& stream) {
    const std::string path = dir_ + "/" + relative;
    std::ofstream(path) << "<vantrel_profile><output><rtmp><url>rtmp://h/app</url><stream>" << stream
                        << "</stream></rtmp></output></vantrel_profile>";
    return path;
  }
  // Registers `args` under `key` as the console's /r does.
  void Add(const std::wstring& key, const std::vector<std::wstring>& args) {
    KeyValueFile f(data_);
    ASSERT_TRUE(f.Add(key, QuoteArguments(args)));
  }
  // Runs the launcher to its end; its standard output.
  std::string RunLauncher(int& status) {
    const std::string out = dir_ + "/launcher.out";
    // Standard error is joined to standard output, so tests that compare the text see both. The
    // status is the raw value from system(), which is 0 when the launcher exits with 0.
    const std::string command = std::string("'") + VTL_LAUNCHER_PATH + "' > '" + out + "' 2>&1";
    status = std::system(command.c_str());
    std::ifstream f(out);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The argument vectors the stub recorded, once `count` of them are there.
  std::vector<std::vector<std::string>> StubRuns(size_t count) {
    std::vector<std::vector<std::string>> runs;
    // Only .args files count: the stub writes under .tmp and renames when done, so a counted file
    // is complete. Running out of time marks the test as failed but still returns the runs found,
    // so callers check the number themselves.
    const bool all = vtl::testing::WaitUntil([&] {
      size_t n = 0;
      for (const auto& e : std::filesystem::directory_iterator(dir_ + "/stub")) n += e.path().extension() == ".args";
      return n >= count;
    });
    EXPECT_TRUE(all) << "the stub ran fewer than " << count << " times";
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/stub")) {
      if (e.path().extension() != ".args") continue;
      std::ifstream f(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(f)), {});
      std::vector<std::string> args;
      size_t pos = 0;
      // Each argument ends with its own NUL, so an empty one survives as an empty string: the
      // bytes x, NUL, NUL give "x" and "".
      while (pos < bytes.size()) {
        const size_t end = bytes.find('\0', pos);
        args.push_back(bytes.substr(pos, end - pos));
        pos = end + 1;
      }
      runs.push_back(args);
    }
    return runs;
  }

  std::string data_;
};

TEST_F(LauncherRun, StartsEntriesExactlyAndMarksEditedProfiles) {
  const std::string odd = Profile("profiles dir/\xc3\xa9t\xc3\xa9 'q' \"dq\"/show.xml", "Same");
  const std::string edited = Profile("edited.xml", "Renamed");
  const std::wstring stub = vtl::win::FromUtf8(VTL_STUB_PATH);
  // This profile still yields its registered key, so no /error may appear, and the backslash,
  // quotes and spaces must arrive unchanged.
  Add(L"rtmp://h/app+Same", {stub, L"/p", vtl::win::FromUtf8(odd), L"/l", L"a b\\c 'd'.log"});
  Add(L"rtmp://h/app+Original", {stub, L"/p", vtl::win::FromUtf8(edited)});
  Add(L"rtmp://h/app+Gone", {stub, L"/p", vtl::win::FromUtf8(dir_ + "/deleted.xml")});
  // Profiles that are not files: neither crashes nor blocks the launcher, and each entry starts
  // unchanged, as one with a missing profile does.
  Add(L"rtmp://h/app+Folder", {stub, L"/p", vtl::win::FromUtf8(dir_ + "/Videos")});
  // Opening a FIFO that has no writer for plain reading would block, so a launcher that did this
  // would hang the test here.
  ASSERT_EQ(mkfifo((dir_ + "/fifo.xml").c_str(), 0600), 0);
  Add(L"rtmp://h/app+Fifo", {stub, L"/p", vtl::win::FromUtf8(dir_ + "/fifo.xml")});
  int status = 0;
  const std::string out = RunLauncher(status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");

  // Directory order is unspecified, so the runs are sorted by their third argument, the profile
  // path. Upper case sorts before lower case, which puts Videos first.
  auto runs = StubRuns(5);
  ASSERT_EQ(runs.size(), 5u);
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a[2] < b[2]; });
  // Sorted by profile path: the folder, deleted.xml, edited.xml, the FIFO, the odd one.
  EXPECT_EQ(runs[0], (std::vector<std::string>{VTL_STUB_PATH, "/p", dir_ + "/Videos"}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{VTL_STUB_PATH, "/p", dir_ + "/deleted.xml"}));
  EXPECT_EQ(runs[2], (std::vector<std::string>{VTL_STUB_PATH, "/p", edited, "/error", "rtmp://h/app+Original"}));
  EXPECT_EQ(runs[3], (std::vector<std::string>{VTL_STUB_PATH, "/p", dir_ + "/fifo.xml"}));
  EXPECT_EQ(runs[4], (std::vector<std::string>{VTL_STUB_PATH, "/p", odd, "/l", "a b\\c 'd'.log"}));
}

// Two valid lines, one without "#" and one valid line: the first two start, the invalid line
// is reported, and nothing after it starts.
TEST_F(LauncherRun, InvalidLineEndsTheEntriesStarted) {
  const std::string p = Profile("p.xml", "S");
  const std::string stub = VTL_STUB_PATH;
  // The file is written directly to get a line without a separator into it. The second line names
  // no profile, so the launcher tries the default one; finding "two" as the last argument shows
  // that no /error pair was added.
  std::ofstream(data_, std::ios::binary) << "rtmp://h/app+S#'" << stub << "' '/p' '" << p << "' 'one'\r\n"
                                         << "rtmp://h/app+S2#'" << stub << "' 'two'\r\n"
                                         << "no separator here\r\n"
                                         << "rtmp://h/app+S3#'" << stub << "' 'three'\r\n";
  int status = 0;
  const std::string out = RunLauncher(status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "File " + data_ + " contains invalid entry.\n");
  auto runs = StubRuns(2);
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.back() < b.back(); });
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].back(), "one");
  EXPECT_EQ(runs[1].back(), "two");
}

TEST_F(LauncherRun, MissingFileAndMissingProgram) {
  std::filesystem::remove(data_);
  int status = 0;
  EXPECT_EQ(RunLauncher(status), "File OSLaunch.dat not found.\n");
  EXPECT_EQ(status, 0);

  // Add has to create the file again after its removal. The missing program yields both messages,
  // yet the launcher still exits with 0.
  Add(L"k", {vtl::win::FromUtf8(dir_ + "/no-such-program")});
  EXPECT_EQ(RunLauncher(status), "The system cannot find the file specified.\nFailed to start VTL process.\n");
  EXPECT_EQ(status, 0);

  // An empty file passes the launcher's check for existence, so this message comes from reading
  // the entries.
  std::ofstream(data_, std::ios::binary) << "";
  EXPECT_EQ(RunLauncher(status), "No entry found.\n");
}

// The session table of the last logon goes, unless a running encoder still holds it.
TEST_F(LauncherRun, SessionTableIsClearedOnlyWhenNoEncoderHoldsIt) {
  std::wstring table_path;
  session_table_path(table_path, true);
  const std::string table = vtl::win::ToUtf8(table_path);
  {
    // The inner block keeps the encoder's table open during the first run and releases it before
    // the second. No entries are registered, as clearing comes before the launcher looks for any.
    vtl::console::SessionTable encoder;
    ASSERT_TRUE(encoder.OpenFile(table_path, true, L"MyFileMappingObject"));
    ASSERT_TRUE(encoder.Add({L"rtmp://h/app+Live", L"1", false}));
    int status = 0;
    RunLauncher(status);
    EXPECT_TRUE(std::filesystem::exists(table));
    // The listing shows that the table's contents survived, not just its file name.
    EXPECT_EQ(encoder.List(), L"rtmp://h/app+Live\n");
  }
  int status = 0;
  RunLauncher(status);
  EXPECT_FALSE(std::filesystem::exists(table));
}

}  // namespace
