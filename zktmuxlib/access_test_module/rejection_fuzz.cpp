// The rejection parser over arbitrary server text: whatever it reads must come from that text,
// and a method it accepts as a module name can never reach outside the module folder.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zktmux/vtl_access.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The description reaches the parser as a zero-terminated text.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* description = text.c_str();
  const std::string seen(description);
  std::string code, method;
  const bool named = ParseRejection(description, &code, &method);
  if (named != ParseRejection(description, nullptr, nullptr)) std::abort();
  if (named && seen.find("authmod=") == std::string::npos) std::abort();
  if (!named && !method.empty()) std::abort();
  if (!code.empty() && seen.find("code=" + code) == std::string::npos) std::abort();
  if (!method.empty() && seen.find("authmod=" + method) == std::string::npos) std::abort();
  if (IsPlainMethodName(method) && method.find_first_of("/.\\") != std::string::npos) std::abort();
  return 0;
}
