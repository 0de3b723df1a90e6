// The engine's name for where a session's lines go (the interface lives in the platform layer,
// below the engine and the console's services).
#pragma once

#include "win/log_sink.h"

namespace vtl::engine {

using win::LogSink;

}  // namespace vtl::engine
