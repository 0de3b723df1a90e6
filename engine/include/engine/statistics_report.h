// The session's statistics block and status text, owned by the controller. The block (current
// and average figures of the stream, and per server when streaming) is composed from the
// multiplexer's statistics and the two connections every second and kept; the console program
// prints it in place at the bottom of its console, and a log line written meanwhile goes above
// it. The status text (what the session does, one line) ends the block and is refreshed by the
// event handlers on the sinks' threads.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "engine/server_connection.h"
#include "engine/session_host.h"
#include "zktmux/zktmux_interfaces.h"

namespace vtl::engine {

class StatisticsReport {
 public:
  // What the block shows beside the multiplexer's figures.
  struct BlockInputs {
    bool video = false, audio = false;
    bool servers = false;  // publishing is on: the server rows follow
    bool final_report = false;
    bool stop_requested = false;  // the status line is left out
    ServerConnection* primary = nullptr;
    ServerConnection* backup = nullptr;
  };
  // The block at the console's width (80 without one); its height goes to m_nStatusLines.
  std::wstring ComposeBlock(IZktMuxStatistics* statistics, const BlockInputs& in, StatusConsole* console);
  // Prints the block on the console in place of the one shown (nothing when it is unchanged)
  // and keeps it; without a reachable console it is only kept.
  void ShowOnConsole(StatusConsole* console, const std::wstring& block);
  // Writes a log line with `write`: a block shown on `console` (null: none) is cleared first,
  // and printed again afterwards when `reprint` says so.
  void AroundLogLine(StatusConsole* console, const std::function<void()>& write, const std::function<bool()>& reprint);

  // What the status shows of the session.
  struct StatusInputs {
    bool writing_file = false, running = false;
    bool primary_url = false, backup_url = false;  // the server URL is set
    const ServerConnection* primary = nullptr;
    const ServerConnection* backup = nullptr;
  };
  // The window's status: its picture and its text.
  struct WindowStatus {
    unsigned picture = 240;
    std::wstring text;
  };
  // Composes the status text and keeps it (StatusText); answers what the window shows.
  WindowStatus UpdateStatus(const StatusInputs& in);
  std::wstring StatusText();

  std::wstring m_strStatus;  // the block as last composed
  bool m_bStatusShown = false;
  int m_nStatusLines = 0;
  std::mutex m_consoleLock;  // the block on the console and the log lines echoed over it
  std::wstring m_strStatusText;
  std::mutex m_statusLock;  // m_strStatusText: the handlers refresh it on the sinks' threads
};

}  // namespace vtl::engine
