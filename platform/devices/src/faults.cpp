// The built-in devices' fault and variant descriptions (devices/builtin.h), read for each device
// from the file VTL_DEVICE_FAULTS names.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "devices/builtin.h"
#include "dshow/guids.h"
#include "win/text.h"

namespace vtl::devices {
namespace {

// Gives an empty string when there are only blanks. The carriage return is in the set so that
// files with CRLF line ends read the same.
std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Parses a non-negative integer; false on anything else (the key is then ignored).
bool ParseInt(const std::string& v, long* out) {
  // Twelve digits at most keep the sum below from overflowing a 64-bit long.
  if (v.empty() || v.size() > 12) return false;
  long n = 0;
  for (char c : v) {
    // Signs, blanks and decimal points are refused here too, so "-1" and "1.5" both fail.
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

// The items of a comma-separated value, empty ones left out.
std::vector<std::string> Items(const std::string& value) {
  std::vector<std::string> out;
  std::istringstream in(value);
  std::string item;
  // "a,,b" gives "a" and "b". Blanks are not trimmed.
  while (std::getline(in, item, ',')) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// The match is exact and case-sensitive: "YUY2" is found, "yuy2" gives null.
const GUID* SubtypeNamed(const std::string& name) {
  static const struct {
    const char* name;
    const GUID* subtype;
  } kNames[] = {{"YUY2", &MEDIASUBTYPE_YUY2}, {"UYVY", &MEDIASUBTYPE_UYVY},   {"I420", &MEDIASUBTYPE_I420},
                {"YV12", &MEDIASUBTYPE_YV12}, {"RGB24", &MEDIASUBTYPE_RGB24}, {"RGB32", &MEDIASUBTYPE_RGB32}};
  for (const auto& n : kNames)
    if (name == n.name) return n.subtype;
  return nullptr;
}

}  // namespace

// Goes through all the lines, so a device may have several: a later single value replaces an
// earlier one, while rates, subtypes and inputs add up. Unknown keys and values that fail their
// check leave the field as it was.
DeviceFaults ParseFaults(const std::string& text, const std::wstring& friendly_name) {
  DeviceFaults f;
  const std::string name = vtl::win::ToUtf8(friendly_name);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Splits at the last colon, so a device name may contain colons but a value may not.
    size_t colon = line.rfind(':');
    if (colon == std::string::npos || Trim(line.substr(0, colon)) != name) continue;
    std::istringstream kv(line.substr(colon + 1));
    std::string item;
    // Items are separated by white space, so "signal=625 rates=32000,48000" is two items, and no
    // value can contain a blank.
    while (kv >> item) {
      size_t eq = item.find('=');
      if (eq == std::string::npos) continue;
      std::string key = item.substr(0, eq), value = item.substr(eq + 1);
      long n = 0;
      if (key == "missing") {
        f.missing = value == "1" || value == "true";
      } else if (key == "lost_after_ms" && ParseInt(value, &n)) {
        f.lost_after_ms = static_cast<int>(n);
      } else if (key == "stall_after_ms" && ParseInt(value, &n)) {
        f.stall_after_ms = static_cast<int>(n);
      } else if (key == "stall_after_frames" && ParseInt(value, &n)) {
        f.stall_after_frames = n;
      } else if (key == "stall_ms" && ParseInt(value, &n)) {
        f.stall_ms = static_cast<int>(n);
      } else if (key == "eos_after_frames" && ParseInt(value, &n)) {
        f.eos_after = n;
      } else if (key == "fixed_size") {
        // "720x576" gives 720 and 576. "720x575" is refused for its odd height, and width and
        // height are set together or not at all.
        size_t x = value.find('x');
        long w = 0, h = 0;
        if (x != std::string::npos && ParseInt(value.substr(0, x), &w) && ParseInt(value.substr(x + 1), &h) &&
            w >= 64 && h >= 48 && w <= 4096 && h <= 4096 && w % 2 == 0 && h % 2 == 0) {
          f.fixed_width = static_cast<int>(w);
          f.fixed_height = static_cast<int>(h);
        }
      } else if (key == "signal" && ParseInt(value, &n) && (n == 525 || n == 625)) {
        f.signal_lines = static_cast<int>(n);
      } else if (key == "rates") {
        // Each rate is judged alone: "100,48000" keeps 48000.
        for (const std::string& r : Items(value))
          if (ParseInt(r, &n) && n >= 4000 && n <= 192000) f.rates.push_back(static_cast<unsigned>(n));
      } else if (key == "crossbar") {
        f.crossbar = value == "1" || value == "true";
      } else if (key == "mute") {
        // The sense is inverted: "mute=0" sets mute_refused, and any value but "0" or "false"
        // clears it.
        f.mute_refused = value == "0" || value == "false";
      } else if (key == "grain") {
        f.grain = value == "1" || value == "true";
      } else if (key == "source_dialog") {
        f.source_dialog = value == "1" || value == "true";
      } else if (key == "subtypes") {
        for (const std::string& name : Items(value))
          if (const GUID* st = SubtypeNamed(name)) f.subtypes.push_back(*st);
      } else if (key == "inputs") {
        // Holds at most 8 names, each up to 64 bytes of UTF-8; the rest are passed over.
        for (const std::string& name : Items(value))
          if (f.inputs.size() < 8 && name.size() <= 64) f.inputs.push_back(vtl::win::FromUtf8(name));
      }
    }
  }
  return f;
}

// Reads the environment and the file again on each call. An unset or empty variable, or a file
// that does not open, gives the default description.
DeviceFaults FaultsFor(const std::wstring& friendly_name) {
  const char* path = std::getenv("VTL_DEVICE_FAULTS");
  if (!path || !*path) return {};
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseFaults(ss.str(), friendly_name);
}

}  // namespace vtl::devices
