// The congestion controller's settings as the controller's profile step sets them. Only the
// switches the profile and config.xml turn are here; the measuring and stepping of bit rate
// and frame rate come with the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace vtl::engine {

class AutoAdjustController {
 public:
  // Reads config.xml's auto-adjust settings and appends any warnings; the reader is supplied
  // by whoever owns config.xml (none: nothing is read). Always 0.
  using ConfigReader = std::function<void(AutoAdjustController&, std::wstring& warnings)>;

  void SetEnabled(bool enabled) { enabled_ = enabled; }
  bool IsEnabled() const { return enabled_; }
  void SetDropFrameOnly() { degrade_quality_ = false; }
  void SetDegradeQuality() { degrade_quality_ = true; }
  bool IsDropFrameOnly() const { return !degrade_quality_; }
  // Takes 1..5 seconds; anything else stores 1.
  void SetMaxBufferSize(int seconds) { max_buffer_size_ = seconds >= 1 && seconds <= 5 ? seconds : 1; }
  int GetMaxBufferSize() const { return max_buffer_size_; }

  // The session starts and stops the controller; its polling comes with the controller.
  void Start() { running_ = true; }
  void Stop() { running_ = false; }
  bool IsRunning() const { return running_; }
  // A server connection (by key) closed.
  void OnConnectionClosed(uint32_t /*key*/) {}

  void SetConfigReader(ConfigReader reader) { config_reader_ = std::move(reader); }
  int ReadConfig(std::wstring& warnings) {
    if (config_reader_) config_reader_(*this, warnings);
    return 0;
  }

 private:
  bool enabled_ = false;
  bool degrade_quality_ = true;
  int max_buffer_size_ = 1;
  ConfigReader config_reader_;
  std::atomic<bool> running_{false};
};

}  // namespace vtl::engine
