#include "profile/xml.h"

#include <utility>

#include "win/text.h"

// ---------------------------------------------------------------- element tree

namespace {

// Names and texts are kept as bytes: each wide character in the form UTF-8 gives it, extended
// past U+10FFFF (five and six bytes, and a seven-byte form for the values above 0x7FFFFFFF)
// and taking surrogates as they are, so every wchar_t value reads back unchanged.
void pack_into(std::string& out, std::wstring_view text) {
  for (wchar_t wc : text) {
    const uint32_t c = static_cast<uint32_t>(wc);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    int extra = c < 0x800 ? 1 : c < 0x10000 ? 2 : c < 0x200000 ? 3 : c < 0x4000000 ? 4 : c < 0x80000000 ? 5 : 6;
    static const unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
    out.push_back(static_cast<char>(kLead[extra] | (extra < 6 ? c >> (6 * extra) : 0)));
    for (int i = extra - 1; i >= 0; --i) out.push_back(static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F)));
  }
}

std::string pack(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  pack_into(out, text);
  return out;
}

std::wstring unpack(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char b = static_cast<unsigned char>(bytes[i++]);
    if (b < 0x80) {
      out.push_back(static_cast<wchar_t>(b));
      continue;
    }
    const int extra = b >= 0xFE ? 6 : b >= 0xFC ? 5 : b >= 0xF8 ? 4 : b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    uint32_t c = extra == 6 ? 0 : b & (0x3F >> extra);
    for (int k = 0; k < extra && i < bytes.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(bytes[i++]) & 0x3F);
    out.push_back(static_cast<wchar_t>(c));
  }
  return out;
}

const std::vector<XmlAttribute>& no_attributes() {
  static const std::vector<XmlAttribute> none;
  return none;
}

}  // namespace

XmlElement::XmlElement(std::wstring_view name, std::wstring_view text) : name_(pack(name)), text_(pack(text)) {}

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
      children_(std::move(other.children_)),
      attributes_(std::move(other.attributes_)),
      depth_(other.depth_),
      error_(other.error_) {}

XmlElement& XmlElement::operator=(XmlElement&& other) noexcept {
  if (this != &other) {
    // `other` may lie inside this element's own subtree: take it before tearing down.
    XmlElement taken(std::move(other));
    destroy_children();
    name_ = std::move(taken.name_);
    text_ = std::move(taken.text_);
    attributes_ = std::move(taken.attributes_);
    children_ = std::move(taken.children_);
    depth_ = taken.depth_;
    error_ = taken.error_;
  }
  return *this;
}

XmlElement::~XmlElement() { destroy_children(); }

// Tears the subtree down without recursion: the children lists of a level are taken out of
// their elements before the level is destroyed, so no destructor call nests inside another.
void XmlElement::destroy_children() noexcept {
  if (children_.empty()) return;
  std::vector<std::vector<XmlElement>> pending;
  pending.push_back(std::move(children_));
  children_.clear();
  while (!pending.empty()) {
    std::vector<XmlElement> level = std::move(pending.back());
    pending.pop_back();
    for (XmlElement& e : level)
      if (!e.children_.empty()) {
        pending.push_back(std::move(e.children_));
        e.children_.clear();
      }
  }
}

void XmlElement::copy_from(const XmlElement& other) {
  auto shallow = [](XmlElement& dst, const XmlElement& src) {
    dst.name_ = src.name_;
    dst.text_ = src.text_;
    dst.attributes_ = src.attributes_ ? std::make_unique<std::vector<XmlAttribute>>(*src.attributes_) : nullptr;
    dst.depth_ = src.depth_;
    dst.error_ = false;
  };
  shallow(*this, other);
  // Each copied list is sized once, so the pointers to its elements stay valid.
  std::vector<std::pair<const XmlElement*, XmlElement*>> work{{&other, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    dst->children_.resize(src->children_.size());
    for (size_t i = 0; i < src->children_.size(); ++i) {
      shallow(dst->children_[i], src->children_[i]);
      if (!src->children_[i].children_.empty()) work.emplace_back(&src->children_[i], &dst->children_[i]);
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
      c.depth_ = e->depth_ + 1;
      if (!c.children_.empty()) work.push_back(&c);
    }
  }
}

std::wstring XmlElement::name() const { return unpack(name_); }
std::wstring XmlElement::text() const { return unpack(text_); }
bool XmlElement::has_name(std::wstring_view name) const { return name_ == pack(name); }

const std::vector<XmlAttribute>& XmlElement::attributes() const {
  return attributes_ ? *attributes_ : no_attributes();
}

void XmlElement::set_name(std::wstring_view name) { name_ = pack(name); }
void XmlElement::set_text(std::wstring_view text) { text_ = pack(text); }
void XmlElement::append_text(std::wstring_view text) { pack_into(text_, text); }

const XmlElement* XmlElement::find_child(std::wstring_view name) const {
  const std::string key = pack(name);
  for (const auto& c : children_)
    if (c.name_ == key) return &c;
  return nullptr;
}

XmlElement* XmlElement::find_child(std::wstring_view name) {
  return const_cast<XmlElement*>(static_cast<const XmlElement*>(this)->find_child(name));
}

std::wstring XmlElement::child_text(std::wstring_view name) const {
  const XmlElement* c = find_child(name);
  return c ? c->text() : std::wstring();
}

XmlElement& XmlElement::append_child(const XmlElement& child) { return append_child(XmlElement(child)); }

XmlElement& XmlElement::append_child(XmlElement&& child) {
  // The list grows by half its size rather than doubling: a list of very many children keeps
  // less room unused, and less is held twice while the list moves.
  if (children_.size() == children_.capacity()) children_.reserve(children_.size() + children_.size() / 2 + 4);
  XmlElement& stored = children_.emplace_back(std::move(child));
  stored.error_ = false;
  stored.renumber_depths(depth_ + 1);
  return stored;
}

XmlElement& XmlElement::add_child(std::wstring_view name, std::wstring_view text) {
  return append_child(XmlElement(name, text));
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
    if (!attributes_) attributes_ = std::make_unique<std::vector<XmlAttribute>>();
    attributes_->push_back({std::move(name), std::wstring(t.substr(i, close - i))});
    i = close + 1;
  }
}

