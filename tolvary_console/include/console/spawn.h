// Starting another program from an argument vector, as the console (restart, windowed start)
// and the launcher do. The new process is not waited for.
#pragma once

#include <string>
#include <vector>

namespace vtl::console {

struct SpawnOptions {
  bool new_session = false;      // its own session, without our controlling terminal
  std::string output_file;       // standard output and error appended there (empty: ours)
  bool input_from_null = false;  // standard input from /dev/null
};

// 0 when started, else the errno of the failure (ENOENT: no such program). The child starts
// with no signals blocked, whatever this process blocks.
int SpawnProgram(const std::vector<std::wstring>& args, const SpawnOptions& options);

}  // namespace vtl::console
