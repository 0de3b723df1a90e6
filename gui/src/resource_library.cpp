/*
 * Picks the language library that supplies the program's dialogs, strings and bitmaps. The locale
 * variables become three-letter codes, the codes become paths built on the program's own path, and
 * Load tries those paths in order until one opens and hands over a resource module. The handle is
 * kept with the module, because the module comes from the library and ends with it.
 */
#include "gui/resource_library.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "win/paths.h"
#include "win/text.h"

namespace vtl::gui {
namespace {

// Language (and country) to the three-letter code the library's name carries. The first entry
// of a language is its primary form.
struct Code {
  const char* locale;
  const wchar_t* code;
};
constexpr Code kCodes[] = {
    {"en_US", L"ENU"}, {"en_GB", L"ENG"}, {"en_AU", L"ENA"}, {"en_CA", L"ENC"}, {"de_DE", L"DEU"}, {"de_CH", L"DES"},
    {"de_AT", L"DEA"}, {"fr_FR", L"FRA"}, {"fr_CA", L"FRC"}, {"fr_BE", L"FRB"}, {"es_ES", L"ESN"}, {"es_MX", L"ESM"},
    {"it_IT", L"ITA"}, {"nl_NL", L"NLD"}, {"pt_PT", L"PTG"}, {"pt_BR", L"PTB"}, {"sv_SE", L"SVE"}, {"da_DK", L"DAN"},
    {"nb_NO", L"NOR"}, {"fi_FI", L"FIN"}, {"pl_PL", L"PLK"}, {"cs_CZ", L"CSY"}, {"hu_HU", L"HUN"}, {"ru_RU", L"RUS"},
    {"tr_TR", L"TRK"}, {"el_GR", L"ELL"}, {"ja_JP", L"JPN"}, {"ko_KR", L"KOR"}, {"zh_CN", L"CHS"}, {"zh_TW", L"CHT"},
};

class ProgramResources final : public vtl::afx::ResourceModule {
 public:
  const DialogTemplate* FindDialog(UINT) const override { return nullptr; }
  bool FindString(UINT, std::wstring*) const override { return false; }
  const vtl::afx::Surface* FindBitmap(UINT) const override { return nullptr; }
};

}  // namespace

// Encoding and modifier are cut off first, so "de_DE.UTF-8" is looked up as "de_DE". With
// primary_only the country is ignored: "de_LU" gives DEU, while the exact lookup finds nothing and
// returns an empty string. "C" and "POSIX" fail the length test.
std::wstring LanguageCode(const std::string& locale, bool primary_only) {
  std::string name = locale.substr(0, locale.find_first_of(".@"));
  const size_t bar = name.find('_');
  const std::string language = name.substr(0, bar);
  if (language.size() < 2 || language.size() > 3) return {};
  for (const Code& c : kCodes) {
    const std::string l(c.locale);
    if (l.compare(0, l.find('_'), language) != 0 || l.find('_') != language.size()) continue;
    if (primary_only) return c.code;  // the language's first entry
    if (l == name) return c.code;
  }
  return {};
}

std::vector<std::wstring> ResourceLibraryCandidates(const std::wstring& program,
                                                    const std::function<const char*(const char*)>& env) {
  std::wstring base = program;
  const size_t slash = base.rfind(L'/');
  const size_t dot = base.rfind(L'.');
  // A dot counts as an extension only after the last slash, so "/opt/app.d/Vantrel" stays whole.
  if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) base.resize(dot);

  auto value = [&](const char* name) -> std::string {
    const char* v = env(name);
    return v ? std::string(v) : std::string();
  };
  std::string user;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (user.empty()) user = value(name);
  const std::string system = value("LANG");

  // Most specific first: LC_ALL=fr_CA with LANG=en_US gives FRC, FRA, ENU, LOC. The second ENU is
  // dropped below as a repeat.
  std::vector<std::wstring> codes = {LanguageCode(user, false), LanguageCode(user, true), LanguageCode(system, false),
                                     LanguageCode(system, true), L"LOC"};
  std::vector<std::wstring> out;
  for (const std::wstring& code : codes) {
    if (code.empty()) continue;
    const std::wstring path = base + code + L".so";
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(path);
  }
  return out;
}

const vtl::afx::ResourceModule& ResourceLibrary::ProgramModule() {
  static const ProgramResources module;
  return module;
}

ResourceLibrary::~ResourceLibrary() {
  if (handle_) dlclose(handle_);
}

// A candidate that fails only adds a line to note, if there is one, and the search goes on. When
// none fits, the members keep their earlier values.
void ResourceLibrary::Load(const std::vector<std::wstring>& candidates, std::wstring* note) {
  for (const std::wstring& path : candidates) {
    if (!vtl::win::FileExists(path)) continue;
    // RTLD_NOW makes an unresolved symbol fail here, where the next candidate can still be tried,
    // and not at a later call.
    void* handle = dlopen(vtl::win::ToUtf8(path).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      if (note) *note += vtl::win::FromUtf8(dlerror()) + L"\n";
      continue;
    }
    auto entry = reinterpret_cast<ResourceEntry>(dlsym(handle, kResourceEntryName));
    const vtl::afx::ResourceModule* module = entry ? entry() : nullptr;
    if (!module) {
      if (note) *note += path + L": not a resource library\n";
      dlclose(handle);
      continue;
    }
    // The old library is closed only once its replacement has proved usable. References to the
    // earlier module must not be used after this.
    if (handle_) dlclose(handle_);
    handle_ = handle;
    module_ = module;
    path_ = path;
    return;
  }
}

}  // namespace vtl::gui
