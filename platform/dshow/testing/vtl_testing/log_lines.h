// The lines the process's logger hands out at one level while a test looks, kept in order, for
// checking what code on any thread said.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "win/log.h"

namespace vtl::testing {

class LogLines : public vtl::win::LogOutput {
 public:
  explicit LogLines(vtl::win::LogLevel level) { vtl::win::Logger::Process().Add(this, level, level); }
  ~LogLines() override { vtl::win::Logger::Process().Remove(this); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  void Write(vtl::win::LogLevel, std::string_view text) override {
    std::lock_guard<std::mutex> l(m_);
    lines_.emplace_back(text);
  }
  // How many of the lines were exactly `text`.
  long Count(const std::string& text) const {
    std::lock_guard<std::mutex> l(m_);
    return std::count(lines_.begin(), lines_.end(), text);
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace vtl::testing
