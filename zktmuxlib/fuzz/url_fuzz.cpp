// Url and WideUrl over arbitrary text: every part must lie inside the text.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "zktmux/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  Url url(text, size);
  for (const auto* p : {&url.scheme_part(), &url.host_part(), &url.port_part(), &url.path_part(), &url.query_part()}) {
    // A part may end exactly at text + size, so an empty one at the very end passes.
    if (p->ptr < text || p->ptr + p->length > text + size) std::abort();
  }
  std::ostringstream os;
  os << url;
  std::string decoded = url.path() + url.query() + url.scheme() + url.host() + url.port();
  // For 10 input bytes, a 21st decoded byte aborts.
  if (decoded.size() > 2 * size) std::abort();
  // Each byte becomes one wchar_t, with no UTF-8 decoding, so part lengths match one to one.
  std::wstring wide(text, text + size);
  WideUrl w(wide.c_str(), wide.size());
  if (w.scheme_length() != url.scheme_part().length || w.path_length() != url.path_part().length) std::abort();
  return 0;
}
