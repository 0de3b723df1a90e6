// The engine's side of the timecode plug-in: the files it tries, the position code it passes,
// and the reader's callback into the controller's timecode queue.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/timecode_plugin.h"

namespace vtl::engine {

inline constexpr wchar_t kNoTimecodeReaderMessage[] =
    L"Either selected device is not capable of generating Timecode or DLL for selected device not found in "
    L"specified directory.";

// The plug-ins of `app_folder`/timecode: its regular files named *.so, sorted by name.
std::vector<std::wstring> TimecodePluginFiles(const std::wstring& app_folder);

// Row 0, 1, 2 gives 1, 2, 4; column 0, 1, 2 gives 8, 16, 32; anything else adds nothing.
int32_t TimecodePositionCode(int row, int column);

// The reader's callback (TimecodeReadCallback): the time and text to the controller's queue.
int32_t OnTimecodeRead(const int64_t* start, const char* text);

}  // namespace vtl::engine
