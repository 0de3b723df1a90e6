/*
 * Passes log lines to one shared sink under a mutex, so a sink must not call either function
 * itself.
 */
#include "devices/device_log.h"

#include <mutex>

namespace vtl::devices {
namespace {
std::mutex g_m;
DeviceLogSink g_sink;
}  // namespace

DeviceLogSink SetDeviceLogSink(DeviceLogSink sink) {
  std::lock_guard<std::mutex> l(g_m);
  g_sink.swap(sink);
  return sink;
}

void DeviceLog(const std::string& line) {
  std::lock_guard<std::mutex> l(g_m);
  if (g_sink) g_sink(line);
}

}  // namespace vtl::devices
