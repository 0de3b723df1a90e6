// The console program as a user runs it: separate processes, their output, their exit codes,
// the files they leave.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vtl_testing/generated_locale.h"
#include "vtl_testing/console_process.h"
#include "vtl_testing/temp_home.h"
#include "vtl_testing/wait.h"

extern char** environ;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One run of Vantrel_console with its standard output and error in a file.
class Program : public vtl::testing::ConsoleProcess {
 public:
  Program(const std::vector<std::string>& args, const std::string& output,
          const std::string& program = VTL_CONSOLE_PATH, vtl::testing::Output how = vtl::testing::Output::kRedirected)
      : ConsoleProcess(program, args, output, how) {}
};

class ConsoleProgram : public TempHome {
 protected:
  void SetUp() override {
    TempHome::SetUp();
    std::filesystem::create_directories(dir_ + "/Videos");
  }
  void TearDown() override {
    unsetenv("VTL_TEST_CRASH");
    unsetenv("VTL_DEVICE_FAULTS");
    unsetenv("LOCPATH");
    unsetenv("LC_ALL");
    TempHome::TearDown();
  }
  // A session on the built-in devices writing `file`.
  std::string FileProfile(const std::string& name, const std::string& file, bool h264_aac = false) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "<vantrel_profile><capture>"
                        << "<video><device>Test Pattern Camera</device><frame_rate>25</frame_rate>"
                        << "<size><width>320</width><height>240</height></size></video>"
                        << "<audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate>"
                        << "<channels>2</channels></audio></capture><encode>"
                        << "<video><format>" << (h264_aac ? "H.264" : "VP6") << "</format><datarate>400</datarate>"
                        << "<size><width>320</width><height>240</height></size></video>"
                        << "<audio><format>" << (h264_aac ? "AAC" : "MP3") << "</format><datarate>96</datarate>"
                        << "</audio></encode><output><file><path>" << file << "</path></file></output>"
                        << "<log><level>1</level><directory>" << dir_ << "</directory></log></vantrel_profile>";
    return path;
  }
  // Lists the running sessions with /s until `key` is among them; the last listing in `listing`.
  bool WaitUntilListed(const std::string& key, std::string& listing) {
    return vtl::testing::WaitUntil(
        [&] {
          RunToEnd({"/s"}, listing);
          return listing.find(key) != std::string::npos;
        },
        vtl::testing::kHangTimeout, std::chrono::milliseconds(100));
  }
  Program Run(const std::vector<std::string>& args) { return Program(args, dir_ + "/out" + std::to_string(++runs_)); }
  // Runs to its end: exit code and output.
  int RunToEnd(const std::vector<std::string>& args, std::string& output) {
    Program p = Run(args);
    const int code = p.ExitCode();
    output = p.Output();
    return code;
  }
  static std::string Ffprobe(const std::string& file) {
    // A ZKT file is read with the FLV demuxer; a ZKM file is recognised by its boxes.
    const bool zkt = file.size() > 4 && file.compare(file.size() - 4, 4, ".zkt") == 0;
    const std::string command = std::string("ffprobe -v error ") + (zkt ? "-f flv " : "") +
                                "-show_entries format=duration -of csv=p=0 '" + file + "' 2>&1";
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
      pclose(p);
    }
    return out;
  }

  int runs_ = 0;
};

