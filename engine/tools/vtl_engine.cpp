// vtl-engine: reads a profile, builds its encoding graph headless, prints the graph dump, runs
// the graph for a number of seconds and tears it down. A developer's look at a session's graph.
//
//   vtl-engine PROFILE.xml [SECONDS]
//
// Exit codes: 0 done, 1 bad arguments, 2 the profile could not be read, 3 the graph could not
// be built or run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "devices/builtin.h"
#include "engine/dialog_main.h"
#include "engine/graph_helpers.h"
#include "win/text.h"

namespace {

// Session-log lines go to standard error, as the console program echoes them.
struct ConsoleLog : vtl::engine::LogSink {
  void WriteLogLine(const std::wstring& text) override { std::fprintf(stderr, "%s\n", vtl::win::ToUtf8(text).c_str()); }
  void WriteLogFile(const std::wstring& text) override { std::fprintf(stderr, "%s\n", vtl::win::ToUtf8(text).c_str()); }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s PROFILE.xml [SECONDS]\n", argv[0]);
    return 1;
  }
  char* end = nullptr;
  const double seconds = argc == 3 ? std::strtod(argv[2], &end) : 3.0;
  if ((argc == 3 && (end == argv[2] || *end)) || !(seconds >= 0 && seconds <= 86400)) {
    std::fprintf(stderr, "SECONDS must be a number from 0 to 86400\n");
    return 1;
  }
  vtl::devices::EnsureBuiltInDevicesRegistered();

  ConsoleLog log;
  std::wostringstream session_log;
  vtl::engine::DialogMain dm(&log, &session_log);
  dm.SetProfilePath(vtl::win::FromUtf8(argv[1]));
  std::wstring warnings;
  const HRESULT read = dm.InitHeadless(warnings);
  if (!warnings.empty()) std::fprintf(stderr, "%s\n", vtl::win::ToUtf8(warnings).c_str());
  if (FAILED(read)) {
    std::fprintf(stderr, "cannot read the profile %s\n", argv[1]);
    return 2;
  }

  HRESULT hr = dm.BuildCaptureGraph(true);
  if (hr >= 0) {
    dm.StopGraph();
    hr = dm.BuildEncodingGraph();
  }
  if (hr < 0) {
    std::fprintf(stderr, "the encoding graph could not be built (%ld)\n", static_cast<long>(hr));
    dm.TeardownGraph();
    return 3;
  }
  std::wostringstream dump;
  vtl::engine::dump_graph(dump, dm.m_pGraphBuilder.get(), true);
  std::printf("%s", vtl::win::ToUtf8(dump.str()).c_str());
  std::fflush(stdout);

  hr = dm.RunGraph(false);
  if (hr != 0) {
    std::fprintf(stderr, "the graph did not run (%ld)\n", static_cast<long>(hr));
    dm.TeardownGraph();
    return 3;
  }
  // Running for the time asked is what this tool is for.
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  dm.StopGraph();
  dm.TeardownGraph();
  return 0;
}
