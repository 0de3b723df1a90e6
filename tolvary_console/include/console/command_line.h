// The console program's options: parsing of the argument vector, the /t interval grammar,
// the identifiers of /s and /u, and the argument vector stored for restarts and OS launch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtl::console {

struct ConsoleOptions {
  bool stop_mode = false;        // /s
  bool unregister_mode = false;  // /u
  bool console_mode = true;      // /g clears it
  bool register_mode = false;    // /r
  bool interval_given = false;   // a valid /t
  bool help = false;             // /h or /?
  bool error_given = false;      // /error
  std::wstring profile_path;     // /p
  std::wstring log_path;         // /l
  std::wstring primary_auth;     // /ap
  std::wstring backup_auth;      // /ab
  std::wstring stop_id;          // value of /s
  std::wstring unregister_id;    // value of /u
  std::wstring error_key;        // value of /error
  bool stop_id_given = false;
  bool unregister_id_given = false;
  int64_t restart_seconds = 0;
  int days = 0, hours = 0, minutes = 0;
};

// Parses the arguments after the program name. Options compare as whole words ignoring case;
// anything else makes the command line invalid (false). /h and /? set `help` and parsing goes
// on, so an invalid option after them still makes the line invalid.
bool ParseConsoleOptions(const std::vector<std::wstring>& args, ConsoleOptions& out);

// The windowed program's reading of the same options: /p, /l, /ap and /ab take the next
// argument (false, and the parse stops, when it is missing or the option came already), /r
// sets register_mode, /error skips the next argument, and everything else (/g included) is
// ignored. Only the fields of those options change.
bool ParseWindowedOptions(const std::vector<std::wstring>& args, ConsoleOptions& out);

// The /t value "dd:hh:mm": at most 8 characters, digits and exactly two ":", every group one or
// two digits. Hours and minutes are not limited to 23 and 59.
bool ParseRestartInterval(const std::wstring& text, int& days, int& hours, int& minutes);

// True when the argument is one of the console program's options (ignoring case).
bool IsConsoleOption(const std::wstring& arg);

// The key a /s or /u identifier names: a ".zkt"/".zkm" file path taken relative to
// `my_videos`; "url+stream" with the URL's scheme and host in lower case and the stream name as
// written; otherwise empty (matches nothing).
std::wstring NormaliseIdentifier(const std::wstring& id, const std::wstring& my_videos);

// The argument vector a restarted or launched process gets: this one without the register
// option itself (paths that merely contain "/r" stay whole).
std::vector<std::wstring> StoredArguments(const std::vector<std::wstring>& argv);

}  // namespace vtl::console