TEST_F(ConsoleProgram, CommandLinesThatEndBeforeAnySession) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {{"/t", "1:2"}, 1, "Invalid usage\n"},
      {{"-p", "x"}, 1, "Invalid usage\n"},
      {{"/t", "123:0:0"}, 1, "Invalid usage\n"},
      {{"/p", "a.xml", "/p", "b.xml"}, 1, "Invalid usage\n"},
      {{"/h"}, 1, "USAGE: \nVTLcmd [/?]\n"},
      {{"/h", "/bogus"}, 1, "Invalid usage\n"},
      {{"/s"}, 0, "No VTL process is running.\n"},
      {{"/s", "/s"}, 0, "No VTL process is running.\n"},
      {{"/s", "rtmp://h/app+x"}, 1, "VTL with provided Unique Identifier not running.\n"},
      {{"/u"}, 0, "No VTL session is registered for OS Launch.\n"},
      {{"/u", "rtmp://h/app+x"}, 1, "VTL with provided Unique Identifier is not registered.\n"},
      {{"/t", "99:99:99", "/p", "/no/such/profile.xml"}, 1, "The application cannot find the specified profile."},
      {{"/l", "/no/such/folder/x.log"},
       1,
       "The application cannot find the specified log file path or invalid file path."},
      // Profiles that are not files, or too large to be one: a clear answer, no crash, no wait.
      {{"/p", "/dev/zero"}, 1, "The application cannot find the specified profile."},
      {{"/p", dir_}, 1, "The application cannot find the specified profile."},
      {{"/p", dir_ + "/fifo.xml"}, 1, "The application cannot find the specified profile."},
      {{"/p", dir_ + "/huge.xml"}, 1, "is larger than 64 MiB; it is not read."},
  };
  ASSERT_EQ(mkfifo((dir_ + "/fifo.xml").c_str(), 0600), 0);
  std::ofstream(dir_ + "/huge.xml").close();
  std::filesystem::resize_file(dir_ + "/huge.xml", uintmax_t(80) << 20);
  for (const Case& c : cases) {
    std::string output;
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    EXPECT_EQ(RunToEnd(c.args, output), c.code) << line << "\n" << output;
    EXPECT_NE(output.find(c.text), std::string::npos) << line << "\n" << output;
    if (c.code == 0 || c.text[0] != 'I') {
      EXPECT_EQ(output.rfind("Morvane(R) Vantrel(R) Command Line Utility v ", 0), 0u) << line << "\n" << output;
    }
  }
}

// The windowed program is looked for beside the console program, not on the search path: a
// console program alone in its folder says so and fails.
TEST_F(ConsoleProgram, WindowedStartWithoutTheWindowedProgramBesideIt) {
  const std::string alone = dir_ + "/alone";
  std::filesystem::create_directories(alone);
  const std::string copy = alone + "/Vantrel_console";
  std::filesystem::copy_file(VTL_CONSOLE_PATH, copy);
  Program p({"/g"}, dir_ + "/out-alone", copy);
  EXPECT_EQ(p.ExitCode(), 1);
  EXPECT_NE(p.Output().find("Vantrel not found\n"), std::string::npos) << p.Output();
}

