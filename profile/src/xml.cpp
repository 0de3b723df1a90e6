#include "profile/xml.h"

#include <utility>

// ---------------------------------------------------------------- element tree

XmlElement::XmlElement(std::wstring name, std::wstring text) : name_(std::move(name)), text_(std::move(text)) {}

XmlElement::XmlElement(const XmlElement& other) { copy_from(other); }

XmlElement& XmlElement::operator=(const XmlElement& other) {
  if (this != &other) {
    XmlElement copy(other);
    *this = std::move(copy);
  }
  return *this;
}

XmlElement::XmlElement(XmlElement&& other) noexcept
    : name_(std::move(other.name_)),
      text_(std::move(other.text_)),
      attributes_(std::move(other.attributes_)),
      children_(std::move(other.children_)),
      depth_(other.depth_),
      error_(other.error_) {}

XmlElement& XmlElement::operator=(XmlElement&& other) noexcept {
  if (this != &other) {
    destroy_children();
    name_ = std::move(other.name_);
    text_ = std::move(other.text_);
    attributes_ = std::move(other.attributes_);
    children_ = std::move(other.children_);
    depth_ = other.depth_;
    error_ = other.error_;
  }
  return *this;
}

XmlElement::~XmlElement() { destroy_children(); }

// Tears the subtree down without recursion: every element is emptied of its children before
// it is destroyed, so no destructor call nests inside another.
void XmlElement::destroy_children() noexcept {
  std::vector<std::unique_ptr<XmlElement>> pending = std::move(children_);
  children_.clear();
  while (!pending.empty()) {
    std::unique_ptr<XmlElement> e = std::move(pending.back());
    pending.pop_back();
    for (auto& c : e->children_) pending.push_back(std::move(c));
    e->children_.clear();
  }
}

void XmlElement::copy_from(const XmlElement& other) {
  name_ = other.name_;
  text_ = other.text_;
  attributes_ = other.attributes_;
  depth_ = other.depth_;
  error_ = false;
  std::vector<std::pair<const XmlElement*, XmlElement*>> work{{&other, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    dst->children_.reserve(src->children_.size());
    for (const auto& c : src->children_) {
      auto copy = std::make_unique<XmlElement>();
      copy->name_ = c->name_;
      copy->text_ = c->text_;
      copy->attributes_ = c->attributes_;
      copy->depth_ = c->depth_;
      work.emplace_back(c.get(), copy.get());
      dst->children_.push_back(std::move(copy));
    }
  }
}

void XmlElement::renumber_depths(int32_t d) {
  depth_ = d;
  std::vector<XmlElement*> work{this};
  while (!work.empty()) {
    XmlElement* e = work.back();
    work.pop_back();
    for (auto& c : e->children_) {
      c->depth_ = e->depth_ + 1;
      work.push_back(c.get());
    }
  }
}

const XmlElement* XmlElement::find_child(std::wstring_view name) const {
  for (const auto& c : children_)
    if (c->name_ == name) return c.get();
  return nullptr;
}

XmlElement* XmlElement::find_child(std::wstring_view name) {
  for (auto& c : children_)
    if (c->name_ == name) return c.get();
  return nullptr;
}

std::wstring XmlElement::child_text(std::wstring_view name) const {
  const XmlElement* c = find_child(name);
  return c ? c->text_ : std::wstring();
}

XmlElement& XmlElement::append_child(const XmlElement& child) { return append_child(XmlElement(child)); }

XmlElement& XmlElement::append_child(XmlElement&& child) {
  auto stored = std::make_unique<XmlElement>(std::move(child));
  stored->error_ = false;
  stored->renumber_depths(depth_ + 1);
  children_.push_back(std::move(stored));
  return *children_.back();
}

XmlElement& XmlElement::add_child(std::wstring name, std::wstring text) {
  return append_child(XmlElement(std::move(name), std::move(text)));
}

void XmlElement::parse_attributes(std::wstring_view t) {
  size_t i = 0;
  const size_t n = t.size();
  for (;;) {
    while (i < n && is_xml_space(t[i])) ++i;
    if (i >= n) return;
    size_t name_start = i;
    while (i < n && !is_xml_space(t[i]) && t[i] != L'=') ++i;
    if (i >= n) return;
    std::wstring name(t.substr(name_start, i - name_start));
    while (i < n && is_xml_space(t[i])) ++i;
    if (i >= n || t[i] != L'=') return;
    ++i;
    if (i >= n) return;
    while (i < n && is_xml_space(t[i])) ++i;
    if (i >= n || t[i] != L'"') return;
    ++i;
    size_t close = t.find(L'"', i);
    if (close == std::wstring_view::npos) return;
    attributes_.push_back({std::move(name), std::wstring(t.substr(i, close - i))});
    i = close + 1;
  }
}

bool operator==(const XmlElement& a, const XmlElement& b) {
  std::vector<std::pair<const XmlElement*, const XmlElement*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->name_ != y->name_ || x->text_ != y->text_ || x->attributes_ != y->attributes_ ||
        x->children_.size() != y->children_.size())
      return false;
    for (size_t i = 0; i < x->children_.size(); ++i) work.emplace_back(x->children_[i].get(), y->children_[i].get());
  }
  return true;
}

