// URL values: split a server URL into scheme, host, port, path and query without copying it.
// Each part is a pointer into the caller's text and a length; a part the text lacks is empty.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

template <class Char>
class BasicUrl {
 public:
  struct Part {
    const Char* ptr;
    uint32_t length;
  };

  explicit BasicUrl(const Char* text);
  BasicUrl(const Char* text, size_t length);

  const Part& scheme_part() const { return scheme_; }
  const Part& host_part() const { return host_; }
  const Part& port_part() const { return port_; }
  const Part& path_part() const { return path_; }
  const Part& query_part() const { return query_; }

 protected:
  void Parse();
  static std::basic_string<Char> Str(const Part& p) { return std::basic_string<Char>(p.ptr, p.length); }

  const Char* begin_;
  const Char* end_;
  Part scheme_, host_, port_, path_, query_;
};

// Narrow URL: the multiplexer's view of a server address.
class Url : public BasicUrl<char> {
 public:
  using BasicUrl<char>::BasicUrl;
  std::string scheme() const { return Str(scheme_); }
  std::string host() const { return Str(host_); }
  std::string port() const { return Str(port_); }
  // Percent-decoded path and query.
  std::string path() const { return Decode(path_); }
  std::string query() const { return Decode(query_); }
  uint32_t port_length() const { return port_.length; }

  static std::string Decode(const Part& p);
};

// Prints scheme="..." host="..." port="..." path="..." query="..." with the parts as written.
std::ostream& operator<<(std::ostream& os, const Url& url);

// Wide URL: the engine's check of the scheme and path of an operator-entered address.
class WideUrl : public BasicUrl<wchar_t> {
 public:
  using BasicUrl<wchar_t>::BasicUrl;
  uint32_t scheme_length() const { return scheme_.length; }
  std::wstring scheme() const { return Str(scheme_); }
  uint32_t path_length() const { return path_.length; }
};
