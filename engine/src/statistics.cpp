// The statistics block (current and average figures of the stream, and per server when
// streaming) rewritten in place on the console every second, and the one-line status text:
// the report composes and keeps them, the controller hands it the session's state.
#include <cstdarg>
#include <cwchar>
#include <mutex>
#include <string>

#include "engine/dialog_main.h"
#include "engine/statistics_report.h"
#include "win/text.h"

namespace vtl::engine {
namespace {

// The block's figures are laid out with fixed formats and go to the session log too.
std::wstring Printf(const wchar_t* format, ...) {
  // Variadic arguments aren't type-checked, so each caller must pass exactly what its format
  // names: an int for %d, a wide C string for %ls.
  va_list args;
  va_start(args, format);
  std::wstring text = vtl::win::VFormatC(format, args);
  va_end(args);
  return text;
}

// Part seconds are dropped and hours don't wrap into days. For example, 3725900 ms becomes 3725
// seconds and prints as 1:02:05.
std::wstring FormatDuration(uint64_t ms) {
  const uint64_t seconds = ms / 1000;
  // The casts matter because %d reads an int, while the quotients are 64-bit.
  return Printf(L"%d:%02d:%02d", static_cast<int>(seconds / 3600), static_cast<int>(seconds / 60 % 60),
                static_cast<int>(seconds % 60));
}

std::wstring Kbps(unsigned value) { return Printf(L"%u kbps", value); }
std::wstring Count(unsigned value) { return Printf(L"%u", value); }

// A line longer than the console (its line break counted) is cut to one character less than
// the width, and the line break put back.
std::wstring Fit(std::wstring line, int width) {
  // The test on width keeps a reported width of 0 or 1 from giving a zero or negative cut; such
  // lines pass whole. At width 80, a line of 81 characters becomes 79 plus the line break.
  if (width > 1 && static_cast<int>(line.size()) > width)
    line = line.substr(0, static_cast<size_t>(width - 1)) + L"\r\n";
  return line;
}

// The zero defaults matter: Read doesn't check the getters' results, so a figure that a getter
// leaves unwritten shows as 0.
struct Figures {
  ULONG audio_rate = 0, audio_average = 0, audio_drops = 0, audio_total_drops = 0, audio_ms = 0;
  ULONG video_rate = 0, video_average = 0, video_drops = 0, video_total_drops = 0, video_ms = 0;
  double frame_rate = 0, frame_average = 0;
  ULONG total_rate = 0, total_average = 0, total_ms = 0;
};

Figures Read(IZktMuxStatistics* s) {
  Figures f;
  s->GetAudioBitrate(&f.audio_rate);
  s->GetAudioAverageBitrate(&f.audio_average);
  // The audio drop counts come from the two Reserved getters: the first feeds the Current table,
  // the second the Average table.
  s->GetAudioReserved1(&f.audio_drops);
  s->GetAudioReserved2(&f.audio_total_drops);
  s->GetAudioDuration(&f.audio_ms);
  s->GetVideoBitrate(&f.video_rate);
  s->GetVideoAverageBitrate(&f.video_average);
  s->GetVideoFramerate(&f.frame_rate);
  s->GetVideoAverageFramerate(&f.frame_average);
  s->GetVideoRecentDroppedFrames(&f.video_drops);
  s->GetVideoDroppedFrames(&f.video_total_drops);
  s->GetVideoDuration(&f.video_ms);
  s->GetTotalBitrate(&f.total_rate);
  s->GetTotalAverageBitrate(&f.total_average);
  s->GetStreamDuration(&f.total_ms);
  return f;
}

}  // namespace

// Builds the whole block as one string and prints nothing. It also sets m_nStatusLines, which
// ShowOnConsole and AroundLogLine later use to erase the block, so it must run before the block is
// shown.
std::wstring StatisticsReport::ComposeBlock(IZktMuxStatistics* statistics, const BlockInputs& in,
                                            StatusConsole* console) {
  int width = 80;
  // The width is set to 80 again after a failed query, whatever the call left in it.
  if (!console || !console->Width(width)) width = 80;
  const Figures f = Read(statistics);
  // The half second makes the final report round to the nearest second instead of down: 1600 ms
  // plus 500 gives 0:00:02, where a running report shows 0:00:01. Being 64-bit, it also keeps the
  // sums below from overflowing a ULONG.
  const uint64_t extra = in.final_report ? 500 : 0;
  const std::wstring video_time = FormatDuration(in.video ? f.video_ms + extra : 0);
  const std::wstring audio_time = FormatDuration(in.audio ? f.audio_ms + extra : 0);
  const std::wstring total_time = FormatDuration(f.total_ms + extra);
  std::wstring block;
  auto add = [&](const std::wstring& line) { block += Fit(line, width); };
  // Writes the three rows shared by both tables. The times are captured, so they are the same in
  // each; the rates and drops come from the arguments. The Total row repeats the video drops and
  // doesn't add the audio ones.
  auto rows = [&](ULONG video_rate, ULONG video_drops, double frame_rate, ULONG audio_rate, ULONG audio_drops,
                  ULONG total_rate) {
    add(Printf(L"Video :%10ls   %10ls   %8ls   %10ls\r\n", video_time.c_str(), Kbps(video_rate).c_str(),
               Count(video_drops).c_str(), Printf(L"%10.2f", frame_rate).c_str()));
    add(Printf(L"Audio :%10ls   %10ls   %8ls\r\n", audio_time.c_str(), Kbps(audio_rate).c_str(),
               Count(audio_drops).c_str()));
    add(Printf(L"Total :%10ls   %10ls   %8ls\r\n", total_time.c_str(), Kbps(total_rate).c_str(),
               Count(video_drops).c_str()));
  };
  const std::wstring header =
      Printf(L"       %10ls   %10ls   %8ls   %10ls\r\n", L"Time", L"Bit Rate", L"Drops", L"Frame Rate");

  add(L"\r\n\r\n================== Encoding Statistics ====================\r\n");
  add(L"                        Current                         \r\n");
  add(header);
  rows(f.video_rate, f.video_drops, f.frame_rate, f.audio_rate, f.audio_drops, f.total_rate);
  add(L"\r\n");
  add(L"                        Average                          \r\n");
  add(header);
  rows(f.video_average, f.video_total_drops, f.frame_average, f.audio_average, f.audio_total_drops, f.total_average);
  if (in.servers) {
    add(L"\r\n");
    add(L"                         Server                          \r\n");
    add(Printf(L"         %10ls %10ls     %10ls\r\n", L"Bandwidth", L"Buffer", L"Frame Drops"));
    // Both connections must be non-null when servers is set. One that isn't publishing still gets
    // its row, with zeros, so the line count stays fixed.
    for (ServerConnection* conn : {in.primary, in.backup}) {
      uint32_t bandwidth = 0, bytes = 0, drops = 0;
      double buffer = 0;
      if (conn->GetState() == ServerConnection::kPublishing) {
        // A failed query is reset to zero, so nothing half-written reaches the row.
        if (FAILED(conn->GetBandwidth(&bandwidth))) bandwidth = 0;
        if (FAILED(conn->GetBufferLength(&buffer, &bytes))) buffer = 0;
        if (FAILED(conn->GetDroppedFrames(&drops))) drops = 0;
      }
      // With 125 bytes to 1000 bits, the division turns bytes per second into kbps: 250000 gives
      // 2000.
      add(Printf(conn == in.primary ? L"Primary: %10ls   %9ls    %6ls\r\n" : L"Backup : %10ls   %9ls    %6ls\r\n",
                 Kbps(bandwidth / 125).c_str(), Printf(L"%4.2f Sec ", buffer).c_str(), Count(drops).c_str()));
    }
  }
  add(L"===========================================================\r\n");
  add(L"\r\n");
  const std::wstring status = StatusText();
  // UpdateStatus stores a lone line break when there is nothing to tell. A blank line stands in
  // for that, and for any status once a stop is requested, so the block keeps its height.
  block += status.empty() || status == L"\n" || in.stop_requested ? std::wstring(L"\r\n") : Fit(status, width);
  // Must match the line breaks added above: 17 without servers (the title line alone holds three),
  // plus five for the server section: a blank line, a title, a header and two rows. Change it with
  // any row added or removed, or erasing will take too few or too many lines.
  m_nStatusLines = in.servers ? 22 : 17;
  return block;
}

void StatisticsReport::ShowOnConsole(StatusConsole* console, const std::wstring& block) {
  std::lock_guard<std::mutex> g(m_consoleLock);
  // Clearing zero lines serves as a test of the console. If it fails, the block is kept in
  // m_strStatus without being printed.
  if (!console || !console->ClearLines(0)) {
    m_strStatus = block;
    return;
  }
  if (m_bStatusShown) {
    // An unchanged block is left on screen. If the old one can't be cleared, m_strStatus keeps the
    // old text, so the next differing block tries again.
    if (block == m_strStatus) return;
    if (!console->ClearLines(m_nStatusLines)) return;
  }
  console->Print(block);
  m_strStatus = block;
  m_bStatusShown = true;
}

// Takes the block off the screen, lets the log line be written in its place, then prints the kept
// block below it. Both callbacks run with m_consoleLock held, so they must not call this method or
// ShowOnConsole: the mutex isn't recursive.
void StatisticsReport::AroundLogLine(StatusConsole* console, const std::function<void()>& write,
                                     const std::function<bool()>& reprint) {
  std::lock_guard<std::mutex> g(m_consoleLock);
  if (console && m_bStatusShown) {
    console->ClearLines(m_nStatusLines);
    // If the block isn't reprinted below, the flag stays false and the next ShowOnConsole prints
    // without erasing, which spares the log line.
    m_bStatusShown = false;
  }
  write();
  if (console && reprint() && !m_strStatus.empty() && console->ClearLines(0) && console->Print(m_strStatus))
    m_bStatusShown = true;
}

std::wstring StatisticsReport::StatusText() {
  // Returns a copy made under the lock, so the caller's text can't change while UpdateStatus
  // replaces the original.
  std::lock_guard<std::mutex> g(m_statusLock);
  return m_strStatusText;
}

// Derives the console's status line and the window's picture and text from one reading of the
// publishing states, so they agree. The status line is stored; the window's part is returned. Both
// connection pointers must be non-null.
StatisticsReport::WindowStatus StatisticsReport::UpdateStatus(const StatusInputs& in) {
  const ServerConnection& p = *in.primary;
  const ServerConnection& b = *in.backup;
  const bool primary_publishing = p.GetState() == ServerConnection::kPublishing;
  const bool backup_publishing = b.GetState() == ServerConnection::kPublishing;
  const bool publishing = primary_publishing || backup_publishing;
  const bool reconnecting = p.m_bReconnecting || b.m_bReconnecting;
  std::wstring primary, backup, text;
  if (in.writing_file || publishing || reconnecting) {
    // Reconnecting takes precedence over publishing, and a server without a URL gets no text.
    if (in.primary_url)
      primary = p.m_bReconnecting ? L"Attempting to reconnect" : primary_publishing ? L"Streaming" : L"";
    if (in.backup_url) backup = b.m_bReconnecting ? L"Attempting to reconnect" : backup_publishing ? L"Streaming" : L"";
  }
  if (in.writing_file) text = in.running ? L"Encoding to file" : L"Stopping";
  // Joins the parts with "and". A running file with the primary streaming and the backup
  // reconnecting gives "Encoding to file and Streaming to Primary and Attempting to reconnect to
  // Backup...".
  auto append = [&](const std::wstring& part, const wchar_t* where) {
    if (part.empty()) return;
    if (!text.empty()) text += L" and ";
    text += part + where;
  };
  if (!primary.empty() && primary == backup) {
    append(primary, L" to Primary and Backup");
  } else {
    append(primary, L" to Primary");
    append(backup, L" to Backup");
  }
  if (!text.empty()) text += L"...";
  {
    std::lock_guard<std::mutex> g(m_statusLock);
    m_strStatusText = text + L"\n";
  }
  // The window's status picture: what the session does, else whether a server is connected.
  const bool connected = p.m_bConnected || b.m_bConnected;
  WindowStatus status;
  // The order counts: the combined case must come before the two single ones, or it would never be
  // reached. When no case fits, picture keeps its default.
  if (in.writing_file && publishing)
    status.picture = 241;
  else if (publishing)
    status.picture = 243;
  else if (in.writing_file)
    status.picture = 242;
  else if (reconnecting || connected)
    status.picture = 247;
  // The idle texts go to the window alone; the stored status line stays blank then.
  status.text = text.empty() ? std::wstring(connected ? L"Connected" : L"Editing encoding options") : text;
  return status;
}

// ---- the controller's side ----

void DialogMain::ReportStatistics(bool final_report) {
  if (!m_pMuxStatistics) return;
  StatisticsReport::BlockInputs in;
  in.video = video_enabled();
  in.audio = audio_enabled();
  in.servers = stream_to_server();
  in.final_report = final_report;
  in.stop_requested = m_bStopRequested;
  in.primary = &m_connPrimary;
  in.backup = &m_connBackup;
  const std::wstring block = m_statistics.ComposeBlock(m_pMuxStatistics.get(), in, m_pConsole);
  // With a window, the block is put straight into m_strStatus and the window is told to show it;
  // the console isn't written.
  if (!m_bHeadless && m_pWindow) {
    m_statistics.m_strStatus = block;
    m_pWindow->ShowStatistics();
    return;
  }
  m_statistics.ShowOnConsole(m_pConsole, block);
}

std::wstring DialogMain::StatusText() { return m_statistics.StatusText(); }

void DialogMain::UpdateStatus() {
  StatisticsReport::StatusInputs in;
  in.writing_file = m_bWritingFile;
  in.running = m_bRunning;
  in.primary_url = !server_url().empty();
  in.backup_url = !backup_server_url().empty();
  in.primary = &m_connPrimary;
  in.backup = &m_connBackup;
  const StatisticsReport::WindowStatus status = m_statistics.UpdateStatus(in);
  // The return comes after the update, so a headless session still has its status text stored for
  // the next block.
  if (m_bHeadless || !m_pWindow) return;
  m_pWindow->ShowStatus(status.picture, status.text);
}

}  // namespace vtl::engine
