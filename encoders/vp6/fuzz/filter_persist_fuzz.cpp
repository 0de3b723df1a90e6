// Feeds arbitrary bytes to the encoder filter as a persisted settings stream (IPersistStream
// Load, then Save and Load of what it saved) and as a "custom.ini" file. Whatever the bytes,
// loading must end with a record the codec applies or ignores, and the INI reader must
// never read outside the file's text.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filter/vp6_filter.h"
#include "filterkit_testing/test_pins.h"

namespace {

const std::string& IniFolder() {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/vp6iniXXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LONG modules = 0;
  auto* f = new vtl::vp6filter::FilterZktEncVP6(&modules, nullptr);
  fktest::MemStream in;
  in.data.assign(data, data + size);
  (void)f->Load(&in);
  fktest::MemStream saved;
  if (f->Save(&saved, TRUE) == S_OK) {
    if (saved.data.size() != vtl::vp6filter::kPersistSize) __builtin_trap();
    (void)f->Load(&saved);
  }
  f->nondelegating()->Release();

  const std::string path = IniFolder() + "/custom.ini";
  if (FILE* fp = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    double log_duration = 60, session = 600;
    const std::string& folder = IniFolder();
    vtl::vp6filter::read_custom_ini(std::wstring(folder.begin(), folder.end()), &log_duration, &session);
  }
  return 0;
}
