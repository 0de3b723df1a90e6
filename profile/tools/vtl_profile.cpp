// vtl-profile check FILE: reads a profile as the console program does and prints either the
// failure text, or the profile with its corrected values followed by the numbered warnings.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <fstream>
#include <sstream>
#include <string>

#include "devices/builtin.h"
#include "profile/encoding_profile.h"
#include "profile/profile_file.h"
#include "profile/xml.h"
#include "win/com.h"
#include "win/text.h"

using namespace vtl;

namespace {

// Writes the text whole: a NUL in a value must not cut the output short, and control
// characters are shown as \xNN rather than reaching the terminal, where an escape sequence in
// a profile could rewrite the screen.
void print(FILE* f, std::wstring_view text) {
  const std::string bytes = utf8_from_wide(vtl::win::EscapeControls(text));
  std::fwrite(bytes.data(), 1, bytes.size(), f);
}

// Prints what is written to it a piece at a time, as print() does, with line ends as the
// terminal expects them (CR LF as LF): a profile with many entries is never held whole as
// wide text.
class PrintBuf : public std::wstreambuf {
 public:
  explicit PrintBuf(FILE* f) : f_(f) {}
  ~PrintBuf() override { sync(); }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) pending_ += traits_type::to_char_type(c);
    if (pending_.size() >= 65536) flush_pending(false);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const wchar_t* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    if (pending_.size() >= 65536) flush_pending(false);
    return n;
  }
  int sync() override {
    flush_pending(true);
    return 0;
  }

 private:
  // A CR at the end is kept until the character after it is known, unless the text has ended.
  void flush_pending(bool at_end) {
    std::wstring text;
    text.reserve(pending_.size());
    size_t n = pending_.size();
    if (!at_end && n > 0 && pending_[n - 1] == L'\r') --n;
    for (size_t i = 0; i < n; ++i)
      if (!(pending_[i] == L'\r' && i + 1 < pending_.size() && pending_[i + 1] == L'\n')) text += pending_[i];
    pending_.erase(0, n);
    print(f_, text);
  }

  FILE* f_;
  std::wstring pending_;
};

// A profile is XML: after an optional byte-order mark and blanks (in one- or two-byte text)
// its first character is '<'.
bool looks_like_xml(const std::string& head) {
  size_t i = 0;
  static const char* const kMarks[] = {"\xEF\xBB\xBF", "\xFF\xFE", "\xFE\xFF"};
  for (const char* m : kMarks)
    if (head.compare(0, std::strlen(m), m) == 0) {
      i = std::strlen(m);
      break;
    }
  int zeros = 0;
  for (; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') return true;
    if (c == '\0' && ++zeros <= 64) continue;  // the other half of a two-byte character
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return false;
}

int usage() {
  std::fputs("usage: vtl-profile check FILE\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]) != "check") return usage();
  // Read as every program reads a profile: a regular file only, never waiting on a FIFO, and
  // never more than kMaxProfileBytes whatever the file claims.
  std::string bytes;
  int system_error = 0;
  const std::wstring path = vtl::win::FromUtf8(argv[2]);
  if (const ProfileFileStatus status = ReadProfileFile(path, bytes, &system_error); status != ProfileFileStatus::kOk) {
    print(stderr, L"vtl-profile: " + ProfileFileErrorText(status, path, system_error) + L"\n");
    return 1;
  }
  if (!looks_like_xml(bytes))
    bytes.resize(std::min<size_t>(bytes.size(), 64));  // enough for the reader to say what it is not
  bytes.shrink_to_fit();
  CoInitialize(nullptr);
  // The profile is checked against the devices an encoding session would see.
  vtl::devices::EnsureBuiltInDevicesRegistered();
  int rc = 0;
  {
    ByteSource file(bytes);
    XmlIStream in(&file);
    EncodingProfile profile;
    std::wstring error;
    if (FAILED(profile.Read(in, error))) {
      print(stderr, error.empty() || error.back() == L'\n' ? error : error + L"\n");
      // Say where the XML breaks, naming the element.
      ByteSource from_start(bytes);
      XmlIStream again(&from_start);
      XmlDocument doc;
      read_xml_document(again, doc);
      if (doc.has_error() && !doc.error_detail().empty()) {
        std::wstring detail = doc.error_detail();
        detail[0] = static_cast<wchar_t>(std::towupper(detail[0]));
        print(stderr, L"    " + detail + L".\n");
      }
      rc = 1;
    } else {
      {
        PrintBuf buf(stdout);
        std::wostream out(&buf);
        profile.Write(out);
        out.flush();
      }
      if (!error.empty()) print(stdout, L"\n" + error);
      if (!profile.m_strWarnings.empty()) print(stdout, L"\nWarnings:\n" + profile.m_strWarnings);
    }
  }
  CoUninitialize();
  return rc;
}
