/*
 * Turns encoder and server figures into texts and shows them on two status panels. An update reads
 * the figures from the statistics interface or the two connections, formats them into a fixed
 * sequence of texts and hands that to Show, so a text's position decides where it appears. The
 * panels share their setup and painting through the StatusPanel template, whose parameter matches
 * the number of texts.
 */
#include "gui/main/status_panels.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/dialog_main.h"
#include "engine/server_connection.h"
#include "gui/dialogs/message_box.h"
#include "zktmux/zktmux_interfaces.h"

namespace vtl::gui {

namespace {

// The type of value must match the format, since swprintf converts nothing: %lu needs an unsigned
// long and %4.2f a double.
std::wstring Format(const wchar_t* format, auto value) {
  wchar_t text[64];
  std::swprintf(text, 64, format, value);
  return text;
}
std::wstring Kbps(unsigned long v) { return Format(L"%lu kbps", v); }
std::wstring Count(unsigned long v) { return Format(L"%lu", v); }
std::wstring Rate(double v) { return Format(L"%4.2f", v); }

}  // namespace

// Hours are not padded and part seconds are dropped: 3725000 ms gives 1 hour, 2 minutes and 5
// seconds, written "1:02:05".
std::wstring FormatStatDuration(unsigned long ms) {
  wchar_t text[64];
  std::swprintf(text, 64, L"%lu:%02lu:%02lu", ms / 3600000, ms % 3600000 / 60000, ms % 3600000 % 60000 / 1000);
  return text;
}

EncodingTexts EncodingStatisticsTexts(IZktMuxStatistics& s, bool video, bool audio) {
  // The getters' results are not checked. Each variable starts at 0, so a getter that leaves its
  // argument alone shows as 0.
  ULONG video_ms = 0, audio_ms = 0, total_ms = 0;
  s.GetVideoDuration(&video_ms);
  s.GetAudioDuration(&audio_ms);
  s.GetStreamDuration(&total_ms);
  // A stream that is switched off shows 0:00:00 whatever the interface reports; its rates and
  // counts are not masked this way.
  const std::wstring video_time = FormatStatDuration(video ? video_ms : 0);
  const std::wstring audio_time = FormatStatDuration(audio ? audio_ms : 0);
  const std::wstring total_time = FormatStatDuration(total_ms);

  ULONG video_rate = 0, audio_rate = 0, total_rate = 0, video_drops = 0, audio_drops = 0;
  double frame_rate = 0;
  s.GetVideoBitrate(&video_rate);
  s.GetAudioBitrate(&audio_rate);
  s.GetTotalBitrate(&total_rate);
  s.GetVideoRecentDroppedFrames(&video_drops);
  s.GetAudioReserved1(&audio_drops);
  s.GetVideoFramerate(&frame_rate);

  ULONG video_average = 0, audio_average = 0, total_average = 0, video_total_drops = 0, audio_total_drops = 0;
  double frame_average = 0;
  s.GetVideoAverageBitrate(&video_average);
  s.GetAudioAverageBitrate(&audio_average);
  s.GetTotalAverageBitrate(&total_average);
  s.GetVideoDroppedFrames(&video_total_drops);
  s.GetAudioReserved2(&audio_total_drops);
  s.GetVideoAverageFramerate(&frame_average);

  // The order is fixed: ten current figures, then ten averages and totals, both running through
  // times, bit rates, drops and frame rate. The three times are the same in both halves. Moving an
  // entry moves it on the panel.
  return {video_time,
          audio_time,
          total_time,
          Kbps(video_rate),
          Kbps(audio_rate),
          Kbps(total_rate),
          Count(video_drops),
          Count(audio_drops),
          Count(video_drops),
          Rate(frame_rate),
          video_time,
          audio_time,
          total_time,
          Kbps(video_average),
          Kbps(audio_average),
          Kbps(total_average),
          Count(video_total_drops),
          Count(audio_total_drops),
          Count(video_total_drops),
          Rate(frame_average)};
}

ServerFigures ReadServerFigures(vtl::engine::ServerConnection& connection) {
  ServerFigures f;
  // The connection is asked for figures only while it is publishing; in other states the default
  // ServerFigures are returned.
  if (connection.GetState() != vtl::engine::ServerConnection::kPublishing) return f;
  uint32_t bytes = 0;
  // A figure that cannot be read is set back to 0, so a value left by a failed call is not shown,
  // and the other figures are still read.
  if (FAILED(connection.GetBandwidth(&f.bytes_per_second))) f.bytes_per_second = 0;
  if (FAILED(connection.GetBufferLength(&f.buffer_seconds, &bytes))) f.buffer_seconds = 0;
  if (FAILED(connection.GetDroppedFrames(&f.dropped_frames))) f.dropped_frames = 0;
  return f;
}

ServerTexts ServerStatisticsTexts(const ServerFigures& primary, const ServerFigures& backup) {
  // Bytes per second to kilobits per second is times 8 over 1000, the same as dividing by 125:
  // 312500 gives 2500 kbps. The cast drops any fraction.
  auto kbps = [](const ServerFigures& f) { return Kbps(static_cast<unsigned long>(f.bytes_per_second / 125.0)); };
  auto buffer = [](const ServerFigures& f) { return Format(L"%4.2f Sec ", f.buffer_seconds); };
  return {kbps(primary), buffer(primary), Count(primary.dropped_frames),
          kbps(backup),  buffer(backup),  Count(backup.dropped_frames)};
}

template <size_t N>
BOOL StatusPanel<N>::InitPanel() {
  CDialog::OnInitDialog();
  EnableToolTips(TRUE);
  ApplyRoundedRegion(this);
  return TRUE;
}
template <size_t N>
void StatusPanel<N>::PaintPanel() {
  // The paint context has to be created even for a plain fill, because it marks the area as
  // painted; otherwise Windows would keep sending paint messages.
  CPaintDC dc(this);
  CRect client;
  GetClientRect(&client);
  dc.FillSolidRect(&client, look::kSurface);
  WriteTestPlace();
}

template <size_t N>
void StatusPanel<N>::WriteTestPlace() {
  // For the screen tests, which find the panel on the screen: with VTL_GUI_TEST_STATE set, its
  // place in the top-level window ("left top width height visible") goes to that path +
  // ".statistics<template>".
  const char* state = std::getenv("VTL_GUI_TEST_STATE");
  CWnd* top = GetTopLevelParent();
  if (!state || !*state || !top) return;
  CRect origin, r;
  top->GetWindowRect(&origin);
  GetWindowRect(&r);
  char line[96];
  std::snprintf(line, sizeof line, "%ld %ld %d %d %d\n", static_cast<long>(r.left - origin.left),
                static_cast<long>(r.top - origin.top), r.Width(), r.Height(), IsWindowVisible() ? 1 : 0);
  // This runs with each paint, so the file is written only when the place, size or visibility
  // differs from the last line.
  if (line == written_) return;
  written_ = line;
  const std::string path = std::string(state) + ".statistics" + std::to_string(template_id_);
  if (std::FILE* f = std::fopen((path + ".new").c_str(), "w")) {
    std::fputs(line, f);
    std::fclose(f);
    std::rename((path + ".new").c_str(), path.c_str());
  }
}

// The template's methods are defined in this source file, so the two sizes in use are instantiated
// here for other files to link against. A panel with another number of texts needs its own line.
template class StatusPanel<20>;
template class StatusPanel<6>;

// The tool tip entry uses id 0 because that is the id of MFC's own tool tip control, whose
// notifications ask for the texts.
IMPLEMENT_DYNAMIC(DialogStatusEncoding, CDialog)
BEGIN_MESSAGE_MAP(DialogStatusEncoding, CDialog)
ON_WM_PAINT()
ON_WM_CTLCOLOR()
ON_NOTIFY_EX(TTN_NEEDTEXTW, 0, &DialogStatusEncoding::OnToolTip)
END_MESSAGE_MAP()

BOOL DialogStatusEncoding::OnToolTip(UINT, NMHDR* header, LRESULT*) { return AnswerToolTip(header); }

void DialogStatusEncoding::UpdateStatistics(IZktMuxStatistics* stats, bool video, bool audio) {
  // With no statistics object the panel keeps the texts it last showed.
  if (stats) Show(EncodingStatisticsTexts(*stats, video, audio));
}

void DialogStatusEncoding::UpdateStatistics(vtl::engine::DialogMain* controller) {
  if (controller)
    UpdateStatistics(controller->m_pMuxStatistics.get(), controller->video_enabled(), controller->audio_enabled());
}

// Handles painting, colours and tool tips as the encoding panel does, but shows six texts: three
// for the primary connection, then three for the backup.
IMPLEMENT_DYNAMIC(DialogStatusServer, CDialog)
BEGIN_MESSAGE_MAP(DialogStatusServer, CDialog)
ON_WM_PAINT()
ON_WM_CTLCOLOR()
ON_NOTIFY_EX(TTN_NEEDTEXTW, 0, &DialogStatusServer::OnToolTip)
END_MESSAGE_MAP()

BOOL DialogStatusServer::OnToolTip(UINT, NMHDR* header, LRESULT*) { return AnswerToolTip(header); }

void DialogStatusServer::UpdateStatistics(vtl::engine::DialogMain* controller) {
  if (controller) UpdateStatistics(controller->m_connPrimary, controller->m_connBackup);
}

void DialogStatusServer::UpdateStatistics(vtl::engine::ServerConnection& primary,
                                          vtl::engine::ServerConnection& backup) {
  Show(ServerStatisticsTexts(ReadServerFigures(primary), ReadServerFigures(backup)));
}

}  // namespace vtl::gui
