// The free-disk check of file output: the space that counts is what this user may still write
// (the blocks available to unprivileged users), not the volume's total free blocks, which on
// most file systems include a reserve only the administrator can fill.
#pragma once

#include <string>

namespace vtl::engine {

// Output stops when less than this many millions of bytes are left to write.
inline constexpr double kMinimumFreeMegabytes = 64.0;

// The millions of bytes this user may still write on the volume of `folder`; false when the
// volume cannot be read.
bool AvailableDiskMegabytes(const std::wstring& folder, double* megabytes);

// True when the volume of `folder` has less than kMinimumFreeMegabytes left for this user. A
// volume that cannot be read is not called full: the file writer reports its own failures.
bool DiskSpaceLow(const std::wstring& folder);

}  // namespace vtl::engine
