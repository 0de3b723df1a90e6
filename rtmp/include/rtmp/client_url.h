// Splits the string given to Connect into host, port and path. Web, file and FTP forms
// and bare paths are split too, so any string yields the three parts.
#pragma once

#include <string>

namespace vtl::rtmp {

class ClientUrl {
 public:
  explicit ClientUrl(const char* url);
  const std::string& url() const { return url_; }
  const std::string& host() const { return host_; }
  const std::string& path() const { return path_; }
  int port() const { return port_; }  // -1 when an rtmp, rtmpt or rtmps URL names none

 private:
  void Parse();
  std::string url_, host_, path_;
  int port_ = 80;
};

}  // namespace vtl::rtmp