// A file session runs in one process; another lists it and stops it through the session table.
TEST_F(ConsoleProgram, StopThroughTheSessionTableFinishesTheFile) {
  const std::string file = dir_ + "/Videos/clip.zkt";
  Program session = Run({"/p", FileProfile("p.xml", "clip.zkt")});
  std::string listing;
  ASSERT_TRUE(WaitUntilListed(file, listing)) << session.Output();
  EXPECT_NE(listing.find("All running VTL sessions are:\n" + file + "\n"), std::string::npos);
  // Let a few seconds of frames reach the file before stopping.
  ASSERT_TRUE(vtl::testing::WaitUntil(
      [&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 150000; }));

  std::string stop;
  EXPECT_EQ(RunToEnd({"/s", file}, stop), 0) << stop;
  EXPECT_NE(stop.find("Stop command send to VTL.\n"), std::string::npos) << stop;
  EXPECT_EQ(session.ExitCode(), 0) << session.Output();
  const std::string duration = Ffprobe(file);
  EXPECT_GT(std::atof(duration.c_str()), 0.0) << duration;
  EXPECT_EQ(RunToEnd({"/s"}, listing), 0);
  EXPECT_NE(listing.find("No VTL process is running.\n"), std::string::npos) << listing;
  // Output to a file is no console: no statistics block while the session ran, only the last
  // one, which the session's end logs; no cursor movement.
  const std::string out = session.Output();
  size_t blocks = 0;
  for (size_t at = out.find("Encoding Statistics"); at != std::string::npos;
       at = out.find("Encoding Statistics", at + 1))
    ++blocks;
  EXPECT_EQ(blocks, 1u) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// A second session on the output file the first is writing: the first's file is not moved
// aside under it, the second is refused, and the first can still be stopped.
TEST_F(ConsoleProgram, ASecondSessionOnTheSameFileLeavesTheFirstAlone) {
  const std::string file = dir_ + "/Videos/clip.zkt";
  const std::string profile = FileProfile("p.xml", "clip.zkt");
  Program first = Run({"/p", profile});
  ASSERT_TRUE(
      vtl::testing::WaitUntil([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 20000; },
                              vtl::testing::kHangTimeout, std::chrono::milliseconds(50)))
      << first.Output();
  std::string second;
  EXPECT_EQ(RunToEnd({"/p", profile}, second), 1) << second;
  EXPECT_NE(second.find("Unable to rename existing file '" + file + "'"), std::string::npos) << second;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/Videos/clip.0.zkt"));
  std::string listing;
  EXPECT_EQ(RunToEnd({"/s"}, listing), 0);
  EXPECT_NE(listing.find("All running VTL sessions are:\n" + file + "\n"), std::string::npos) << listing;
  std::string stop;
  EXPECT_EQ(RunToEnd({"/s", file}, stop), 0) << stop;
  EXPECT_NE(stop.find("Stop command send to VTL.\n"), std::string::npos) << stop;
  EXPECT_EQ(first.ExitCode(), 0) << first.Output();
  EXPECT_GT(std::atof(Ffprobe(file).c_str()), 0.0);
  // The session log is its owner's only.
  bool private_log = false;
  for (const auto& e : std::filesystem::directory_iterator(dir_))
    if (e.path().extension() == ".log")
      private_log = (std::filesystem::status(e.path()).permissions() & std::filesystem::perms::all) ==
                    (std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_TRUE(private_log);
}

// A session killed outright leaves its entry behind; the listing and the stop drop it instead
// of answering for a process that is gone.
TEST_F(ConsoleProgram, AKilledSessionIsNotListed) {
  const std::string file = dir_ + "/Videos/clip.zkt";
  Program session = Run({"/p", FileProfile("p.xml", "clip.zkt")});
  std::string listing;
  ASSERT_TRUE(WaitUntilListed(file, listing)) << session.Output();
  session.Kill(SIGKILL);
  EXPECT_EQ(session.Signal(), SIGKILL);
  EXPECT_EQ(RunToEnd({"/s"}, listing), 0);
  EXPECT_NE(listing.find("No VTL process is running.\n"), std::string::npos) << listing;
  std::string stop;
  EXPECT_EQ(RunToEnd({"/s", file}, stop), 1) << stop;
  EXPECT_NE(stop.find("VTL with provided Unique Identifier not running.\n"), std::string::npos) << stop;
}

// Output names a session refuses before it writes anything: a symbolic link planted under
// the name (it would redirect the recording) and a name of blanks (it would be written as a
// hidden ".zkt").
TEST_F(ConsoleProgram, OutputNamesThatAreRefused) {
  const std::string target = dir_ + "/theirs.zkt";
  std::filesystem::create_symlink(target, dir_ + "/Videos/link.zkt");
  std::string out;
  EXPECT_EQ(RunToEnd({"/p", FileProfile("link.xml", "link.zkt")}, out), 1) << out;
  EXPECT_NE(out.find("The output file '" + dir_ + "/Videos/link.zkt' is a symbolic link, which is not followed."),
            std::string::npos)
      << out;
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(RunToEnd({"/p", FileProfile("blank.xml", "   ")}, out), 1) << out;
  EXPECT_NE(out.find("The output file name is blank."), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/Videos/.zkt"));
}

// On a terminal the statistics block is rewritten in place: the lines above are cleared and
// the cursor moved up before each new block.
TEST_F(ConsoleProgram, StatisticsBlockIsRewrittenInPlaceOnATerminal) {
  const std::string file = dir_ + "/Videos/tty.zkt";
  const std::string command = std::string("'") + VTL_CONSOLE_PATH + "' /p '" + FileProfile("p.xml", "tty.zkt") + "'";
  const std::string typescript = dir_ + "/typescript";
  FILE* pty = popen(("script -qfec \"" + command + "\" '" + typescript + "' > /dev/null 2>&1").c_str(), "r");
  ASSERT_NE(pty, nullptr);
  // Two blocks at least: the second one is drawn over the first.
  ASSERT_TRUE(vtl::testing::WaitUntil(
      [&] {
        const std::string t = ReadFile(typescript);
        size_t n = 0;
        for (size_t at = t.find("Encoding Statistics"); at != std::string::npos;
             at = t.find("Encoding Statistics", at + 1))
          ++n;
        return n >= 2;
      },
      vtl::testing::kHangTimeout, std::chrono::milliseconds(50)));
  std::string stop;
  EXPECT_EQ(RunToEnd({"/s", file}, stop), 0) << stop;
  EXPECT_EQ(pclose(pty), 0);
  EXPECT_NE(ReadFile(typescript).find("\x1b[1A\x1b[2K"), std::string::npos);
}

// SIGTERM runs the same stop: the ZKM file is finished and readable.
TEST_F(ConsoleProgram, TerminationSignalRunsTheStopSequence) {
  const std::string file = dir_ + "/Videos/clip.zkm";
  Program session = Run({"/p", FileProfile("p.xml", "clip.zkm", true)});
  ASSERT_TRUE(
      vtl::testing::WaitUntil([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 20000; },
                              vtl::testing::kHangTimeout, std::chrono::milliseconds(50)))
      << session.Output();
  session.Kill(SIGTERM);
  EXPECT_EQ(session.ExitCode(), 0) << session.Output();
  const std::string duration = Ffprobe(file);
  EXPECT_GT(std::atof(duration.c_str()), 0.0) << duration;
}

TEST_F(ConsoleProgram, RegistrationForLaunchAtLogon) {
  const std::string profile = FileProfile("p.xml", "clip.zkt");
  const std::string key = dir_ + "/Videos/clip.zkt";
  for (const char* want : {"Successfully registered for OS launch.", "Failed to register for OS launch."}) {
    Program session = Run({"/p", profile, "/r"});
    ASSERT_TRUE(session.WaitForOutput(want)) << session.Output();
    session.Kill(SIGINT);
    EXPECT_EQ(session.ExitCode(), 0) << session.Output();
  }
  std::string out;
  EXPECT_EQ(RunToEnd({"/u"}, out), 0);
  EXPECT_NE(out.find("All registered VTL sessions are:\n" + key + "\n"), std::string::npos) << out;
  EXPECT_EQ(RunToEnd({"/u", key}, out), 0);
  EXPECT_NE(out.find("Successfully unregistered.\n"), std::string::npos) << out;
  EXPECT_EQ(RunToEnd({"/u", key}, out), 1);
  EXPECT_NE(out.find("No VTL session is registered for OS Launch.\n"), std::string::npos) << out;
}

// A bare /l name is a log in the Videos folder: the line stored for the launch at logon names
// that same file, whatever folder the registration was made from.
TEST_F(ConsoleProgram, RegistrationStoresTheLogTheSessionWrites) {
  const std::string log = dir_ + "/Videos/mylog.log";
  Program session = Run({"/p", FileProfile("p.xml", "clip.zkt"), "/R", "/l", "mylog.log"});
  ASSERT_TRUE(session.WaitForOutput("Successfully registered for OS launch.")) << session.Output();
  ASSERT_TRUE(vtl::testing::WaitUntil([&] { return std::filesystem::exists(log); })) << session.Output();
  session.Kill(SIGINT);
  EXPECT_EQ(session.ExitCode(), 0) << session.Output();
  std::string stored;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_))
    if (e.path().filename() == "OsLaunch.dat") stored = ReadFile(e.path().string());
  EXPECT_NE(stored.find("'/l' '" + log + "'"), std::string::npos) << stored;
}

bool HasDecimalComma(const std::string& text) {
  for (size_t i = 1; i + 1 < text.size(); ++i)
    if (text[i] == ',' && std::isdigit(static_cast<unsigned char>(text[i - 1])) &&
        std::isdigit(static_cast<unsigned char>(text[i + 1])))
      return true;
  return false;
}

std::string WithoutCarriageReturns(std::string text) {
  std::erase(text, '\r');
  return text;
}

// The base of the summary cases: camera and microphone, VP6 and MP3, a file; each case puts
// its own elements in or replaces some.
std::string SummaryProfile(const std::string& video_device, const std::string& frame_rate, const std::string& codecs,
                           const std::string& file, const std::string& extra) {
  return "<vantrel_profile><capture><video><device>" + video_device + "</device><frame_rate>" + frame_rate +
         "</frame_rate><size><width>320</width><height>240</height></size></video>"
         "<audio><device>Test Tone Microphone</device><sample_rate>44100</sample_rate><channels>2</channels></audio>"
         "</capture><encode>" +
         codecs + "</encode><output><file><path>" + file + "</path></file></output>" + extra + "</vantrel_profile>";
}

// A new operator's mistakes: every correction the session makes is told on the console and in
// the session log before the settings the session then really runs with.
TEST_F(ConsoleProgram, EveryCorrectionAndTheSettingsSummaryReachConsoleAndLog) {
  const std::string faults = dir_ + "/faults";
  std::ofstream(faults) << "Microsoft DV Camera and VCR: signal=625\n";
  setenv("VTL_DEVICE_FAULTS", faults.c_str(), 1);
  const std::string vp6 =
      "<video><format>VP6</format><datarate>300</datarate></video>"
      "<audio><format>MP3</format><datarate>96</datarate></audio>";
  struct Case {
    const char* what;
    std::string profile;
    std::vector<std::string> texts;  // each on the console and in the log (line ends as LF)
    std::string output_file;         // the file the session really writes, in My Videos
  };
  std::vector<Case> cases = {
      {"a camera the machine lacks",
       SummaryProfile("Studio Cam 3", "25", vp6, "cam.zkt", ""),
       {"Video device in profile Studio Cam 3 is not connected to the system.\n    Changing to device "
        "Microsoft DV Camera and VCR.",
        "\tDevice      : Microsoft DV Camera and VCR\n"},
       "cam.zkt"},
      {"frame rate 22 on a camera that gives only 25",
       SummaryProfile("Microsoft DV Camera and VCR", "22", vp6, "rate.zkt", ""),
       {"Video frame rate 22.00 is not supported by video device.\n    Taking nearest supported frame rate 25.00.",
        "\tSize        :    360x288   25.00 fps\n"},
       "rate.zkt"},
      {"H.264 into a .zkt path",
       SummaryProfile("Test Pattern Camera", "25",
                      "<video><format>H.264</format><datarate>400</datarate></video>"
                      "<audio><format>AAC</format><datarate>96</datarate></audio>",
                      "h264.zkt", ""),
       {"The .zkt extension is not supported by chosen audio/video codec, changing the file extension to supported "
        ".zkm extension.",
        "\tFormat      :    H.264\n", "Save to File :-\n\tOutput file : h264.zkm\n"},
       "h264.zkm"},
      {"an auto-adjust buffer out of range",
       SummaryProfile("Test Pattern Camera", "25",
                      "<video><format>VP6</format><datarate>300</datarate><autoadjust><dropframe>1</dropframe>"
                      "<maxbuffersize>9</maxbuffersize></autoadjust></video>"
                      "<audio><format>MP3</format><datarate>96</datarate></audio>",
                      "buffer.zkt", ""),
       {"AutoAdjust: Invalid MaxBufferSize value specified in profile. MaxBufferSize value changed to default 1 "
        "Second.",
        "\tSize        :    320x240   25.00 fps\n"},
       "buffer.zkt"},
      {"reconnection attempts that are not a number",
       SummaryProfile("Test Pattern Camera", "25", vp6, "reconnect.zkt",
                      "<reconnectinterval><attempts>abc</attempts><interval>5</interval></reconnectinterval>"),
       {"Invalid Reconnect Interval: Reconnection will not be attempted in case of network loss.\n",
        "\tFormat      :      Mp3 Stereo\n"},
       "reconnect.zkt"},
      {"a metadata key the stream sets itself",
       SummaryProfile("Test Pattern Camera", "25", vp6, "meta.zkt",
                      "<metadata><entry><key>width</key><value>1920</value></entry></metadata>"),
       {"Invalid metadata item/items  \"width\" given in profile. The metadata item/items is/are either blank or "
        "duplicate or standard metadata item. Ignoring these metadata items.",
        "\tBit rate    :    300 Kbps\n"},
       "meta.zkt"},
      {"a log name that exists",
       SummaryProfile("Test Pattern Camera", "25", vp6, "log.zkt", ""),
       {"Renaming existing file from " + dir_ + "/log7.log to " + dir_ + "/log7.0.log", "\tOutput file : log.zkt\n"},
       "log.zkt"},
  };
  std::ofstream(dir_ + "/log7.log") << "an earlier session's log";
  // All at once: each is a session of its own, with its own log.
  std::vector<std::unique_ptr<Program>> sessions;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string profile = dir_ + "/summary" + std::to_string(i + 1) + ".xml";
    std::ofstream(profile) << cases[i].profile;
    sessions.push_back(std::make_unique<Program>(
        std::vector<std::string>{"/p", profile, "/l", dir_ + "/log" + std::to_string(i + 1) + ".log"},
        dir_ + "/summary-out" + std::to_string(i + 1)));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    Program& session = *sessions[i];
    const std::string log = dir_ + "/log" + std::to_string(i + 1) + ".log";
    // The session runs once its profile and graph are in the log.
    EXPECT_TRUE(vtl::testing::WaitUntil([&] { return ReadFile(log).find("</vantrel_profile>") != std::string::npos; },
                                        vtl::testing::kHangTimeout, std::chrono::milliseconds(50)))
        << session.Output();
    session.Kill(SIGTERM);
    EXPECT_EQ(session.ExitCode(), 0) << session.Output();
    const std::string console = WithoutCarriageReturns(session.Output());
    const std::string text = WithoutCarriageReturns(ReadFile(log));
    std::vector<std::string> wanted = cases[i].texts;
    wanted.insert(wanted.end(), {"Video Settings :-\n", "Audio Settings :-\n", "\tSample Rate :    44100 Hz\n"});
    for (const std::string& want : wanted) {
      EXPECT_NE(console.find(want), std::string::npos) << want << "\n--- console:\n" << console;
      EXPECT_NE(text.find(want), std::string::npos) << want << "\n--- log:\n" << text;
    }
    // Corrections come before the settings, and the settings before the session's start.
    EXPECT_LT(console.find(cases[i].texts[0]), console.find("Video Settings :-\n")) << console;
    EXPECT_LT(console.find("Video Settings :-\n"), console.find("Session Started")) << console;
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/Videos/" + cases[i].output_file)) << cases[i].output_file;
  }
  EXPECT_EQ(ReadFile(dir_ + "/log7.0.log"), "an earlier session's log");
}

