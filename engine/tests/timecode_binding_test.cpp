// Binding the timecode plug-in to the DV camera stand-in: the plug-ins of the "timecode"
// folder tried in name order (broken files, a library without the entry point and a reader
// that refuses the source are skipped with a log line), the message when none serves, the
// capability flags with timecode off, and the timecodes reaching the controller's queue.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "devices/builtin.h"
#include "devices/dv.h"
#include "dshow/runtime.h"
#include "engine/dialog_main.h"
#include "engine/timecode_binding.h"
#include "recording_log.h"
#include "vtl_testing/wait.h"
#include "win/text.h"

namespace vtl::engine {
namespace {

using testing::RecordingLog;
namespace fs = std::filesystem;

// A program folder of the test's own, with its "timecode" folder.
struct AppFolder {
  fs::path path;
  AppFolder() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("vtl_timecode_" + std::to_string(rd()));
    fs::create_directories(path / "timecode");
  }
  ~AppFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void Add(const char* file, const std::string& name) const { fs::copy_file(file, path / "timecode" / name); }
};

struct Binding {
  AppFolder app;
  RecordingLog log;
  DialogMain dm{&log, nullptr};
  ComPtr<IBaseFilter> camera;

  explicit Binding(bool timecode) {
    vtl::devices::EnsureBuiltInDevicesRegistered();
    dm.m_bHeadless = true;
    dm.m_profile.m_bTimecode = timecode;
    dm.m_szAppFolder = vtl::win::FromUtf8(app.path.string() + "/");
    EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                               dm.m_pGraphBuilder.put_void()),
              S_OK);
    EXPECT_EQ(vtl::devices::CreateDvCamera(vtl::devices::kDvCameraName, camera.put()), S_OK);
    EXPECT_EQ(dm.m_pGraphBuilder->AddFilter(camera.get(), L"SOURCE"), S_OK);
  }
  int ReadersInGraph() {
    int n = 0;
    ComPtr<IEnumFilters> filters;
    dm.m_pGraphBuilder->EnumFilters(filters.put());
    for (ComPtr<IBaseFilter> f; filters->Next(1, f.put(), nullptr) == S_OK && f;) {
      FILTER_INFO info{};
      f->QueryFilterInfo(&info);
      if (info.pGraph) info.pGraph->Release();
      n += std::wstring(info.achName) == L"Timecode Reader";
    }
    return n;
  }
  // The log-file lines that name `file`.
  int LinesNaming(const std::string& file) {
    int n = 0;
    for (const std::wstring& line : log.file) n += line.find(vtl::win::FromUtf8(file)) != std::wstring::npos;
    return n;
  }
};

TEST(TimecodeBinding, PluginsThatCannotServeAreSkippedAndTheNextOneBinds) {
  Binding b(true);
  std::ofstream(b.app.path / "timecode" / "a_broken.so") << "not a shared object";
  std::ofstream(b.app.path / "timecode" / "notes.txt") << "not a plug-in";
  b.app.Add(TIMECODE_TEST_NO_ENTRY_PLUGIN, "b_no_entry.so");
  b.app.Add(TIMECODE_TEST_REFUSES_PLUGIN, "c_refuses.so");
  b.app.Add(QUILLET_PLUGIN, "d_quillet.so");
  b.app.Add(TIMECODE_TEST_NO_INSERT_PLUGIN, "e_not_reached.so");
  ASSERT_EQ(TimecodePluginFiles(b.dm.m_szAppFolder).size(), 5u);

  ComPtr<IBaseFilter> reader;
  ASSERT_EQ(b.dm.LoadTimecodePlugin(b.camera.get(), reader), S_OK);
  ASSERT_TRUE(reader);
  EXPECT_TRUE(b.dm.m_bTimecodeReaderAttached);
  EXPECT_FALSE(b.dm.m_bTimecodeBurnSupported);  // the stand-in has no timecode display
  EXPECT_NE(b.dm.m_hTimecodePlugin, nullptr);
  EXPECT_EQ(b.ReadersInGraph(), 1);
  for (const char* skipped : {"a_broken.so", "b_no_entry.so", "c_refuses.so"})
    EXPECT_EQ(b.LinesNaming(skipped), 1) << skipped;
  EXPECT_EQ(b.LinesNaming("d_quillet.so"), 0);
  EXPECT_EQ(b.LinesNaming("e_not_reached.so"), 0);
  EXPECT_TRUE(b.log.lines.empty());

  // Running, the reader's timecodes reach the queue, and the multiplexer's question for a
  // frame's time is answered with that frame's timecode.
  ComPtr<IBaseFilter> renderer;
  ASSERT_EQ(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, renderer.put_void()),
            S_OK);
  ASSERT_EQ(b.dm.m_pGraphBuilder->AddFilter(renderer.get(), L"Renderer"), S_OK);
  ComPtr<IPin> out, in;
  ASSERT_EQ(reader->FindPin(L"Output", out.put()), S_OK);
  ComPtr<IEnumPins> pins;
  ASSERT_EQ(renderer->EnumPins(pins.put()), S_OK);
  ASSERT_EQ(pins->Next(1, in.put(), nullptr), S_OK);
  ASSERT_EQ(b.dm.m_pGraphBuilder->ConnectDirect(out.get(), in.get(), nullptr), S_OK);
  ComPtr<IMediaControl> control;
  ASSERT_EQ(b.dm.m_pGraphBuilder->QueryInterface(IID_IMediaControl, control.put_void()), S_OK);
  ASSERT_TRUE(SUCCEEDED(control->Run()));
  EXPECT_TRUE(vtl::testing::WaitUntil([&] { return b.dm.m_timecodeQueue.size() >= 4; }));
  control->Stop();
  if (b.dm.m_timecodeQueue.Front()->time == 0) b.dm.m_timecodeQueue.PopFront();  // 0 starts a stream anew
  const TimecodeEntry* first = b.dm.m_timecodeQueue.Front();
  ASSERT_NE(first, nullptr);
  const int64_t time = first->time;
  const std::string expected = first->text;
  EXPECT_TRUE(IsValidTimecodeText(expected.c_str()));
  char text[kTimecodeTextSize] = {};
  ASSERT_TRUE(DialogMain::LookupTimecode(time, text));
  EXPECT_EQ(text, expected);
}

