// Where the platform's devices and filters report what an operator should know (a setting
// they cannot honour). The program points it at its session log; without a sink the lines
// are dropped. Library code never prints.
#pragma once

#include <functional>
#include <string>

namespace vtl::devices {

using DeviceLogSink = std::function<void(const std::string& line)>;

// Installs the sink (empty: none) and returns the previous one. Safe from any thread.
DeviceLogSink SetDeviceLogSink(DeviceLogSink sink);
// Hands one line to the sink.
void DeviceLog(const std::string& line);

}  // namespace vtl::devices