void XmlDocument::set_root(const XmlElement& root) { set_root(XmlElement(root)); }

void XmlDocument::set_root(XmlElement&& root) {
  bool err = root.has_error();
  root_ = std::move(root);
  root_.set_error(err);
  root_.renumber_depths(0);
}

// ---------------------------------------------------------------- reader

namespace {

using traits = std::wistream::traits_type;

bool get_char(std::wistream& in, wchar_t& c) {
  auto v = in.rdbuf() ? in.rdbuf()->sbumpc() : traits::eof();
  if (traits::eq_int_type(v, traits::eof())) {
    in.setstate(std::ios::eofbit);
    return false;
  }
  c = traits::to_char_type(v);
  return true;
}

bool peek_char(std::wistream& in, wchar_t& c) {
  auto v = in.rdbuf() ? in.rdbuf()->sgetc() : traits::eof();
  if (traits::eq_int_type(v, traits::eof())) {
    in.setstate(std::ios::eofbit);
    return false;
  }
  c = traits::to_char_type(v);
  return true;
}

bool stream_ended(std::wistream& in) {
  wchar_t c;
  return !peek_char(in, c);
}

// Splits a start tag's text into the element name (up to the first U+0020) and attributes.
void split_start_tag(XmlElement& e) {
  std::wstring tag = e.name();
  size_t sp = tag.find(L' ');
  if (sp == std::wstring::npos) return;
  e.set_name(tag.substr(0, sp));
  size_t rest = tag.find_first_not_of(L' ', sp);
  if (rest != std::wstring::npos) e.parse_attributes(std::wstring_view(tag).substr(rest));
}

}  // namespace

XmlToken next_xml_token(std::wistream& in) {
  XmlToken tok;
  wchar_t c;
  for (;;) {
    if (!get_char(in, c)) return tok;  // end before the first character: empty text token
    if (c != 0xFEFF && c != 0xFFFE && !is_xml_space(c)) break;
  }
  if (c == L'<') {
    tok.kind = kXmlStartTag;
    if (!get_char(in, c)) return tok;
    if (c == L'/' || c == L'?' || c == L'!') {
      tok.kind = c == L'/' ? kXmlEndTag : c == L'?' ? kXmlProcessingInstruction : kXmlDeclaration;
      if (!get_char(in, c)) return tok;
    }
    // The character right after the marker always belongs to the text, even a '>'.
    tok.text.push_back(c);
    while (get_char(in, c) && c != L'>') tok.text.push_back(c);
    return tok;
  }
  tok.kind = kXmlText;
  tok.text.push_back(c);
  while (peek_char(in, c) && c != L'<') {
    tok.text.push_back(c);
    in.rdbuf()->sbumpc();
  }
  return tok;
}

