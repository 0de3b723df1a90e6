// The windowed program's log page as the controller reads it: the save switch is the log level
// (1 on, 0 off), and a new log file is named in the folder.
#pragma once

#include <string>

namespace vtl::engine {

struct LogPageChoices {
  int m_bSaveLog = 1;
  std::wstring m_strLogFolder;
};

}  // namespace vtl::engine
