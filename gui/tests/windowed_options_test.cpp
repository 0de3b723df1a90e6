// The windowed start's reading of the options: the console program's options, leniently.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>

#include "engine/dialog_main.h"
#include "gui/encoder_app.h"
#include "win/text.h"

namespace {

TEST(WindowedOptions, ReadLenientlyAndStopAtTheFirstInvalidOne) {
  struct Case {
    std::vector<std::wstring> args;
    bool valid;
    const wchar_t *profile, *log;
    bool register_flag;
  } cases[] = {
      {{}, true, L"", L"", false},
      {{L"/p", L"a.xml", L"/l", L"s.log"}, true, L"a.xml", L"s.log", false},
      // Case does not matter; /g and the console's own options are ignored, with their values
      // read as further (ignored) arguments.
      {{L"/G", L"/P", L"a.xml", L"/s", L"/t", L"01:00:00", L"/x", L"/L", L"s.log"}, true, L"a.xml", L"s.log", false},
      // /error skips its value, whatever it looks like.
      {{L"/error", L"/p", L"/l", L"s.log"}, true, L"", L"s.log", false},
      // /ap, /ab and /r are read but change nothing the window uses.
      {{L"/ap", L"u:p", L"/ab", L"v:q", L"/r", L"/p", L"a.xml"}, true, L"a.xml", L"", true},
      // /p as the last argument: invalid, the profile path stays empty.
      {{L"/l", L"s.log", L"/p"}, false, L"", L"s.log", false},
      // A second /p: invalid, the first stays, and what follows is not read.
      {{L"/p", L"a.xml", L"/p", L"b.xml", L"/l", L"s.log"}, false, L"a.xml", L"", false},
      // A value is taken as it stands, even one that looks like an option.
      {{L"/p", L"/l", L"/l", L"x"}, true, L"/l", L"x", false},
  };
  for (const Case& c : cases) {
    CEncoderApp app;
    std::wstring joined;
    for (const std::wstring& a : c.args) joined += a + L" ";
    SCOPED_TRACE(testing::Message() << std::string(joined.begin(), joined.end()));
    EXPECT_EQ(app.ParseOptions(c.args), c.valid);
    EXPECT_EQ(app.GetProfilePath(), c.profile);
    EXPECT_EQ(app.GetLogPath(), c.log);
    EXPECT_EQ(app.register_flag(), c.register_flag);
  }
}

class NoLog : public vtl::engine::LogSink {
 public:
  void WriteLogLine(const std::wstring&) override {}
  void WriteLogFile(const std::wstring&) override {}
};

// With /p the file pickers start in the given profile's folder (left empty, they started in
// "Recently Used", and File Save at the root): made full from the current folder.
TEST(WindowedOptions, AGivenProfileSetsTheProfileFolder) {
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  const std::wstring here = vtl::win::FromUtf8(cwd);
  struct Case {
    std::wstring path, folder;
  } cases[] = {
      {L"/srv/profiles/show.xml", L"/srv/profiles"},
      {L"show.xml", here},
      {L"sub/show.xml", here + L"/sub"},
      {L"/show.xml", L"/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vtl::win::ToUtf8(c.path));
    NoLog log;
    vtl::engine::DialogMain controller(&log, nullptr);
    CEncoderApp::UseGivenProfile(controller, c.path);
    EXPECT_EQ(controller.GetStartupProfilePath(), c.path);
    EXPECT_EQ(controller.m_strProfileFolder, c.folder);
  }
}

}  // namespace
