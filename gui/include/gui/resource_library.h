// The windowed program's resources: dialog templates, pictures, the icon and strings by
// number, in a resource-only library beside the program ("Vantrel" + a language code + ".so").
// The library exports one function, kResourceEntryName, answering its ResourceModule.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "afx/backend.h"

namespace vtl::gui {

inline constexpr char kResourceEntryName[] = "VantrelResourceModule";
using ResourceEntry = const vtl::afx::ResourceModule* (*)();

// The three-letter code of a locale name ("de_DE.UTF-8", "en_GB@euro", "fr"): for the language
// and country when the pair is known, else empty. With `primary_only`, the code of the
// language's default country. "C", "POSIX" and names of no known language answer empty.
std::wstring LanguageCode(const std::string& locale, bool primary_only);

// The library files to try, in order: the user's interface language (LC_ALL, LC_MESSAGES or
// LANG, the first set) and its primary language, the system's (LANG) and its primary language,
// then "LOC"; each once. `program` is the program file's path (an extension is dropped).
std::vector<std::wstring> ResourceLibraryCandidates(const std::wstring& program,
                                                    const std::function<const char*(const char*)>& env);

// The resource module in use: a library that was found and loaded, or the program's own
// (which holds no templates, pictures or strings).
class ResourceLibrary {
 public:
  ResourceLibrary() = default;
  ~ResourceLibrary();
  ResourceLibrary(const ResourceLibrary&) = delete;
  ResourceLibrary& operator=(const ResourceLibrary&) = delete;

  // Loads the first candidate that exists and exports the entry; the program's own module when
  // none does. `note` receives why a candidate that exists could not be used.
  void Load(const std::vector<std::wstring>& candidates, std::wstring* note = nullptr);
  const vtl::afx::ResourceModule& module() const { return *module_; }
  // The library's path, empty for the program's own module.
  const std::wstring& path() const { return path_; }

 private:
  void* handle_ = nullptr;
  const vtl::afx::ResourceModule* module_ = &ProgramModule();
  std::wstring path_;
  static const vtl::afx::ResourceModule& ProgramModule();
};

}  // namespace vtl::gui
