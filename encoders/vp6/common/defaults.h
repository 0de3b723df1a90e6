// The starting values every layer of the VP6 encoder shares: the codec core's settings, the
// codec configuration and the filter's settings record all start from these.
#pragma once

namespace vtl::vp6 {

// The target bit rate (kbit/s) a new settings record, codec configuration or core starts with.
inline constexpr int kDefaultTargetBitRate = 300;

}  // namespace vtl::vp6