// Under a German locale (decimal comma) the numbers the program writes keep their point: the
// profile dump in the session log reads back as the profile, and the statistics and the summary
// show 29.97, not 29,97.
TEST_F(ConsoleProgram, NumbersKeepTheirPointUnderAGermanLocale) {
  ASSERT_TRUE(vtl::locale_testing::GenerateGermanLocale(dir_ + "/locales"));
  setenv("LC_ALL", vtl::locale_testing::kGermanLocale, 1);
  const std::string log = dir_ + "/german.log";
  const std::string profile = dir_ + "/german.xml";
  std::ofstream(profile) << "<vantrel_profile><capture><video><device>Microsoft DV Camera and VCR</device>"
                            "<frame_rate>29.97</frame_rate><size><width>360</width><height>240</height></size>"
                            "</video></capture><encode><video><format>VP6</format><datarate>300</datarate></video>"
                            "</encode><output><file><path>german.zkt</path></file></output></vantrel_profile>";
  Program session({"/p", profile, "/l", log}, dir_ + "/out-german", VTL_CONSOLE_PATH, vtl::testing::Output::kTerminal);
  ASSERT_TRUE(session.WaitForOutput("Encoding Statistics")) << session.Output();
  session.Kill(SIGTERM);
  EXPECT_EQ(session.ExitCode(), 0) << session.Output();
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("   29.97 fps"), std::string::npos) << text;
  const size_t begin = text.find("<?xml"), end = text.find("</vantrel_profile>");
  ASSERT_NE(begin, std::string::npos) << text;
  ASSERT_NE(end, std::string::npos) << text;
  const std::string dump = text.substr(begin, end + 18 - begin);
  EXPECT_NE(dump.find("<frame_rate>29.97</frame_rate>"), std::string::npos) << dump;
  EXPECT_FALSE(HasDecimalComma(text)) << text;
  // The dump is a profile this program runs again, with the same rate.
  std::ofstream(dir_ + "/dumped.xml") << dump;
  Program again({"/p", dir_ + "/dumped.xml", "/l", dir_ + "/again.log"}, dir_ + "/out-again", VTL_CONSOLE_PATH,
                vtl::testing::Output::kTerminal);
  ASSERT_TRUE(again.WaitForOutput("Encoding Statistics")) << again.Output();
  again.Kill(SIGTERM);
  EXPECT_EQ(again.ExitCode(), 0) << again.Output();
  const std::string second = ReadFile(dir_ + "/again.log");
  EXPECT_NE(second.find("   29.97 fps"), std::string::npos) << second;
  EXPECT_EQ(second.find("Warnings:"), std::string::npos) << second;
  // The statistics' frame rates, on the console, are written with a point.
  EXPECT_FALSE(HasDecimalComma(session.Output())) << session.Output();
}

