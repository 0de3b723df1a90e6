// The windowed program's registration for start at logon: the console program's registry,
// the line naming the console program with full paths, failures appended to the caller's text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "console/os_launch.h"
#include "gui/encoder_app.h"
#include "profile/config.h"
#include "vtl_testing/temp_home.h"
#include "win/paths.h"
#include "win/text.h"

namespace {

class WindowedOsLaunch : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    std::filesystem::create_directories(dir_ + "/Videos");
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    TempHome::TearDown();
  }
  void Profile(const std::string& name, const std::string& output) {
    std::ofstream(dir_ + "/" + name) << "<vantrel_profile>" << output << "</vantrel_profile>";
  }
  static std::string Data() {
    std::wstring path;
    os_launch_path(path, false);
    std::ifstream f(vtl::win::ToUtf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  // The windowed start's options as the program reads them.
  static bool Register(CEncoderApp& app, std::vector<std::wstring> argv, std::wstring& error) {
    app.SetCommandLine(argv);
    app.ParseOptions(std::vector<std::wstring>(argv.begin() + 1, argv.end()));
    return app.RegisterOsLaunch(error);
  }
  std::filesystem::path old_cwd_;
};

TEST_F(WindowedOsLaunch, StoresTheConsoleProgramWithFullPaths) {
  Profile("show.xml", "<output><file><path>clip.zkt</path></file></output>");
  CEncoderApp app;
  std::wstring error = L"Before. ";
  const std::vector<std::wstring> argv{L"Vantrel", L"/g",      L"/p",  L"show.xml", L"/R",
                                       L"/l",      L"run.log", L"/ap", L"u:pw"};
  ASSERT_TRUE(Register(app, argv, error));
  EXPECT_EQ(error, L"Before. ");
  const std::wstring home = vtl::win::FromUtf8(dir_);
  const std::wstring line =
      home + L"/Videos/clip.zkt#" +
      vtl::console::QuoteArguments({vtl::win::ProgramFolder() + L"Vantrel_console", L"/p", home + L"/show.xml", L"/l",
                                    home + L"/run.log", L"/ap", L"u:pw"}) +
      L"\r\n";  // the file's line ends
  EXPECT_EQ(Data(), vtl::win::ToUtf8(line));

  // The same session again: refused, the registry's reason after the caller's text.
  EXPECT_FALSE(Register(app, argv, error));
  EXPECT_EQ(error, L"Before. Failed to Add entry in shared memory. This entry may already exist.\n");
  // A profile that names no output gives no key: refused, nothing written.
  Profile("empty.xml", "");
  CEncoderApp other;
  error.clear();
  EXPECT_FALSE(Register(other, {L"Vantrel", L"/p", L"empty.xml"}, error));
  EXPECT_EQ(Data(), vtl::win::ToUtf8(line));
}

}  // namespace
