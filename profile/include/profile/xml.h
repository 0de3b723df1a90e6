// The program's own XML dialect: an element tree, a lenient reader that never stops early
// and reports malformed input through one error flag, and a writer of one element per line.
//
// Files are written as UTF-8 under a declaration that says so (XmlOStream). They are read by
// their byte-order mark or declaration (XmlIStream): UTF-8, UTF-16 with a byte-order mark, and
// single-byte text (every byte one character U+0000..U+00FF) for any other file, which is how
// every profile written before UTF-8 reads back unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

struct XmlAttribute {
  std::wstring name;
  std::wstring value;
  bool operator==(const XmlAttribute&) const = default;
};

class XmlDocument;
namespace vtl::xml_detail {
class Store;
}

// An element of the tree. A profile's metadata list may hold millions of entries, so the tree
// is kept compact: the elements of one tree live in one store, in fixed blocks that never
// move, linked by 32-bit indices (first child, next sibling, parent); names with their
// attributes and texts are stored once each as bytes (every wide character value in the form
// UTF-8 gives it, extended to the whole 32-bit range, so any text reads back unchanged), and
// elements with the same start tag share it. An element in a tree takes 24 bytes and a profile's
// tree a few times the file's size.
//
// An XmlElement made by the caller (a default, named or copied one) owns its own store; the
// elements reached through child(), find_child() and the like are parts of a tree, stay valid
// as long as the tree does and are never copied or moved by it.
class XmlElement {
 public:
  XmlElement() = default;
  XmlElement(std::wstring_view name, std::wstring_view text);
  // Deep copy into a store of its own; the copy's error flag starts false. Copy, move and
  // destruction never recurse, so arbitrarily deep trees are safe. Assigning to an element of
  // a tree replaces its name, text, attributes and children in place.
  XmlElement(const XmlElement& other);
  XmlElement& operator=(const XmlElement& other);
  // Moving an element of a tree copies it, and only running out of memory can throw there.
  XmlElement(XmlElement&& other) noexcept;    // NOLINT(bugprone-exception-escape): see above
  XmlElement& operator=(XmlElement&& other);  // NOLINT(bugprone-exception-escape): see above
  ~XmlElement();

  std::wstring name() const;
  std::wstring text() const;
  // True when the name equals `name` exactly (cheaper than comparing name()).
  bool has_name(std::wstring_view name) const;
  std::vector<XmlAttribute> attributes() const;
  // The nesting level below the root of the tree holding this element.
  int32_t depth() const;
  bool has_error() const;
  void set_error(bool e);

  // Direct children in document order. child(i) walks from the first child: go through many
  // with first_child()/next_sibling().
  size_t child_count() const;
  const XmlElement& child(size_t i) const;
  XmlElement& child(size_t i);
  const XmlElement* first_child() const;
  const XmlElement* next_sibling() const;

  // First direct child whose name equals `name` exactly, or null.
  const XmlElement* find_child(std::wstring_view name) const;
  XmlElement* find_child(std::wstring_view name);
  // Text of find_child(name), or empty when there is none.
  std::wstring child_text(std::wstring_view name) const;

  // Appends a deep copy as the last child. Returns the stored copy.
  XmlElement& append_child(const XmlElement& child);
  XmlElement& add_child(std::wstring_view name, std::wstring_view text);

  // Appends the attributes found in the attribute part of a start tag; stops silently at
  // the first thing it cannot read.
  void parse_attributes(std::wstring_view text);

  void set_name(std::wstring_view name);
  void set_text(std::wstring_view text);
  void append_text(std::wstring_view text);

  // Structural equality: names, texts, attributes and children (depth and error flag ignored).
  friend bool operator==(const XmlElement& a, const XmlElement& b);

 private:
  friend class vtl::xml_detail::Store;
  friend std::wistream& parse_xml_element(std::wistream& in, XmlElement& element);
  friend std::wistream& read_xml_document(std::wistream& in, XmlDocument& doc);

  // The store holding this element's data (null for an empty owning element), and the same
  // made when there is none yet; the index of the element in it.
  vtl::xml_detail::Store* store() const;
  vtl::xml_detail::Store& own_store();
  uint32_t index() const;
  void release() noexcept;

  // In a store: name record, text, first child, next sibling, parent. In an owning element:
  // the store's address in the first two words and the root's index in the third.
  uint32_t w_[5] = {0, 0, 0, 0, 0};
  // Child count, error flag and whether this element owns a store.
  uint32_t bits_ = kOwner;
  static constexpr uint32_t kOwner = 0x80000000u;
  static constexpr uint32_t kError = 0x40000000u;
  static constexpr uint32_t kCount = 0x3FFFFFFFu;
};

class XmlDocument {
 public:
  XmlDocument() = default;
  const XmlElement& root() const { return root_; }
  XmlElement& root() { return root_; }
  bool has_error() const { return error_; }
  void set_error(bool e) { error_ = e; }
  // What made the input not well formed, naming the element: the first fault found, or empty.
  const std::wstring& error_detail() const { return error_detail_; }
  void set_error_detail(std::wstring detail) { error_detail_ = std::move(detail); }
  // The root becomes a deep copy of `root` (moved when given an rvalue).
  void set_root(const XmlElement& root);
  void set_root(XmlElement&& root);

 private:
  XmlElement root_;
  bool error_ = false;
  std::wstring error_detail_;
};

