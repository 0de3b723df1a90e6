// Stands in for the encoder in the launcher's tests: records its argument vector, one argument
// per NUL-terminated field, in $VTL_STUB_DIR/<pid>.args (written beside and renamed, so a
// reader never sees half of it).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* dir = std::getenv("VTL_STUB_DIR");
  if (dir == nullptr) return 2;
  const std::string base = std::string(dir) + "/" + std::to_string(getpid());
  FILE* f = std::fopen((base + ".tmp").c_str(), "wb");
  if (f == nullptr) return 3;
  for (int i = 0; i < argc; ++i) std::fwrite(argv[i], 1, std::string(argv[i]).size() + 1, f);
  std::fclose(f);
  return std::rename((base + ".tmp").c_str(), (base + ".args").c_str()) == 0 ? 0 : 4;
}