namespace {

// The element parser; `detail`, when given, receives a description of the first fault.
std::wistream& parse_element(std::wistream& in, XmlElement& element, std::wstring* detail) {
  auto fault = [detail](std::wstring text) {
    if (detail && detail->empty()) *detail = std::move(text);
  };
  split_start_tag(element);
  // Open elements, innermost last. Each level behaves as one recursive call would.
  std::vector<XmlElement*> open{&element};
  while (!open.empty()) {
    XmlToken tok = next_xml_token(in);
    XmlElement* cur = open.back();
    switch (tok.kind) {
      case kXmlText:
        cur->append_text(tok.text);
        break;
      case kXmlStartTag: {
        XmlElement& child = cur->append_child(XmlElement(std::move(tok.text), std::wstring()));
        split_start_tag(child);
        open.push_back(&child);
        continue;  // the child reads next; the end-of-stream test below is its own
      }
      case kXmlEndTag:
        if (tok.text == cur->name()) {
          open.pop_back();
          if (cur->has_error() && !open.empty()) open.back()->set_error(true);
          continue;
        }
        cur->set_error(true);  // a mismatched end tag does not close the element
        fault(L"the end tag \"" + tok.text + L"\" does not close the element \"" + cur->name() + L"\"");
        break;
      default:
        break;  // processing instructions, declarations and comments are ignored
    }
    if (stream_ended(in)) {
      // The input ended before these elements were closed.
      for (XmlElement* e : open) e->set_error(true);
      fault(L"the input ends inside the element \"" + open.back()->name() + L"\"");
      break;
    }
  }
  return in;
}

}  // namespace

std::wistream& parse_xml_element(std::wistream& in, XmlElement& element) { return parse_element(in, element, nullptr); }

std::wistream& read_xml_document(std::wistream& in, XmlDocument& doc) {
  for (;;) {
    XmlToken tok = next_xml_token(in);
    if (tok.kind == kXmlStartTag) {
      XmlElement root(std::move(tok.text), std::wstring());
      std::wstring detail;
      parse_element(in, root, &detail);
      if (root.has_error()) {
        doc.set_error(true);
        doc.set_error_detail(std::move(detail));
      }
      doc.set_root(std::move(root));
      return in;
    }
    if (tok.kind == kXmlText && tok.text.empty() && stream_ended(in)) break;
  }
  doc.set_error(true);
  doc.set_error_detail(L"the input holds no element");
  return in;
}

// ---------------------------------------------------------------- writer

namespace {

void write_indent(std::wostream& out, int32_t depth) {
  for (int32_t i = 0; i < depth; ++i) out << L"    ";
}

void write_start(std::wostream& out, const XmlElement& e) {
  write_indent(out, e.depth());
  out << L'<' << e.name();
  for (const auto& a : e.attributes()) out << L' ' << a.name << L"=\"" << a.value << L'"';
  out << L'>' << e.text();
}

void write_end(std::wostream& out, const XmlElement& e, bool indent) {
  if (indent) write_indent(out, e.depth());
  out << L"</" << e.name() << L">\r\n";
  out.flush();
}

}  // namespace

std::wostream& write_xml_element(std::wostream& out, const XmlElement& element) {
  std::vector<std::pair<const XmlElement*, size_t>> stack{{&element, 0}};
  write_start(out, element);
  if (element.child_count() == 0) {
    write_end(out, element, false);
    return out;
  }
  out << L"\r\n";
  out.flush();
  while (!stack.empty()) {
    auto& [e, next] = stack.back();
    if (next == e->child_count()) {
      write_end(out, *e, true);
      stack.pop_back();
      continue;
    }
    const XmlElement& c = e->child(next++);
    write_start(out, c);
    if (c.child_count() == 0) {
      write_end(out, c, false);
    } else {
      out << L"\r\n";
      out.flush();
      stack.emplace_back(&c, 0);
    }
  }
  return out;
}

