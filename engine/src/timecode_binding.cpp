// Binding the timecode plug-in: every plug-in of the "timecode" folder is tried in name order
// until one serves the capture source; its "Timecode Reader" filter then stands behind the
// source and reports every frame's timecode into the controller's queue, from which the
// multiplexer takes the timecode of each video frame it writes.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/dialog_main.h"
#include "engine/timecode_binding.h"
#include "profile/xml.h"
#include "win/library.h"
#include "win/paths.h"
#include "win/text.h"

namespace vtl::engine {

std::vector<std::wstring> TimecodePluginFiles(const std::wstring& app_folder) {
  std::vector<std::wstring> files;
  std::error_code ec;
  const std::filesystem::path folder = vtl::path_from_wide(app_folder) / "timecode";
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    std::error_code type_error;
    if (p.extension() == ".so" && it->is_regular_file(type_error)) files.push_back(vtl::win::FromUtf8(p.string()));
  }
  std::sort(files.begin(), files.end());
  return files;
}

int32_t TimecodePositionCode(int row, int column) {
  static constexpr int32_t kRows[] = {kTimecodeRowBottom, kTimecodeRowMiddle, kTimecodeRowTop};
  static constexpr int32_t kColumns[] = {kTimecodeColumnLeft, kTimecodeColumnCenter, kTimecodeColumnRight};
  int32_t code = 0;
  if (row >= 0 && row < 3) code |= kRows[row];
  if (column >= 0 && column < 3) code |= kColumns[column];
  return code;
}

int32_t OnTimecodeRead(const int64_t* start, const char* text) {
  if (DialogMain* dm = DialogMain::GetInstance(); dm && start) dm->PushTimecode(*start, text);
  return 0;
}

void DialogMain::PushTimecode(int64_t time, const char* text) { m_timecodeQueue.Push(time, text); }

bool DialogMain::LookupTimecode(int64_t time, char* text) {
  DialogMain* dm = GetInstance();
  return dm && dm->m_timecodeQueue.Lookup(time, text);
}

void DialogMain::UnloadTimecodePlugin() {
  if (!m_hTimecodePlugin) return;
  // A reader filter left in the graph runs the plug-in's code: it goes before the library.
  if (m_pGraphBuilder) {
    ComPtr<IBaseFilter> left;
    while (SUCCEEDED(m_pGraphBuilder->FindFilterByName(L"Timecode Reader", left.put())) && left) {
      if (FAILED(m_pGraphBuilder->RemoveFilter(left.get()))) break;
      left = nullptr;
    }
  }
  FreeModule(m_hTimecodePlugin);
}

HRESULT DialogMain::LoadTimecodePlugin(IBaseFilter* source, ComPtr<IBaseFilter>& reader_filter) {
  reader_filter = nullptr;
  const bool on = timecode_enabled();
  const bool burn = on && timecode_burn();
  const int row = m_bHeadless ? m_profile.m_timecodePosition.row() : m_guiTimecodeRow;
  const int column = m_bHeadless ? m_profile.m_timecodePosition.column() : m_guiTimecodeColumn;
  // The program's folder is known once the start-up has run; before that it is asked for.
  const std::wstring app_folder = m_szAppFolder.empty() ? vtl::win::ProgramFolder() : m_szAppFolder;
  for (const std::wstring& file : TimecodePluginFiles(app_folder)) {
    UnloadTimecodePlugin();
    m_hTimecodePlugin = LoadLibraryW(file.c_str());
    if (!m_hTimecodePlugin) {
      WriteLogFile(L"Timecode plug-in " + file + L" skipped: it cannot be loaded (" +
                   vtl::win::FromUtf8(vtl::win::LastLoadError()) + L").");
      continue;
    }
    auto prepare =
        vtl::win::GetProc<PrepareTimecodeReaderInstanceFn>(m_hTimecodePlugin, kPrepareTimecodeReaderInstance);
    ComPtr<ITimecodeReader> reader;
    if (prepare) prepare(&GUID_NULL, &IID_ITimecodeReader, reader.put_void());
    if (!reader) {
      WriteLogFile(L"Timecode plug-in " + file +
                   (prepare ? L" skipped: it made no timecode reader." : L" skipped: it has no entry point."));
      FreeModule(m_hTimecodePlugin);
      continue;
    }
    if (FAILED(reader->SetSource(source))) {
      WriteLogFile(L"Timecode plug-in " + file + L" skipped: it cannot read the source's timecode.");
      reader = nullptr;
      FreeModule(m_hTimecodePlugin);
      m_bTimecodeReaderAttached = false;
      continue;
    }
    m_bTimecodeReaderAttached = true;
    int32_t value = 0;
    if (SUCCEEDED(reader->GetCapability(kTimecodeLine, &value)) && on)
      reader->SetParameter(kTimecodeLine, timecode_line());
    if (SUCCEEDED(reader->GetCapability(kTimecodeDisplay, &value)) && value == 1) {
      m_bTimecodeBurnSupported = true;
      if (burn) reader->SetParameter(kTimecodeDisplay, 1);
    }
    if (SUCCEEDED(reader->GetCapability(kTimecodePosition, &value)) && burn)
      reader->SetParameter(kTimecodePosition, TimecodePositionCode(row, column));
    if (!on) {
      reader = nullptr;
      FreeModule(m_hTimecodePlugin);
      return E_FAIL;
    }
    // The session then runs without timecode; the log file says which plug-in failed and where.
    const auto give_up = [&](const wchar_t* what) {
      WriteLogFile(L"Timecode plug-in " + file + what);
      reader = nullptr;
      reader_filter = nullptr;
      UnloadTimecodePlugin();
      m_bTimecodeReaderAttached = false;
      m_bTimecodeBurnSupported = false;
      return E_FAIL;
    };
    if (FAILED(reader->InsertFilter(m_pGraphBuilder.get(), source, reader_filter.put())) || !reader_filter)
      return give_up(L": its reader could not be put behind the video source; no timecode is read.");
    if (FAILED(reader->SetCallback(&OnTimecodeRead)))
      return give_up(L": its reader took no timecode callback; no timecode is read.");
    // The library stays loaded with the filter; the engine keeps no reference to the reader.
    return S_OK;
  }
  if (on) WriteLogLine(kNoTimecodeReaderMessage);
  return E_FAIL;
}

}  // namespace vtl::engine
