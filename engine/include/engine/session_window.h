// What the windowed controller asks of its main window. The window owns the controls, the
// timers and the message queue; the controller decides when a session's state shows there.
// Every call but PostAppEvent comes on the window's thread.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace vtl::engine {

class SessionWindow {
 public:
  virtual ~SessionWindow() = default;
  // From any thread: application event `event` goes to the window's queue, and its handler
  // runs later on the window's thread in message order.
  virtual void PostAppEvent(int event, uintptr_t wparam) = 0;
  // Timer 1 is the capture watchdog, timer 2 the one-second session timer.
  virtual void SetSessionTimer(int id, unsigned period_ms) = 0;
  virtual void KillSessionTimer(int id) = 0;
  // A session runs: the settings are locked, Start and the preview boxes are disabled, Stop is
  // enabled and has the focus.
  virtual void SessionRunning() = 0;
  // The stop sequence has begun: the status reads "Stopping...", Start and Stop are disabled.
  virtual void SessionStopping() = 0;
  // The session has ended (or a start failed): the settings are unlocked, the settings tab
  // selected, Start and the preview boxes enabled, Start has the focus.
  virtual void SessionEnded() = 0;
  // A session is starting: the log page comes to the front, the statistics panels are blank.
  virtual void SessionStarting() = 0;
  // The session's figures changed: the statistics panels read them again.
  virtual void ShowStatistics() = 0;
  // The status picture and the status text below the tab.
  virtual void ShowStatus(unsigned picture, const std::wstring& text) = 0;
  // The settings the window shows, as the profile document its File Save writes (the session
  // log's dump of a windowed session); false when it has none to write.
  virtual bool WriteSessionProfile(std::wostream& out) {
    (void)out;
    return false;
  }

  // The settings page's side of the capture formats (a window without a page answers as one
  // that offers everything):
  // the page's sample-rate entries, as numbers, in list order;
  virtual std::vector<int> OfferedSampleRates() { return {}; }
  // those entries removed; a removed selection moves to the nearest remaining rate, whose
  // audio bit rates the page then offers;
  virtual void RemoveSampleRates(const std::vector<int>& /*rates*/) {}
  // the page's frame-size list holds at least one size;
  virtual bool VideoSizesOffered() { return true; }
  // the device property pages of the audio source (after a refused mute).
  virtual void ShowAudioDevicePages() {}
};

}  // namespace vtl::engine