std::wostream& write_xml_document(std::wostream& out, const XmlDocument& doc) {
  out << kXmlDeclarationLine << L"\r\n";
  out.flush();
  return write_xml_element(out, doc.root());
}

// ---------------------------------------------------------------- single-byte text

namespace vtl {

std::wstring widen_latin1(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (char b : bytes) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(b)));
  return out;
}

std::string narrow_latin1(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) out.push_back(static_cast<uint32_t>(c) <= 0xFF ? static_cast<char>(c) : '?');
  return out;
}

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// The value of the encoding pseudo-attribute of a declaration at the start of `head`, or empty.
std::string_view declared_encoding(std::string_view head) {
  size_t i = 0;
  while (i < head.size() && is_xml_space(static_cast<unsigned char>(head[i]))) ++i;
  if (head.substr(i, 5) != "<?xml") return {};
  std::string_view decl = head.substr(i);
  decl = decl.substr(0, decl.find("?>"));
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  at += 8;
  while (at < decl.size() && is_xml_space(static_cast<unsigned char>(decl[at]))) ++at;
  if (at >= decl.size() || decl[at] != '=') return {};
  ++at;
  while (at < decl.size() && is_xml_space(static_cast<unsigned char>(decl[at]))) ++at;
  if (at >= decl.size() || (decl[at] != '"' && decl[at] != '\'')) return {};
  size_t close = decl.find(decl[at], at + 1);
  if (close == std::string_view::npos) return {};
  return decl.substr(at + 1, close - at - 1);
}

constexpr wchar_t kReplacement = 0xFFFD;

}  // namespace

TextEncoding detect_xml_encoding(std::string_view head, size_t& bom_size) {
  bom_size = 0;
  if (head.starts_with("\xEF\xBB\xBF")) {
    bom_size = 3;
    return TextEncoding::kUtf8;
  }
  if (head.starts_with("\xFF\xFE")) {
    bom_size = 2;
    return TextEncoding::kUtf16LE;
  }
  if (head.starts_with("\xFE\xFF")) {
    bom_size = 2;
    return TextEncoding::kUtf16BE;
  }
  if (head.starts_with(std::string_view("<\0?\0", 4))) return TextEncoding::kUtf16LE;
  if (head.starts_with(std::string_view("\0<\0?", 4))) return TextEncoding::kUtf16BE;
  std::string_view name = declared_encoding(head);
  if (equals_ignoring_case(name, "UTF-8") || equals_ignoring_case(name, "UTF8")) return TextEncoding::kUtf8;
  return TextEncoding::kLatin1;
}

