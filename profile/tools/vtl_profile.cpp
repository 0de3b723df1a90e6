// vtl-profile check FILE: reads a profile as the console program does and prints either the
// failure text, or the profile with its corrected values followed by the numbered warnings.
#include <cstdio>
#include <cwctype>
#include <fstream>
#include <sstream>
#include <string>

#include "devices/builtin.h"
#include "profile/encoding_profile.h"
#include "profile/xml.h"
#include "win/com.h"

using namespace vtl;

namespace {

void print(FILE* f, const std::wstring& text) { std::fputs(utf8_from_wide(text).c_str(), f); }

int usage() {
  std::fputs("usage: vtl-profile check FILE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "check") return usage();
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "vtl-profile: cannot open %s\n", argv[2]);
    return 1;
  }
  CoInitialize(nullptr);
  // The profile is checked against the devices an encoding session would see.
  vtl::devices::EnsureBuiltInDevicesRegistered();
  int rc = 0;
  {
    Latin1IStream in(file.rdbuf());
    EncodingProfile profile;
    std::wstring error;
    if (FAILED(profile.Read(in, error))) {
      print(stderr, error.empty() || error.back() == L'\n' ? error : error + L"\n");
      // Say where the XML breaks, naming the element.
      file.clear();
      file.seekg(0);
      Latin1IStream again(file.rdbuf());
      XmlDocument doc;
      read_xml_document(again, doc);
      if (doc.has_error() && !doc.error_detail().empty()) {
        std::wstring detail = doc.error_detail();
        detail[0] = static_cast<wchar_t>(std::towupper(detail[0]));
        print(stderr, L"    " + detail + L".\n");
      }
      rc = 1;
    } else {
      std::wostringstream out;
      profile.Write(out);
      std::wstring text = out.str();
      for (size_t p; (p = text.find(L"\r\n")) != std::wstring::npos;) text.erase(p, 1);
      print(stdout, text);
      if (!error.empty()) print(stdout, L"\n" + error);
      if (!profile.m_strWarnings.empty()) print(stdout, L"\nWarnings:\n" + profile.m_strWarnings);
    }
  }
  CoUninitialize();
  return rc;
}