// A fault in the running program leaves its record in the session log and the process dies by
// the signal that killed it. The fault is set off by the test build's trigger.
TEST_F(ConsoleProgram, CrashLeavesItsRecordInTheSessionLog) {
  setenv("VTL_TEST_CRASH", "1", 1);
  const std::string log = dir_ + "/crash.log";
  Program session({"/p", FileProfile("p.xml", "clip.zkt"), "/l", log}, dir_ + "/out-crash", VTL_CONSOLE_TRIGGERS_PATH);
  EXPECT_EQ(session.Signal(), SIGSEGV) << session.Output();
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("0xc0000005 EXCEPTION_ACCESS_VIOLATION"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nRIP = 0x"), std::string::npos) << text;
  // The program's name, version and own function names.
  EXPECT_NE(text.find("Vantrel_console  v("), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nfunction : vtl::console::ConsoleCommandLine::Run() + "), std::string::npos) << text;
  EXPECT_NE(text.find(" Vantrel_console main() + "), std::string::npos) << text;
}

// The program users run carries no test trigger: the crash trigger's variable changes nothing.
TEST_F(ConsoleProgram, TheShippedProgramHasNoTestTriggers) {
  setenv("VTL_TEST_CRASH", "1", 1);
  const std::string file = dir_ + "/Videos/clip.zkt";
  Program session = Run({"/p", FileProfile("p.xml", "clip.zkt")});
  ASSERT_TRUE(
      vtl::testing::WaitUntil([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 20000; },
                              vtl::testing::kHangTimeout, std::chrono::milliseconds(50)))
      << session.Output();
  session.Kill(SIGTERM);
  EXPECT_EQ(session.ExitCode(), 0) << session.Output();
}

}  // namespace