size_t TextInBuf::decode(bool at_end) {
  const size_t cap = sizeof(buf_) / sizeof(buf_[0]);
  const auto* b = reinterpret_cast<const unsigned char*>(pending_.data());
  const size_t n = pending_.size();
  size_t i = 0;
  size_t out = 0;
  auto put = [&](wchar_t c) {
    if (text_mode_) {
      if (held_cr_) {
        held_cr_ = false;
        if (c != L'\n') buf_[out++] = L'\r';
      }
      if (c == L'\r') {
        held_cr_ = true;
        return;
      }
    }
    buf_[out++] = c;
  };
  auto unit16 = [&](size_t at) -> uint32_t {
    return encoding_ == TextEncoding::kUtf16LE ? b[at] | (b[at + 1] << 8) : (b[at] << 8) | b[at + 1];
  };
  // Each step decodes one character and answers the bytes it took, or 0 when the character
  // is cut off by the end of what has been read so far.
  auto step = [&]() -> size_t {
    switch (encoding_) {
      case TextEncoding::kUtf8: {
        unsigned char lead = b[i];
        if (lead < 0x80) {
          put(static_cast<wchar_t>(lead));
          return 1;
        }
        size_t len = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xF0 && lead <= 0xF4 ? 4 : 0;
        if (len == 0) {
          put(kReplacement);
          return 1;
        }
        uint32_t c = lead & (0x7Fu >> len);
        size_t k = 1;
        for (; k < len && i + k < n; ++k) {
          unsigned char t = b[i + k];
          // The second byte's range also rules out overlong forms, surrogates and values above U+10FFFF.
          unsigned char lo = 0x80, hi = 0xBF;
          if (k == 1) {
            if (lead == 0xE0) lo = 0xA0;
            if (lead == 0xED) hi = 0x9F;
            if (lead == 0xF0) lo = 0x90;
            if (lead == 0xF4) hi = 0x8F;
          }
          if (t < lo || t > hi) break;
          c = (c << 6) | (t & 0x3F);
        }
        if (k < len && i + k >= n && !at_end) return 0;
        if (k < len) {
          put(kReplacement);  // resynchronise on the byte after the lead
          return 1;
        }
        put(static_cast<wchar_t>(c));
        return len;
      }
      case TextEncoding::kUtf16LE:
      case TextEncoding::kUtf16BE: {
        if (i + 2 > n) {
          if (!at_end) return 0;
          put(kReplacement);  // an odd last byte
          return 1;
        }
        uint32_t u = unit16(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (i + 4 > n && !at_end) return 0;
          uint32_t low = i + 4 <= n ? unit16(i + 2) : 0;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            put(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00)));
            return 4;
          }
          u = kReplacement;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          u = kReplacement;
        }
        put(static_cast<wchar_t>(u));
        return 2;
      }
      default:
        put(static_cast<wchar_t>(b[i]));
        return 1;
    }
  };
  // Room for a held CR and the character after it.
  while (i < n && out + 2 <= cap) {
    size_t took = step();
    if (took == 0) break;
    i += took;
  }
  pending_.erase(0, i);
  return out;
}

TextInBuf::int_type TextInBuf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    if (!ended_ && pending_.size() < 4096) {
      char bytes[4096];
      std::streamsize got = src_ ? src_->sgetn(bytes, static_cast<std::streamsize>(sizeof(bytes))) : 0;
      if (got <= 0)
        ended_ = true;
      else
        pending_.append(bytes, static_cast<size_t>(got));
    }
    if (encoding_ == TextEncoding::kDetect) {
      // The declaration fits in the first refill of any sane file; a shorter stream is all there is.
      size_t bom = 0;
      encoding_ = detect_xml_encoding(pending_, bom);
      pending_.erase(0, bom);
    }
    size_t out = decode(ended_);
    if (ended_ && pending_.empty() && held_cr_) {
      held_cr_ = false;
      buf_[out++] = L'\r';
    }
    if (out > 0) {
      setg(buf_, buf_, buf_ + out);
      return traits_type::to_int_type(*gptr());
    }
    if (ended_ && pending_.empty()) return traits_type::eof();
  }
}

EncodingOutBuf::int_type EncodingOutBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  wchar_t w = traits_type::to_char_type(c);
  return xsputn(&w, 1) == 1 ? c : traits_type::eof();
}

// All or nothing: a short write fails the stream.
std::streamsize EncodingOutBuf::xsputn(const wchar_t* s, std::streamsize n) {
  if (!dst_) return 0;
  std::string bytes = encode_(std::wstring_view(s, static_cast<size_t>(n)));
  std::streamsize w = dst_->sputn(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return w == static_cast<std::streamsize>(bytes.size()) ? n : 0;
}

int EncodingOutBuf::sync() { return dst_ ? dst_->pubsync() : -1; }

Latin1OutBuf::Latin1OutBuf(std::streambuf* dst) : EncodingOutBuf(dst, narrow_latin1) {}
Utf8OutBuf::Utf8OutBuf(std::streambuf* dst) : EncodingOutBuf(dst, utf8_from_wide) {}

std::string utf8_from_wide(std::wstring_view text) {
  std::string out;
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::filesystem::path path_from_wide(std::wstring_view path) { return std::filesystem::path(utf8_from_wide(path)); }

}  // namespace vtl