TEST(TimecodeBinding, NoServingPlugInLeavesTimecodeOffWithTheMessage) {
  for (const bool with_folder : {true, false}) {
    SCOPED_TRACE(with_folder ? "empty folder" : "no folder");
    Binding b(true);
    if (!with_folder) fs::remove(b.app.path / "timecode");
    ComPtr<IBaseFilter> reader;
    EXPECT_EQ(b.dm.LoadTimecodePlugin(b.camera.get(), reader), E_FAIL);
    EXPECT_FALSE(reader);
    ASSERT_EQ(b.log.lines.size(), 1u);
    EXPECT_EQ(b.log.lines[0], kNoTimecodeReaderMessage);
    EXPECT_FALSE(b.dm.m_bTimecodeReaderAttached);
  }
  // With timecode off nothing is said.
  Binding off(false);
  ComPtr<IBaseFilter> reader;
  EXPECT_EQ(off.dm.LoadTimecodePlugin(off.camera.get(), reader), E_FAIL);
  EXPECT_TRUE(off.log.lines.empty());
}

TEST(TimecodeBinding, TimecodeOffFindsTheReaderButInsertsNothing) {
  Binding b(false);
  b.app.Add(QUILLET_PLUGIN, "quillet.so");
  ComPtr<IBaseFilter> reader;
  EXPECT_EQ(b.dm.LoadTimecodePlugin(b.camera.get(), reader), E_FAIL);
  EXPECT_TRUE(b.dm.m_bTimecodeReaderAttached);  // the settings page enables its controls by it
  EXPECT_EQ(b.dm.m_hTimecodePlugin, nullptr);
  EXPECT_EQ(b.ReadersInGraph(), 0);
  EXPECT_TRUE(b.log.lines.empty());
}

// A reader that takes the source but cannot insert its filter ends the search; the log file
// names the plug-in.
TEST(TimecodeBinding, AReaderThatCannotInsertEndsTheSearch) {
  Binding b(true);
  b.app.Add(TIMECODE_TEST_NO_INSERT_PLUGIN, "a_no_insert.so");
  b.app.Add(QUILLET_PLUGIN, "b_quillet.so");
  ComPtr<IBaseFilter> reader;
  EXPECT_EQ(b.dm.LoadTimecodePlugin(b.camera.get(), reader), E_FAIL);
  EXPECT_FALSE(reader);
  EXPECT_FALSE(b.dm.m_bTimecodeReaderAttached);
  EXPECT_EQ(b.dm.m_hTimecodePlugin, nullptr);
  EXPECT_EQ(b.ReadersInGraph(), 0);
  EXPECT_EQ(b.LinesNaming("a_no_insert.so"), 1);
  EXPECT_EQ(b.LinesNaming("b_quillet.so"), 0);
}

// A second binding (the encoding graph after the capture graph) unloads the first plug-in
// only after its reader filter has left the graph.
TEST(TimecodeBinding, BindingAgainReplacesTheReaderSafely) {
  Binding b(true);
  b.app.Add(QUILLET_PLUGIN, "quillet.so");
  for (int round = 0; round < 2; ++round) {
    ComPtr<IBaseFilter> reader;
    ASSERT_EQ(b.dm.LoadTimecodePlugin(b.camera.get(), reader), S_OK) << round;
    EXPECT_EQ(b.ReadersInGraph(), 1);
  }
}

TEST(TimecodeBinding, PositionCodes) {
  struct Case {
    int row, column;
    int32_t code;
  };
  const Case cases[] = {{2, 2, 36}, {0, 0, 9}, {1, 1, 18}, {3, 0, 8}, {-1, 5, 0}, {0, 3, 1}};
  for (const Case& c : cases) EXPECT_EQ(TimecodePositionCode(c.row, c.column), c.code) << c.row << "," << c.column;
}

}  // namespace
}  // namespace vtl::engine
