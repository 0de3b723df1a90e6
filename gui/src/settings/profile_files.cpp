#include "gui/settings/profile_files.h"


#include <filesystem>
#include <fstream>

#include "profile/values.h"
#include "profile/xml.h"

namespace vtl::gui::settings {

HRESULT OpenProfileFile(SettingsModel& page, const std::wstring& path, std::wstring& warnings,
                        const std::wstring& default_log_folder) {
  std::ifstream file(vtl::path_from_wide(path), std::ios::binary);
  if (!file) {
    page.ReportInvalidProfile(kProfileNotFound);
    return E_FAIL;
  }
  vtl::XmlIStream in(file.rdbuf());
  return page.OpenProfile(in, warnings, default_log_folder);
}

std::wstring ProfileSavePath(const std::wstring& chosen) {
  const auto space = [](wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); };
  size_t b = 0, e = chosen.size();
  while (b < e && space(chosen[b])) ++b;
  while (e > b && space(chosen[e - 1])) --e;
  std::wstring path = chosen.substr(b, e - b);
  if (path.size() < 4 || !equals_ignore_ascii_case(path.substr(path.size() - 4), L".xml")) path += L".xml";
  return path;
}

bool SaveProfileFile(const SettingsModel& page, const std::wstring& path) {
  const std::filesystem::path target = vtl::path_from_wide(path);
  std::filesystem::path temporary = target;
  temporary += ".saving";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) return false;
    vtl::XmlOStream out(file.rdbuf());
    WriteProfileXml(out, page.ProfileToSave());
    out.flush();
    file.flush();
    if (!file || !out) {
      std::error_code ec;
      std::filesystem::remove(temporary, ec);
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(temporary, target, ec);
  if (ec) std::filesystem::remove(temporary, ec);
  return !ec;
}

}  // namespace vtl::gui::settings