bool operator==(const XmlElement& a, const XmlElement& b) {
  std::vector<std::pair<const XmlElement*, const XmlElement*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->name_ != y->name_ || x->text_ != y->text_ || x->attributes() != y->attributes() ||
        x->children_.size() != y->children_.size())
      return false;
    for (size_t i = 0; i < x->children_.size(); ++i) work.emplace_back(&x->children_[i], &y->children_[i]);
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
void split_start_tag(XmlElement& e, std::wstring_view tag) {
  size_t sp = tag.find(L' ');
  if (sp == std::wstring_view::npos) {
    e.set_name(tag);
    return;
  }
  e.set_name(tag.substr(0, sp));
  size_t rest = tag.find_first_not_of(L' ', sp);
  if (rest != std::wstring_view::npos) e.parse_attributes(tag.substr(rest));
}

// Reads one token. With `text_into`, the characters of a text token are appended to that
// element's text as they are read, a piece at a time, and the token's own text stays empty:
// a long run of text is never held twice, nor whole in wide characters.
XmlToken read_token(std::wistream& in, XmlElement* text_into) {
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
  constexpr size_t kPiece = 4096;
  tok.text.push_back(c);
  while (peek_char(in, c) && c != L'<') {
    tok.text.push_back(c);
    in.rdbuf()->sbumpc();
    if (text_into && tok.text.size() >= kPiece) {
      text_into->append_text(tok.text);
      tok.text.clear();
    }
  }
  if (text_into) {
    text_into->append_text(tok.text);
    tok.text.clear();
  }
  return tok;
}

}  // namespace

XmlToken next_xml_token(std::wistream& in) { return read_token(in, nullptr); }

namespace {

// The element parser; `detail`, when given, receives a description of the first fault.
std::wistream& parse_element(std::wistream& in, XmlElement& element, std::wstring_view start_tag,
                             std::wstring* detail) {
  auto fault = [detail](std::wstring text) {
    if (detail && detail->empty()) *detail = std::move(text);
  };
  split_start_tag(element, start_tag);
  // Open elements, innermost last. Each level behaves as one recursive call would. A child is
  // only ever added to the innermost element, so the pointers to the open ones stay valid.
  std::vector<XmlElement*> open{&element};
  while (!open.empty()) {
    XmlElement* cur = open.back();
    XmlToken tok = read_token(in, cur);
    switch (tok.kind) {
      case kXmlText:
        break;  // read into the element's text
      case kXmlStartTag: {
        XmlElement& child = cur->append_child(XmlElement());
        split_start_tag(child, tok.text);
        open.push_back(&child);
        continue;  // the child reads next; the end-of-stream test below is its own
      }
      case kXmlEndTag:
        if (cur->has_name(tok.text)) {
          cur->shrink_children();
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

std::wistream& parse_xml_element(std::wistream& in, XmlElement& element) {
  const std::wstring tag = element.name();
  return parse_element(in, element, tag, nullptr);
}

std::wistream& read_xml_document(std::wistream& in, XmlDocument& doc) {
  for (;;) {
    XmlToken tok = next_xml_token(in);
    if (tok.kind == kXmlStartTag) {
      XmlElement root;
      std::wstring detail;
      parse_element(in, root, tok.text, &detail);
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

std::string utf8_from_wide(std::wstring_view text) { return vtl::win::ToUtf8(text); }

std::filesystem::path path_from_wide(std::wstring_view path) { return std::filesystem::path(utf8_from_wide(path)); }

}  // namespace vtl
