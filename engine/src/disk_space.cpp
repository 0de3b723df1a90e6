/*
 * Reads a folder's free space in decimal megabytes and compares it with a minimum; a folder whose
 * space cannot be read is not reported as low.
 */
#include "engine/disk_space.h"

#include <cstdint>

#include "win/paths.h"

namespace vtl::engine {

bool AvailableDiskMegabytes(const std::wstring& folder, double* megabytes) {
  uint64_t available = 0;
  if (!vtl::win::FreeDiskSpace(folder, nullptr, &available)) return false;
  if (megabytes) *megabytes = static_cast<double>(available) / 1000000.0;
  return true;
}

bool DiskSpaceLow(const std::wstring& folder) {
  double megabytes = 0;
  return AvailableDiskMegabytes(folder, &megabytes) && megabytes < kMinimumFreeMegabytes;
}

}  // namespace vtl::engine
