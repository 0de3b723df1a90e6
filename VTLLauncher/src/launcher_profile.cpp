// The launcher's reading of a profile (LauncherProfile) and the key a profile is registered under.
#include <istream>

#include "launcher/launcher.h"
#include "profile/system.h"
#include "profile/xml.h"
#include "win/paths.h"

namespace vtl::launcher {

// Only the document's shape, the restart interval's rule and the outputs matter here; the
// other sections are not checked against devices or codecs and give no warnings.
HRESULT LauncherProfile::Read(std::wistream& in, std::wstring& error) {
  XmlDocument doc;
  read_xml_document(in, doc);
  const XmlElement& root = doc.root();
  if (root.name() != L"vantrel_profile") {
    error += L"The file specified is not a valid Vantrel profile.\n";
    return E_FAIL;
  }
  if (doc.has_error()) {
    error += L"The profile selected is not a vaild XML file.\n";
    return E_FAIL;
  }
  if (const XmlElement* restart = root.find_child(L"restartinterval")) {
    const XmlElement* days = restart->find_child(L"days");
    const XmlElement* hours = restart->find_child(L"hours");
    const XmlElement* minutes = restart->find_child(L"minutes");
    if (days == nullptr || hours == nullptr || minutes == nullptr) {
      m_restartSeconds = 0;
      error += L"Incorrect Format of Automatic Restart Interval in profile.\n";
      return E_FAIL;
    }
    m_iRestartDays = vtl::text_to_int(days->text()).value;
    m_iRestartHours = vtl::text_to_int(hours->text()).value;
    m_iRestartMinutes = vtl::text_to_int(minutes->text()).value;
    m_restartSeconds = int64_t{m_iRestartDays} * 86400 + int64_t{m_iRestartHours} * 3600 +
                       int64_t{m_iRestartMinutes} * 60;
  }
  if (const XmlElement* output = root.find_child(L"output")) {
    if (const XmlElement* rtmp = output->find_child(L"rtmp")) {
      m_bStreamToServer = true;
      // The encoder's reader keeps the path of a URL as written: the keys must agree.
      m_strServerUrl = rtmp->child_text(L"url");
      m_strBackupUrl = rtmp->child_text(L"backup_url");
      m_strStreamName = rtmp->child_text(L"stream");
      vtl::lower_scheme_and_host(m_strServerUrl);
      vtl::lower_scheme_and_host(m_strBackupUrl);
    }
    if (const XmlElement* file = output->find_child(L"file")) {
      m_bSaveToFile = true;
      m_strFilePath = file->child_text(L"path");
    }
  }
  if (const XmlElement* log = root.find_child(L"log")) m_strLogDirectory = log->child_text(L"directory");
  return S_OK;
}

bool LauncherRegistrationKey(const LauncherProfile& p, std::wstring& key) {
  if (p.m_bStreamToServer) {
    if (p.m_strServerUrl.empty() || p.m_strStreamName.empty()) return false;
    key = p.m_strServerUrl + L"+" + p.m_strStreamName;
    return true;
  }
  if (p.m_bSaveToFile && !p.m_strFilePath.empty()) {
    key = LauncherResolvePath(LauncherMyVideosFolder(), p.m_strFilePath);
    return true;
  }
  return false;
}

}  // namespace vtl::launcher
