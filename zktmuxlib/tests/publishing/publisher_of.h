// The publisher inside a test multiplexer, for the multiplexer's own tests of its server
// records and time-outs (tests of other modules use zktmux/zktmux_testing.h).
#pragma once

#include "zktmux_testing/publish_harness.h"
#include "publisher.h"
#include "zktmuxpin.h"

namespace pubtest {

inline vtl::zktmux::Publisher& PublisherOf(PublishMux& mux) {
  return static_cast<vtl::zktmux::ZktMuxFilter*>(mux.filter.get())->stream().publisher();
}

}  // namespace pubtest
