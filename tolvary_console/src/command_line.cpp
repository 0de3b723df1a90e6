/*
 * Turns the words of a command line into option fields, and prepares identifiers and argument
 * vectors for later use. Two parsers share the value-taking helper: the console one refuses a word
 * it doesn't know, the windowed one passes over it. Both walk the words by index, and an option
 * with a value moves that index past it, so a value is not read as an option. The console calls
 * the parser first, then normalises the identifier of a stop or unregister request before looking
 * it up.
 */
#include "console/command_line.h"

#include <cwctype>

#include "profile/system.h"
#include "win/paths.h"

namespace vtl::console {
namespace {

// Folds ASCII letters only, so option matching doesn't depend on the locale.
std::wstring Lower(const std::wstring& s) {
  std::wstring out = s;
  for (wchar_t& c : out)
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  return out;
}

bool EndsWith(const std::wstring& s, const wchar_t* tail) {
  const std::wstring t(tail);
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

// The value of an option that takes one: the next argument, whatever it looks like; refused
// when there is none or the option was given already.
bool TakeValue(const std::vector<std::wstring>& args, size_t& i, std::wstring& field) {
  // An empty field counts as not given, so an empty value does not block a later repeat.
  if (i + 1 >= args.size() || !field.empty()) return false;
  field = args[++i];
  return true;
}

}  // namespace

// The word after /s or /u is tested here: an option absent from this list would be taken as their
// identifier.
bool IsConsoleOption(const std::wstring& arg) {
  static const wchar_t* const kOptions[] = {L"/g", L"/p", L"/l", L"/ap", L"/ab", L"/s",
                                            L"/t", L"/r", L"/u", L"/h",  L"/?",  L"/error"};
  const std::wstring a = Lower(arg);
  for (const wchar_t* o : kOptions)
    if (a == o) return true;
  return false;
}

// "1:02:30" gives 1, 2 and 30. Groups have no upper range beyond two digits, so "99:99:99" passes.
// The outputs are written only on success.
bool ParseRestartInterval(const std::wstring& text, int& days, int& hours, int& minutes) {
  if (text.empty() || text.size() > 8) return false;
  int groups[3] = {0, 0, 0};
  int group = 0, digits = 0;
  for (wchar_t c : text) {
    if (c == L':') {
      // The limit on group also keeps the index inside groups.
      if (digits == 0 || ++group > 2) return false;
      digits = 0;
    } else if (c >= L'0' && c <= L'9') {
      if (++digits > 2) return false;
      groups[group] = groups[group] * 10 + (c - L'0');
    } else {
      return false;
    }
  }
  // Refuses "1:2", which ends in group 1, and "1:2:", whose last group has no digits.
  if (group != 2 || digits == 0) return false;
  days = groups[0];
  hours = groups[1];
  minutes = groups[2];
  return true;
}

// On failure, o keeps what was parsed before the bad word.
bool ParseConsoleOptions(const std::vector<std::wstring>& args, ConsoleOptions& o) {
  const size_t n = args.size();
  auto value_of = [&](size_t& i, std::wstring& field) { return TakeValue(args, i, field); };
  // The optional identifier of /s and /u: the next argument unless it is an option (so a file
  // session's absolute path can be named). Once one identifier is taken, the option may not
  // come again.
  auto optional_id = [&](size_t& i, std::wstring& field, bool& given) {
    if (given) return false;
    if (i + 1 >= n || IsConsoleOption(args[i + 1])) return true;
    field = args[++i];
    given = true;
    return true;
  };
  for (size_t i = 0; i < n; ++i) {
    const std::wstring a = Lower(args[i]);
    bool ok = true;
    if (a == L"/g") {
      o.console_mode = false;
    } else if (a == L"/p") {
      ok = value_of(i, o.profile_path);
    } else if (a == L"/l") {
      ok = value_of(i, o.log_path);
    } else if (a == L"/ap") {
      ok = value_of(i, o.primary_auth);
    } else if (a == L"/ab") {
      ok = value_of(i, o.backup_auth);
    } else if (a == L"/s") {
      o.stop_mode = true;
      ok = optional_id(i, o.stop_id, o.stop_id_given);
    } else if (a == L"/u") {
      o.unregister_mode = true;
      ok = optional_id(i, o.unregister_id, o.unregister_id_given);
    } else if (a == L"/t") {
      int d = 0, h = 0, m = 0;
      // Zero seconds stands for not given, so a /t of 0:0:0 may be followed by another.
      ok = i + 1 < n && o.restart_seconds == 0 && ParseRestartInterval(args[i + 1], d, h, m);
      if (ok) {
        ++i;
        o.days = d;
        o.hours = h;
        o.minutes = m;
        // For 1:02:30 this is 86400 + 7200 + 1800 = 95400.
        o.restart_seconds = static_cast<int64_t>(d) * 86400 + static_cast<int64_t>(h) * 3600 + m * 60;
        o.interval_given = true;
      }
    } else if (a == L"/r") {
      o.register_mode = true;
    } else if (a == L"/h" || a == L"/?") {
      o.help = true;
    } else if (a == L"/error") {
      o.error_given = true;
      if (i + 1 < n) o.error_key = args[++i];
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

bool ParseWindowedOptions(const std::vector<std::wstring>& args, ConsoleOptions& o) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring a = Lower(args[i]);
    bool ok = true;
    if (a == L"/p") {
      ok = TakeValue(args, i, o.profile_path);
    } else if (a == L"/l") {
      ok = TakeValue(args, i, o.log_path);
    } else if (a == L"/ap") {
      ok = TakeValue(args, i, o.primary_auth);
    } else if (a == L"/ab") {
      ok = TakeValue(args, i, o.backup_auth);
    } else if (a == L"/r") {
      o.register_mode = true;
    } else if (a == L"/error") {
      // Skips the key, which could otherwise read as an option.
      if (i + 1 < args.size()) ++i;
    }
    if (!ok) return false;
  }
  return true;
}

std::wstring NormaliseIdentifier(const std::wstring& id, const std::wstring& my_videos) {
  if (EndsWith(id, L".zkt") || EndsWith(id, L".zkm")) return vtl::win::FullPath(id, my_videos);
  // The last plus separates the two parts, so "a+b+c" splits into "a+b" and "c". Without one the
  // result is empty, which callers treat as not found.
  const size_t plus = id.rfind(L'+');
  if (plus == std::wstring::npos) return {};
  std::wstring url = id.substr(0, plus);
  vtl::lower_scheme_and_host(url);
  return url + L"+" + id.substr(plus + 1);
}

// Drops the register option so that a restarted copy does not register again: "VTLcmd /p /r /r"
// becomes "VTLcmd /p /r".
std::vector<std::wstring> StoredArguments(const std::vector<std::wstring>& argv) {
  std::vector<std::wstring> out;
  out.reserve(argv.size());
  // Only a word in option position is the register option: the value of /p, /l, /ap, /ab, /t
  // or /error that happens to read "/r" is kept.
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::wstring a = Lower(argv[i]);
    if (i > 0 && a == L"/r") continue;
    out.push_back(argv[i]);
    if (i > 0 && (a == L"/p" || a == L"/l" || a == L"/ap" || a == L"/ab" || a == L"/t" || a == L"/error") &&
        i + 1 < argv.size())
      out.push_back(argv[++i]);
  }
  return out;
}

}  // namespace vtl::console