enum XmlTokenKind : int32_t {
  kXmlText = 0,
  kXmlStartTag = 1,
  kXmlEndTag = 2,
  kXmlProcessingInstruction = 4,
  kXmlDeclaration = 5,  // "<!": declarations and comments
};

struct XmlToken {
  int32_t kind = kXmlText;
  std::wstring text;
};

// True for U+0009..U+000D and U+0020.
inline bool is_xml_space(wchar_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

XmlToken next_xml_token(std::wistream& in);
// `element`'s name holds a start tag's text; fills the element from the stream up to its end
// tag. Iterative: nesting depth is bounded only by memory.
std::wistream& parse_xml_element(std::wistream& in, XmlElement& element);
std::wistream& read_xml_document(std::wistream& in, XmlDocument& doc);

// The declaration names the encoding the bytes are actually in (XmlOStream writes UTF-8).
// Readers accept any declaration.
inline constexpr std::wstring_view kXmlDeclarationLine = L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
std::wostream& write_xml_document(std::wostream& out, const XmlDocument& doc);
std::wostream& write_xml_element(std::wostream& out, const XmlElement& element);

// ---- single-byte text (helpers of this library, kept out of the global namespace) ----

namespace vtl {

std::wstring widen_latin1(std::string_view bytes);
// Characters above U+00FF have no single-byte form and are written as '?'.
std::string narrow_latin1(std::wstring_view text);

enum class TextEncoding : int32_t {
  kDetect,   // by the byte-order mark, else by the XML declaration, else single-byte
  kLatin1,   // one character per byte
  kUtf8,     // malformed sequences read as U+FFFD, one per offending byte
  kUtf16LE,  // surrogate pairs are joined; a lone surrogate reads as U+FFFD
  kUtf16BE,
};

// The encoding a file starting with `head` is in: a byte-order mark (UTF-8, UTF-16 either
// order), a "<?" written in UTF-16 without a mark, or a declaration naming UTF-8; anything else
// (no declaration, ISO-8859-1, or UTF-16 without a mark over single bytes as older files have)
// is single-byte text. `bom_size` receives the length of the mark to skip.
TextEncoding detect_xml_encoding(std::string_view head, size_t& bom_size);

// Wide input over a byte stream in a given or detected encoding. In text mode a CR LF pair
// reads as LF.
class TextInBuf : public std::wstreambuf {
 public:
  explicit TextInBuf(std::streambuf* src, TextEncoding encoding, bool text_mode = false)
      : src_(src), encoding_(encoding), text_mode_(text_mode) {}
  // The encoding in use: kDetect until the first read.
  TextEncoding encoding() const { return encoding_; }

 protected:
  int_type underflow() override;

 private:
  // Decodes the complete characters at the front of pending_ into buf_; keeps an incomplete
  // sequence for the next refill unless the input has ended.
  size_t decode(bool at_end);

  std::streambuf* src_;
  TextEncoding encoding_;
  bool text_mode_;
  bool ended_ = false;
  bool held_cr_ = false;  // text mode: a CR whose follower is not read yet
  std::string pending_;
  wchar_t buf_[4096];
};

// Wide output over a byte stream, each run of characters turned into bytes by one encoder.
class EncodingOutBuf : public std::wstreambuf {
 public:
  using Encode = std::string (*)(std::wstring_view text);
  EncodingOutBuf(std::streambuf* dst, Encode encode) : dst_(dst), encode_(encode) {}

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const wchar_t* s, std::streamsize n) override;
  int sync() override;

 private:
  std::streambuf* dst_;
  Encode encode_;
};

// One byte per character (see narrow_latin1).
class Latin1OutBuf : public EncodingOutBuf {
 public:
  explicit Latin1OutBuf(std::streambuf* dst);
};

// UTF-8 (see utf8_from_wide).
class Utf8OutBuf : public EncodingOutBuf {
 public:
  explicit Utf8OutBuf(std::streambuf* dst);
};

// Reads a profile or configuration file in whatever encoding it declares.
class XmlIStream : public std::wistream {
 public:
  explicit XmlIStream(std::streambuf* src, bool text_mode = false)
      : std::wistream(nullptr), buf_(src, TextEncoding::kDetect, text_mode) {
    init(&buf_);
  }
  TextEncoding encoding() const { return buf_.encoding(); }

 private:
  TextInBuf buf_;
};

// Writes a profile: UTF-8, matching kXmlDeclarationLine.
class XmlOStream : public std::wostream {
 public:
  explicit XmlOStream(std::streambuf* dst) : std::wostream(nullptr), buf_(dst) { init(&buf_); }

 private:
  Utf8OutBuf buf_;
};

class Latin1IStream : public std::wistream {
 public:
  explicit Latin1IStream(std::streambuf* src, bool text_mode = false)
      : std::wistream(nullptr), buf_(src, TextEncoding::kLatin1, text_mode) {
    init(&buf_);
  }

 private:
  TextInBuf buf_;
};

class Latin1OStream : public std::wostream {
 public:
  explicit Latin1OStream(std::streambuf* dst) : std::wostream(nullptr), buf_(dst) { init(&buf_); }

 private:
  Latin1OutBuf buf_;
};

// Wide paths are converted to the file system's bytes as UTF-8.
std::filesystem::path path_from_wide(std::wstring_view path);
// Code points that UTF-8 cannot carry (surrogates, above U+10FFFF) become U+FFFD.
std::string utf8_from_wide(std::wstring_view text);

}  // namespace vtl
