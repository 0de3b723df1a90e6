/*
 * Moves profiles between disk and the settings page: opening reads the whole file before the page
 * parses it, and saving writes a neighbouring temporary file that is then renamed over the target.
 */
#include "gui/settings/profile_files.h"

#include <filesystem>
#include <fstream>

#include "profile/values.h"
#include "profile/profile_file.h"
#include "profile/xml.h"

namespace vtl::gui::settings {

// A file that cannot be read is reported through the page and ends in E_FAIL before any setting is
// touched; parse failures are handled by OpenProfile itself.
HRESULT OpenProfileFile(SettingsModel& page, const std::wstring& path, std::wstring& warnings,
                        const std::wstring& default_log_folder) {
  std::string bytes;
  int system_error = 0;
  const vtl::ProfileFileStatus status = vtl::ReadProfileFile(path, bytes, &system_error);
  if (status != vtl::ProfileFileStatus::kOk) {
    page.ReportInvalidProfile(vtl::ProfileFileErrorText(status, path, system_error));
    return E_FAIL;
  }
  vtl::ByteSource source(bytes);
  vtl::XmlIStream in(&source);
  return page.OpenProfile(in, warnings, default_log_folder);
}

// "show" becomes "show.xml", while "show.XML" stays as it is. The length test comes first because
// substr would throw on a shorter name.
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
    // The inner scope closes the stream before the rename. Until then the target still holds its
    // previous contents, so a failed write does not cost the user the old profile.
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
