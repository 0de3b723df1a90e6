// A locale the machine need not have installed (de_DE.UTF-8: ',' as its decimal separator),
// generated with localedef into a folder of the test's own and reached through LOCPATH, which
// this process's setlocale and every program the test starts then look in.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace vtl::locale_testing {

inline constexpr char kGermanLocale[] = "de_DE.UTF-8";

// Generates kGermanLocale below `folder` and sets LOCPATH to it; false (with the reason added to
// the test) when the locale cannot be made or taken.
inline bool GenerateGermanLocale(const std::string& folder) {
  std::filesystem::create_directories(folder);
  const std::string command = "localedef -i de_DE -f UTF-8 '" + folder + "/" + kGermanLocale + "' 2>&1";
  std::string output;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr) output += buf;
    pclose(p);  // localedef answers 1 after mere warnings: whether the locale loads decides
  }
  setenv("LOCPATH", folder.c_str(), 1);
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  const bool loads = std::setlocale(LC_ALL, kGermanLocale) != nullptr;
  std::setlocale(LC_ALL, previous.c_str());
  if (!loads) ADD_FAILURE() << "localedef did not make " << kGermanLocale << ": " << output;
  return loads;
}

// The process's locale for the scope (all categories), the C locale again after it.
class ScopedProcessLocale {
 public:
  explicit ScopedProcessLocale(const char* name) : taken_(std::setlocale(LC_ALL, name) != nullptr) {}
  ~ScopedProcessLocale() { std::setlocale(LC_ALL, "C"); }
  ScopedProcessLocale(const ScopedProcessLocale&) = delete;
  ScopedProcessLocale& operator=(const ScopedProcessLocale&) = delete;
  bool taken() const { return taken_; }

 private:
  bool taken_;
};

}  // namespace vtl::locale_testing
