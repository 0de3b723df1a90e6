/*
 * Builds the paths of the program's settings and data files and reads the filler interval from the
 * configuration file. Settings paths start from a Windows application data folder, the XML paths
 * from the folder of the running executable. A path that cannot be built comes back empty, and the
 * interval reader treats an empty path as a failure.
 */
#include "profile/config.h"

#include <fstream>

#include "profile/system.h"
#include "profile/xml.h"
#include "win/paths.h"

using namespace vtl;

namespace {

// CSIDL_FLAG_CREATE applies whatever `create` says: that flag governs only the two folders below
// the system one.
void settings_path(int csidl, const wchar_t* file, std::wstring& out, bool create) {
  wchar_t path[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, path))) {
    out.clear();
    return;
  }
  // A path that no longer fits is no path: a cut one would name the wrong file.
  if (!PathAppendW(path, L"Morvane")) return out.clear();
  // CreateDirectoryW makes just the last folder of a path, so the levels have to be created one by
  // one, outermost first. The result is not checked, since the call also fails when the folder
  // already exists.
  if (create) CreateDirectoryW(path, nullptr);
  if (!PathAppendW(path, L"Vantrel 2.5")) return out.clear();
  if (create) CreateDirectoryW(path, nullptr);
  if (!PathAppendW(path, file)) return out.clear();
  out = path;
}

void program_folder_path(const wchar_t* const* parts, std::wstring& out) {
  wchar_t path[MAX_PATH] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // GetModuleFileNameW returns the buffer size when it had to cut the path, so n == MAX_PATH
  // counts as a failure too.
  if (n == 0 || n >= MAX_PATH) {
    out.clear();
    return;
  }
  std::wstring folder(path, n);
  size_t slash = folder.find_last_of(L'/');
  folder.resize(slash == std::wstring::npos ? 0 : slash + 1);
  std::wstring result = folder;
  for (; *parts; ++parts) {
    if (!result.empty() && result.back() != L'/') result += L'/';
    result += *parts;
  }
  out = result;
}

}  // namespace

void startup_profile_path(std::wstring& out, bool create_folders) {
  // This folder belongs to the current user, while the session table and launch file live in the
  // one shared by all users.
  settings_path(CSIDL_APPDATA, L"startup.xml", out, create_folders);
}

void session_table_path(std::wstring& out, bool create_folders) {
  settings_path(CSIDL_COMMON_APPDATA, L"vtlsessions.dat", out, create_folders);
}

void os_launch_path(std::wstring& out, bool create_folders) {
  settings_path(CSIDL_COMMON_APPDATA, L"OsLaunch.dat", out, create_folders);
}

void config_xml_path(std::wstring& out) {
  static const wchar_t* const kParts[] = {L"conf", L"config.xml", nullptr};
  program_folder_path(kParts, out);
}

void presets_xml_path(std::wstring& out) {
  static const wchar_t* const kParts[] = {L"presets.xml", nullptr};
  program_folder_path(kParts, out);
}

bool read_filler_interval(double& seconds) {
  std::wstring path;
  config_xml_path(path);
  return read_filler_interval_from(path, seconds);
}

// `seconds` is written only on success, so a caller can set its default beforehand.
bool read_filler_interval_from(const std::wstring& path, double& seconds) {
  if (path.empty()) return false;
  std::ifstream file(path_from_wide(path), std::ios::binary);
  if (!file) return false;
  XmlIStream in(file.rdbuf(), true);  // read as a text-mode file
  XmlDocument doc;
  read_xml_document(in, doc);
  if (doc.root().name() != L"vantrel_config" || doc.has_error()) return false;
  const XmlElement* filler = doc.root().find_child(L"filler");
  if (!filler) return false;
  double ms = text_to_double(filler->text());
  // Written as a negated comparison so that NaN is refused along with zero and negative values. A
  // text of 2500 milliseconds becomes 2.5 seconds.
  if (!(ms > 0)) return false;
  seconds = ms / 1000.0;
  return true;
}
