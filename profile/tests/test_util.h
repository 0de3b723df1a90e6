// Helpers shared by the profile tests.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "profile/xml.h"

namespace testutil {

using namespace vtl;

inline XmlDocument parse(const std::wstring& text) {
  std::wistringstream in(text);
  XmlDocument doc;
  read_xml_document(in, doc);
  return doc;
}

inline std::wstring write(const XmlDocument& doc) {
  std::wostringstream out;
  write_xml_document(out, doc);
  return out.str();
}

inline std::string hex(const std::wstring& s) {
  std::string out;
  char b[16];
  for (wchar_t c : s) {
    std::snprintf(b, sizeof b, "%x.", static_cast<unsigned>(c));
    out += b;
  }
  return out;
}

// Canonical form of a tree: names, texts, attributes and children, every string in hex.
inline std::string dump(const XmlElement& e) {
  std::string out = "(" + hex(e.name()) + " " + hex(e.text()) + " [";
  for (const auto& a : e.attributes()) out += hex(a.name) + "=" + hex(a.value) + ";";
  out += "]";
  for (const XmlElement* c = e.first_child(); c; c = c->next_sibling()) out += dump(*c);
  return out + ")";
}

// A fresh temporary folder, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("vtl_profile_" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f << bytes;
}

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs a shell command; returns its exit status and fills `out` with its standard output.
inline int run(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  int rc = pclose(p);
  if (out) *out = s;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace testutil
