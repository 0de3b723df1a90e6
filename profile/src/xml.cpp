#include "profile/xml.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "win/text.h"

// ---------------------------------------------------------------- element tree

namespace vtl::xml_detail {

namespace {

constexpr uint32_t kNil = 0xFFFFFFFFu;

// Names and texts are kept as bytes: each wide character in the form UTF-8 gives it, extended
// past U+10FFFF (five and six bytes, and a seven-byte form for the values above 0x7FFFFFFF)
// and taking surrogates as they are, so every wchar_t value reads back unchanged. Bytes below
// 0x80 only ever stand for themselves, so markup characters can be looked for in the bytes.
template <typename Out>
void pack_char(Out& out, wchar_t wc) {
  const uint32_t c = static_cast<uint32_t>(wc);  // NOLINT(bugprone-signed-char-misuse): all bits of wchar_t kept
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  int extra = c < 0x800 ? 1 : c < 0x10000 ? 2 : c < 0x200000 ? 3 : c < 0x4000000 ? 4 : c < 0x80000000 ? 5 : 6;
  static const unsigned char kLead[] = {0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
  out.push_back(static_cast<char>(kLead[extra] | (extra < 6 ? c >> (6 * extra) : 0)));
  for (int i = extra - 1; i >= 0; --i) out.push_back(static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F)));
}

std::string pack(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) pack_char(out, c);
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

bool is_space_byte(char c) { return (c >= 0x09 && c <= 0x0D) || c == 0x20; }

size_t varint_size(size_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

void put_varint(std::string& out, size_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (v & 0x7F)));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

char* put_varint(char* out, size_t v) {
  while (v >= 0x80) {
    *out++ = static_cast<char>(0x80 | (v & 0x7F));
    v >>= 7;
  }
  *out++ = static_cast<char>(v);
  return out;
}

size_t get_varint(std::string_view& in) {
  size_t v = 0;
  for (int shift = 0; !in.empty(); shift += 7) {
    const unsigned char b = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    v |= static_cast<size_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  return v;
}

std::string_view get_field(std::string_view& in) {
  const size_t n = get_varint(in);
  std::string_view field = in.substr(0, n);
  in.remove_prefix(field.size());
  return field;
}

using AttributeBytes = std::vector<std::pair<std::string_view, std::string_view>>;

// Calls `found(name, value)` for each attribute in the attribute part of a start tag, up to
// the first thing that cannot be read.
template <typename Found>
void parse_attribute_bytes(std::string_view t, Found&& found) {
  size_t i = 0;
  const size_t n = t.size();
  for (;;) {
    while (i < n && is_space_byte(t[i])) ++i;
    if (i >= n) return;
    const size_t name_start = i;
    while (i < n && !is_space_byte(t[i]) && t[i] != '=') ++i;
    if (i >= n) return;
    const std::string_view name = t.substr(name_start, i - name_start);
    while (i < n && is_space_byte(t[i])) ++i;
    if (i >= n || t[i] != '=') return;
    ++i;
    while (i < n && is_space_byte(t[i])) ++i;
    if (i >= n || t[i] != '"') return;
    ++i;
    const size_t close = t.find('"', i);
    if (close == std::string_view::npos) return;
    found(name, t.substr(i, close - i));
    i = close + 1;
  }
}

// A start tag as stored: the name's length and bytes, the number of attributes, then each
// attribute's name and value, lengths first.
struct Tag {
  std::string_view name;
  AttributeBytes attributes;
};

Tag decode_tag(std::string_view record, bool with_attributes) {
  Tag tag;
  tag.name = get_field(record);
  if (!with_attributes) return tag;
  for (size_t count = get_varint(record); count > 0 && !record.empty(); --count) {
    std::string_view name = get_field(record);
    tag.attributes.emplace_back(name, get_field(record));
  }
  return tag;
}

void encode_tag(std::string& out, std::string_view name, const AttributeBytes& attributes) {
  out.clear();
  put_varint(out, name.size());
  out.append(name);
  put_varint(out, attributes.size());
  for (const auto& [n, v] : attributes) {
    put_varint(out, n.size());
    out.append(n);
    put_varint(out, v.size());
    out.append(v);
  }
}

}  // namespace

// A growing run of bytes with room kept in front for a record's length, so that a long text
// becomes a stored record without being copied. Grown with realloc, which moves a large block
// by remapping it rather than holding it twice.
class Bytes {
 public:
  static constexpr size_t kFront = 10;
  Bytes() = default;
  Bytes(Bytes&& o) noexcept
      : p_(std::exchange(o.p_, nullptr)), len_(std::exchange(o.len_, 0)), cap_(std::exchange(o.cap_, 0)) {}
  Bytes& operator=(Bytes&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(len_, o.len_);
    std::swap(cap_, o.cap_);
    return *this;
  }
  ~Bytes() { std::free(p_); }
  void push_back(char c) {
    if (len_ == cap_) grow(1);
    p_[kFront + len_++] = c;
  }
  std::string_view view() const { return p_ ? std::string_view(p_ + kFront, len_) : std::string_view(); }
  bool empty() const { return len_ == 0; }
  size_t size() const { return len_; }
  void clear() { len_ = 0; }
  // Gives the block away: the bytes start at kFront.
  char* release() {
    len_ = cap_ = 0;
    return std::exchange(p_, nullptr);
  }

 private:
  void grow(size_t more) {
    size_t cap = cap_ + cap_ / 2 + more + 64;
    void* p = std::realloc(p_, kFront + cap);
    if (!p) throw std::bad_alloc();
    p_ = static_cast<char*>(p);
    cap_ = cap;
  }

  char* p_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

// Blocks given back by stores that ended, kept for the next: a profile writer makes and drops a
// small tree per element it adds, and fetching fresh blocks from the system for each costs far
// more than the tree.
class BlockCache {
 public:
  void* take(bool node_block) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<void*>& list = node_block ? nodes_ : strings_;
      if (!list.empty()) {
        void* p = list.back();
        list.pop_back();
        return p;
      }
    }
    return node_block ? std::aligned_alloc(kNodeBlock, kNodeBlock) : std::malloc(kStringBlock);
  }
  void give(void* p, bool node_block) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<void*>& list = node_block ? nodes_ : strings_;
      if (list.size() < kKept) {
        list.push_back(p);
        return;
      }
    }
    std::free(p);
  }
  static BlockCache& instance() {
    static BlockCache* cache = new BlockCache;  // never destroyed: stores may end after exit starts
    return *cache;
  }
  static constexpr size_t kNodeBlock = 256 * 1024;
  static constexpr size_t kStringBlock = 64 * 1024;

 private:
  static constexpr size_t kKept = 8;
  std::mutex mutex_;
  std::vector<void*> nodes_, strings_;
};

// The elements of one tree and their strings. Elements live in aligned blocks that never
// move; each block starts with the store's address, so an element finds its store from its
// own. Strings are records (length, then bytes) addressed by a 32-bit offset into blocks of
// 64 KiB; one longer than a block gets a block of its own. Offset 0 is the empty string.
class Store {
 public:
  static constexpr size_t kNodeBlock = BlockCache::kNodeBlock;
  static constexpr size_t kStringBlock = BlockCache::kStringBlock;

  // The first 64 KiB of offsets are never given, so offset 0 is never a record.
  Store() : strings_(1, nullptr), strings_used_(kStringBlock) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() {
    for (Header* h : nodes_) BlockCache::instance().give(h, true);
    for (char* b : owned_) std::free(b);
    for (char* b : shared_) BlockCache::instance().give(b, false);
  }

  static Store* of(const XmlElement& e) { return header_of(e)->store; }
  uint32_t index_of(const XmlElement& e) const {
    const Header* h = header_of(e);
    auto at = reinterpret_cast<const char*>(&e) - reinterpret_cast<const char*>(h) - kHeaderBytes;
    return h->first + static_cast<uint32_t>(at / sizeof(XmlElement));
  }
  XmlElement& node(uint32_t i) {
    char* base = reinterpret_cast<char*>(nodes_[i / kPerBlock]);
    return *reinterpret_cast<XmlElement*>(base + kHeaderBytes + (i % kPerBlock) * sizeof(XmlElement));
  }

  uint32_t add_node() {
    if (node_count_ == kNil - 1) throw std::length_error("XML tree too large");
    if (node_count_ % kPerBlock == 0) {
      void* p = BlockCache::instance().take(true);
      if (!p) throw std::bad_alloc();
      nodes_.push_back(new (p) Header{this, node_count_});
    }
    const uint32_t i = node_count_++;
    XmlElement* e = new (&node(i)) XmlElement();
    e->bits_ = 0;
    e->w_[kText] = 0;
    e->w_[kTag] = empty_tag();
    e->w_[kFirst] = e->w_[kNext] = e->w_[kParent] = kNil;
    return i;
  }

  // ---- fields of an element of this store
  enum Field { kTag = 0, kText = 1, kFirst = 2, kNext = 3, kParent = 4 };
  static uint32_t& field(XmlElement& e, Field f) { return e.w_[f]; }
  static uint32_t field(const XmlElement& e, Field f) { return e.w_[f]; }
  static uint32_t& bits(XmlElement& e) { return e.bits_; }
  static uint32_t bits(const XmlElement& e) { return e.bits_; }
  static uint32_t count(const XmlElement& e) { return e.bits_ & XmlElement::kCount; }
  // Counts one more child of `e`.
  static void count_child(XmlElement& e) {
    if (count(e) == XmlElement::kCount) throw std::length_error("XML element has too many children");
    ++e.bits_;
  }
  static bool error(const XmlElement& e) { return e.bits_ & XmlElement::kError; }
  static void set_error(XmlElement& e, bool on) {
    e.bits_ = on ? e.bits_ | XmlElement::kError : e.bits_ & ~XmlElement::kError;
  }
  XmlElement* at(uint32_t i) { return i == kNil ? nullptr : &node(i); }

  // The element holding an element's data: the root of its store for an owning one (null
  // while it has none), the element itself otherwise.
  static const XmlElement* data(const XmlElement& e) {
    if (!(e.bits_ & XmlElement::kOwner)) return &e;
    Store* s = owned(e);
    return s ? &s->node(e.w_[2]) : nullptr;
  }
  static XmlElement& data(XmlElement& e) { return e.own_store().node(e.index()); }
  static Store* owned(const XmlElement& e) {
    Store* s;
    std::memcpy(&s, e.w_, sizeof s);  // NOLINT(bugprone-sizeof-expression): the pointer's own bytes
    return s;
  }
  static void set_owned(XmlElement& e, Store* s, uint32_t root) {
    std::memcpy(e.w_, &s, sizeof s);  // NOLINT(bugprone-sizeof-expression): the pointer's own bytes
    e.w_[2] = root;
  }

  std::string_view name_of(const XmlElement& d) const { return decode_tag(string(field(d, kTag)), false).name; }
  std::string_view text_of(const XmlElement& d) const { return string(field(d, kText)); }

  // Links `child` (not yet in the tree) as the last child of `parent`. Repeated appends to
  // one element find its last child at once.
  void link_last(uint32_t parent, uint32_t child) {
    XmlElement& p = node(parent);
    count_child(p);
    if (field(p, kFirst) == kNil) {
      field(p, kFirst) = child;
    } else {
      uint32_t last = last_parent_ == parent ? last_child_ : field(p, kFirst);
      while (field(node(last), kNext) != kNil) last = field(node(last), kNext);
      field(node(last), kNext) = child;
    }
    field(node(child), kParent) = parent;
    last_parent_ = parent;
    last_child_ = child;
  }

  // Unlinks every child of `parent`; their room is given back with the store.
  void drop_children(uint32_t parent) {
    XmlElement& p = node(parent);
    field(p, kFirst) = kNil;
    bits(p) &= ~XmlElement::kCount;
    if (last_parent_ == parent) last_parent_ = kNil;
  }

  // ---- strings
  std::string_view string(uint32_t ref) const {
    if (ref == 0) return {};
    std::string_view rest(strings_[ref / kStringBlock] + ref % kStringBlock, kStringBlock);
    const size_t n = get_varint(rest);
    return std::string_view(rest.data(), n);
  }

  uint32_t put(std::string_view bytes) {
    if (bytes.empty()) return 0;
    const size_t rec = varint_size(bytes.size()) + bytes.size();
    char* at;
    uint32_t ref;
    if (strings_used_ % kStringBlock != 0 && kStringBlock - strings_used_ % kStringBlock >= rec) {
      ref = static_cast<uint32_t>(strings_used_);
      at = strings_[ref / kStringBlock] + ref % kStringBlock;
      strings_used_ += rec;
    } else {
      const bool shared = rec <= kStringBlock;
      char* block = static_cast<char*>(shared ? BlockCache::instance().take(false) : std::malloc(rec));
      if (!block) throw std::bad_alloc();
      ref = place(block, rec, shared);
      at = block;
    }
    std::memcpy(put_varint(at, bytes.size()), bytes.data(), bytes.size());
    return ref;
  }

  // Stores the bytes of `b`, taking its block when it is long.
  uint32_t put(Bytes& b) {
    if (b.size() < 16 * 1024) {
      const uint32_t ref = put(b.view());
      b.clear();
      return ref;
    }
    const size_t n = b.size();
    const size_t head = varint_size(n);
    char* block = static_cast<char*>(std::realloc(b.release(), Bytes::kFront + n));
    if (!block) throw std::bad_alloc();
    put_varint(block + Bytes::kFront - head, n);
    const uint32_t ref = place(block + Bytes::kFront - head, head + n, false, block);
    return ref;
  }

  // A start tag's record, shared with an earlier element that had the same one when that is
  // still at hand.
  uint32_t put_tag(std::string_view record) {
    uint32_t h = 2166136261u;
    for (char c : record) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    uint32_t& slot = tag_cache_[h % tag_cache_.size()];
    if (slot != 0 && raw_record(slot) == record) return slot;
    return slot = put(record);
  }
  uint32_t empty_tag() {
    if (empty_tag_ == 0) empty_tag_ = put(std::string_view("\0\0", 2));
    return empty_tag_;
  }

 private:
  struct Header {
    Store* store;
    uint32_t first;
  };
  static constexpr size_t kHeaderBytes = 16;
  static constexpr uint32_t kPerBlock = (kNodeBlock - kHeaderBytes) / sizeof(XmlElement);
  static_assert(sizeof(Header) <= kHeaderBytes);

  static const Header* header_of(const XmlElement& e) {
    return reinterpret_cast<const Header*>(reinterpret_cast<uintptr_t>(&e) & ~(kNodeBlock - 1));
  }

  // A record's bytes (the stored string itself), for comparing whole records.
  std::string_view raw_record(uint32_t ref) const { return string(ref); }

  // Gives a record of `rec` bytes at `start` the next whole blocks of the offset space.
  // A block that can take later records (`shared`) is the newest open one.
  uint32_t place(char* start, size_t rec, bool shared, char* owned_block = nullptr) {
    const size_t first = (strings_used_ + kStringBlock - 1) / kStringBlock;
    const size_t blocks = (rec + kStringBlock - 1) / kStringBlock;
    (shared ? shared_ : owned_).push_back(owned_block ? owned_block : start);
    if ((first + blocks) * kStringBlock > kNil) throw std::length_error("XML tree too large");
    strings_.resize(first + blocks, nullptr);
    for (size_t k = 0; k < blocks; ++k) strings_[first + k] = start + k * kStringBlock;
    strings_used_ = shared ? first * kStringBlock + rec : (first + blocks) * kStringBlock;
    return static_cast<uint32_t>(first * kStringBlock);
  }

  std::vector<Header*> nodes_;
  uint32_t node_count_ = 0;
  std::vector<char*> strings_;  // per 64 KiB of offsets, where they start
  std::vector<char*> owned_;    // blocks of one record each
  std::vector<char*> shared_;   // blocks of many records, kStringBlock bytes
  size_t strings_used_ = 0;
  uint32_t empty_tag_ = 0;
  uint32_t last_parent_ = kNil;
  uint32_t last_child_ = kNil;
  std::array<uint32_t, 256> tag_cache_{};
};

}  // namespace vtl::xml_detail

using vtl::xml_detail::Store;

namespace {

using vtl::xml_detail::kNil;
using vtl::xml_detail::pack;
using vtl::xml_detail::unpack;

// Copies `src` and its subtree into `dst` as a new, unlinked element; error flags are not copied.
uint32_t copy_tree(Store& dst, const XmlElement& src) {
  const uint32_t root = dst.add_node();
  const XmlElement* from = Store::data(src);
  if (!from) return root;
  Store& s = *Store::of(*from);
  auto copy_fields = [&](const XmlElement& a, XmlElement& b) {
    if (&s == &dst) {
      Store::field(b, Store::kTag) = Store::field(a, Store::kTag);
      Store::field(b, Store::kText) = Store::field(a, Store::kText);
    } else {
      Store::field(b, Store::kTag) = dst.put_tag(s.string(Store::field(a, Store::kTag)));
      Store::field(b, Store::kText) = dst.put(s.string(Store::field(a, Store::kText)));
    }
  };
  copy_fields(*from, dst.node(root));
  std::vector<std::pair<const XmlElement*, uint32_t>> work{{from, root}};
  while (!work.empty()) {
    auto [a, b] = work.back();
    work.pop_back();
    // Linked here rather than by link_last, which keeps its hint for the caller's appends.
    uint32_t last = kNil;
    for (const XmlElement* c = a->first_child(); c; c = c->next_sibling()) {
      const uint32_t n = dst.add_node();
      copy_fields(*c, dst.node(n));
      Store::field(dst.node(n), Store::kParent) = b;
      Store::field(last == kNil ? dst.node(b) : dst.node(last), last == kNil ? Store::kFirst : Store::kNext) = n;
      Store::count_child(dst.node(b));
      last = n;
      if (c->first_child()) work.emplace_back(c, n);
    }
  }
  return root;
}

std::string tag_with(std::string_view name, const vtl::xml_detail::AttributeBytes& attributes) {
  std::string record;
  vtl::xml_detail::encode_tag(record, name, attributes);
  return record;
}

}  // namespace

Store* XmlElement::store() const { return bits_ & kOwner ? Store::owned(*this) : Store::of(*this); }

Store& XmlElement::own_store() {
  if (!(bits_ & kOwner)) return *Store::of(*this);
  Store* s = Store::owned(*this);
  if (!s) {
    s = new Store();
    Store::set_owned(*this, s, 0);
    w_[2] = s->add_node();
  }
  return *s;
}

uint32_t XmlElement::index() const { return bits_ & kOwner ? w_[2] : Store::of(*this)->index_of(*this); }

void XmlElement::release() noexcept {
  if (bits_ & kOwner) delete Store::owned(*this);
  Store::set_owned(*this, nullptr, 0);
  bits_ = kOwner;
}

XmlElement::XmlElement(std::wstring_view name, std::wstring_view text) {
  set_name(name);
  set_text(text);
}

XmlElement::XmlElement(const XmlElement& other) {
  if (!Store::data(other)) return;
  Store& s = own_store();
  w_[2] = copy_tree(s, other);
}

XmlElement& XmlElement::operator=(const XmlElement& other) {
  if (this == &other) return *this;
  XmlElement copy(other);  // `other` may lie inside this element's own subtree
  if (bits_ & kOwner) return *this = std::move(copy);
  // An element of a tree keeps its place and takes the copy's content.
  Store& s = *store();
  const uint32_t me = index();
  s.drop_children(me);
  Store::set_error(*this, false);
  const XmlElement* from = Store::data(static_cast<const XmlElement&>(copy));
  if (!from) {
    w_[Store::kTag] = s.empty_tag();
    w_[Store::kText] = 0;
    return *this;
  }
  const Store& cs = *copy.store();
  w_[Store::kTag] = s.put_tag(cs.string(Store::field(*from, Store::kTag)));
  w_[Store::kText] = s.put(cs.string(Store::field(*from, Store::kText)));
  for (const XmlElement* c = from->first_child(); c; c = c->next_sibling()) s.link_last(me, copy_tree(s, *c));
  return *this;
}

XmlElement::XmlElement(XmlElement&& other) noexcept {  // NOLINT(bugprone-exception-escape): throws only out of memory
  if (other.bits_ & kOwner) {
    std::memcpy(w_, other.w_, sizeof w_);
    bits_ = other.bits_;
    Store::set_owned(other, nullptr, 0);
  } else {
    *this = other;  // an element of a tree is copied, never taken out
  }
}

XmlElement& XmlElement::operator=(XmlElement&& other) {  // NOLINT(bugprone-exception-escape): as above
  if (this == &other) return *this;
  if (!(bits_ & kOwner) || !(other.bits_ & kOwner)) return *this = static_cast<const XmlElement&>(other);
  // `other` owns its store, so it cannot lie inside this element's tree.
  release();
  std::memcpy(w_, other.w_, sizeof w_);
  Store::set_owned(other, nullptr, 0);
  return *this;
}

XmlElement::~XmlElement() { release(); }

std::wstring XmlElement::name() const {
  const XmlElement* d = Store::data(*this);
  return d ? unpack(Store::of(*d)->name_of(*d)) : std::wstring();
}

std::wstring XmlElement::text() const {
  const XmlElement* d = Store::data(*this);
  return d ? unpack(Store::of(*d)->text_of(*d)) : std::wstring();
}

bool XmlElement::has_name(std::wstring_view name) const {
  const XmlElement* d = Store::data(*this);
  return d ? Store::of(*d)->name_of(*d) == pack(name) : name.empty();
}

std::vector<XmlAttribute> XmlElement::attributes() const {
  std::vector<XmlAttribute> out;
  const XmlElement* d = Store::data(*this);
  if (!d) return out;
  const Store& s = *Store::of(*d);
  for (const auto& [n, v] : vtl::xml_detail::decode_tag(s.string(Store::field(*d, Store::kTag)), true).attributes)
    out.push_back({unpack(n), unpack(v)});
  return out;
}

int32_t XmlElement::depth() const {
  const XmlElement* d = Store::data(*this);
  if (!d) return 0;
  Store& s = *Store::of(*d);
  int32_t depth = 0;
  for (uint32_t p = Store::field(*d, Store::kParent); p != kNil; p = Store::field(s.node(p), Store::kParent)) ++depth;
  return depth;
}

bool XmlElement::has_error() const {
  const XmlElement* d = Store::data(*this);
  return d && Store::error(*d);
}

void XmlElement::set_error(bool e) {
  if (!e && !Store::data(static_cast<const XmlElement&>(*this))) return;
  Store::set_error(Store::data(*this), e);
}

size_t XmlElement::child_count() const {
  const XmlElement* d = Store::data(*this);
  return d ? Store::count(*d) : 0;
}

const XmlElement* XmlElement::first_child() const {
  const XmlElement* d = Store::data(*this);
  return d ? Store::of(*d)->at(Store::field(*d, Store::kFirst)) : nullptr;
}

const XmlElement* XmlElement::next_sibling() const {
  if (bits_ & kOwner) return nullptr;
  return Store::of(*this)->at(w_[Store::kNext]);
}

const XmlElement& XmlElement::child(size_t i) const {
  const XmlElement* c = first_child();
  while (i-- > 0) c = c->next_sibling();
  return *c;
}

XmlElement& XmlElement::child(size_t i) {
  return const_cast<XmlElement&>(static_cast<const XmlElement*>(this)->child(i));
}

const XmlElement* XmlElement::find_child(std::wstring_view name) const {
  const XmlElement* d = Store::data(*this);
  if (!d) return nullptr;
  const Store& s = *Store::of(*d);
  const std::string key = pack(name);
  for (const XmlElement* c = first_child(); c; c = c->next_sibling())
    if (s.name_of(*c) == key) return c;
  return nullptr;
}

XmlElement* XmlElement::find_child(std::wstring_view name) {
  return const_cast<XmlElement*>(static_cast<const XmlElement*>(this)->find_child(name));
}

std::wstring XmlElement::child_text(std::wstring_view name) const {
  const XmlElement* c = find_child(name);
  return c ? c->text() : std::wstring();
}

XmlElement& XmlElement::append_child(const XmlElement& child) {
  Store& s = own_store();
  const uint32_t me = index();
  const uint32_t c = copy_tree(s, child);
  s.link_last(me, c);
  return s.node(c);
}

XmlElement& XmlElement::add_child(std::wstring_view name, std::wstring_view text) {
  Store& s = own_store();
  const uint32_t me = index();
  const uint32_t c = s.add_node();
  XmlElement& e = s.node(c);
  e.set_name(name);
  e.set_text(text);
  s.link_last(me, c);
  return e;
}

void XmlElement::parse_attributes(std::wstring_view text) {
  XmlElement& d = Store::data(*this);
  Store& s = *store();
  const std::string bytes = pack(text);
  vtl::xml_detail::Tag tag = vtl::xml_detail::decode_tag(s.string(Store::field(d, Store::kTag)), true);
  const size_t before = tag.attributes.size();
  vtl::xml_detail::parse_attribute_bytes(
      bytes, [&](std::string_view n, std::string_view v) { tag.attributes.emplace_back(n, v); });
  if (tag.attributes.size() != before) Store::field(d, Store::kTag) = s.put_tag(tag_with(tag.name, tag.attributes));
}

void XmlElement::set_name(std::wstring_view name) {
  XmlElement& d = Store::data(*this);
  Store& s = *store();
  const vtl::xml_detail::Tag tag = vtl::xml_detail::decode_tag(s.string(Store::field(d, Store::kTag)), true);
  Store::field(d, Store::kTag) = s.put_tag(tag_with(pack(name), tag.attributes));
}

void XmlElement::set_text(std::wstring_view text) {
  XmlElement& d = Store::data(*this);
  Store::field(d, Store::kText) = store()->put(pack(text));
}

void XmlElement::append_text(std::wstring_view text) {
  XmlElement& d = Store::data(*this);
  Store& s = *store();
  std::string joined(s.text_of(d));
  for (wchar_t c : text) vtl::xml_detail::pack_char(joined, c);
  Store::field(d, Store::kText) = s.put(joined);
}

bool operator==(const XmlElement& a, const XmlElement& b) {
  auto same = [](const XmlElement& x, const XmlElement& y) {
    return x.name() == y.name() && x.text() == y.text() && x.attributes() == y.attributes() &&
           x.child_count() == y.child_count();
  };
  if (!same(a, b)) return false;
  std::vector<std::pair<const XmlElement*, const XmlElement*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    for (const XmlElement *i = x->first_child(), *j = y->first_child(); i && j;
         i = i->next_sibling(), j = j->next_sibling()) {
      if (!same(*i, *j)) return false;
      if (i->first_child()) work.emplace_back(i, j);
    }
  }
  return true;
}

void XmlDocument::set_root(const XmlElement& root) { set_root(XmlElement(root)); }

void XmlDocument::set_root(XmlElement&& root) {
  bool err = root.has_error();
  root_ = std::move(root);
  root_.set_error(err);
}

// ---------------------------------------------------------------- reader

namespace {

using traits = std::wistream::traits_type;
using vtl::xml_detail::Bytes;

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

// Reads one token into `out` as bytes. A text token's characters go to `text_into` instead
// when it is given, so a long run of text is held once, as bytes.
int32_t read_token(std::wistream& in, Bytes& out, Bytes* text_into) {
  out.clear();
  wchar_t c;
  for (;;) {
    if (!get_char(in, c)) return kXmlText;  // end before the first character: empty text token
    if (c != 0xFEFF && c != 0xFFFE && !is_xml_space(c)) break;
  }
  if (c == L'<') {
    int32_t kind = kXmlStartTag;
    if (!get_char(in, c)) return kind;
    if (c == L'/' || c == L'?' || c == L'!') {
      kind = c == L'/' ? kXmlEndTag : c == L'?' ? kXmlProcessingInstruction : kXmlDeclaration;
      if (!get_char(in, c)) return kind;
    }
    // The character right after the marker always belongs to the text, even a '>'.
    vtl::xml_detail::pack_char(out, c);
    while (get_char(in, c) && c != L'>') vtl::xml_detail::pack_char(out, c);
    return kind;
  }
  Bytes& text = text_into ? *text_into : out;
  vtl::xml_detail::pack_char(text, c);
  while (peek_char(in, c) && c != L'<') {
    vtl::xml_detail::pack_char(text, c);
    in.rdbuf()->sbumpc();
  }
  return kXmlText;
}

// A start tag's record: the name runs to the first U+0020, the attributes follow. Written in
// two passes (count, then bytes) so that a tag of any length is held only once more.
std::string_view tag_record(std::string_view tag, std::string& record) {
  const size_t sp = tag.find(' ');
  const std::string_view name = tag.substr(0, sp);
  std::string_view rest;
  if (sp != std::string_view::npos) {
    const size_t at = tag.find_first_not_of(' ', sp);
    if (at != std::string_view::npos) rest = tag.substr(at);
  }
  size_t count = 0, bytes = 0;
  vtl::xml_detail::parse_attribute_bytes(rest, [&](std::string_view n, std::string_view v) {
    ++count;
    bytes += 20 + n.size() + v.size();
  });
  record.clear();
  record.reserve(20 + name.size() + bytes);
  vtl::xml_detail::put_varint(record, name.size());
  record.append(name);
  vtl::xml_detail::put_varint(record, count);
  vtl::xml_detail::parse_attribute_bytes(rest, [&](std::string_view n, std::string_view v) {
    vtl::xml_detail::put_varint(record, n.size());
    record.append(n);
    vtl::xml_detail::put_varint(record, v.size());
    record.append(v);
  });
  return record;
}

}  // namespace

XmlToken next_xml_token(std::wistream& in) {
  Bytes bytes;
  XmlToken tok;
  tok.kind = read_token(in, bytes, nullptr);
  tok.text = unpack(bytes.view());
  return tok;
}

namespace vtl::xml_detail {

// The element parser: fills element `root` of `s` from the stream up to its end tag. Walks
// down and up the tree by the parent links, so nothing is held per open element but the
// text of an element whose child interrupted it. `detail`, when given, receives a
// description of the first fault.
void parse_element(std::wistream& in, Store& s, uint32_t root, std::string_view start_tag, std::wstring* detail) {
  auto fault = [detail](std::wstring text) {
    if (detail && detail->empty()) *detail = std::move(text);
  };
  std::string record;
  // An empty element written in the short form ("<a/>", "<a x=\"1\" />") is the same element
  // as "<a></a>": its tag names it, and nothing of it follows.
  auto self_closing = [](std::string_view& tag) {
    if (tag.empty() || tag.back() != '/') return false;
    tag.remove_suffix(1);
    return true;
  };
  const bool root_empty = self_closing(start_tag);
  Store::field(s.node(root), Store::kTag) = s.put_tag(tag_record(start_tag, record));
  if (root_empty) return;
  // The text read so far of the innermost open element, and of the open ones around it.
  Bytes text;
  std::vector<std::pair<uint32_t, Bytes>> interrupted;
  auto keep_text = [&](uint32_t e, Bytes& t) {
    if (t.empty()) return;
    uint32_t& ref = Store::field(s.node(e), Store::kText);
    if (ref != 0) {  // text given before reading: joined with what was read
      std::string joined(s.string(ref));
      joined.append(t.view());
      ref = s.put(joined);
      t.clear();
    } else {
      ref = s.put(t);
    }
  };
  uint32_t cur = root;
  uint32_t last = kNil;  // last child of cur
  for (const XmlElement* c = s.node(root).first_child(); c; c = c->next_sibling()) last = s.index_of(*c);
  Bytes tok;
  for (;;) {
    const int32_t kind = read_token(in, tok, &text);
    if (kind == kXmlStartTag) {
      std::string_view tag = tok.view();
      const bool empty = self_closing(tag);
      const uint32_t child = s.add_node();
      Store::field(s.node(child), Store::kTag) = s.put_tag(tag_record(tag, record));
      if (last == kNil)
        Store::field(s.node(cur), Store::kFirst) = child;
      else
        Store::field(s.node(last), Store::kNext) = child;
      Store::field(s.node(child), Store::kParent) = cur;
      Store::count_child(s.node(cur));
      if (!empty) {
        if (!text.empty()) interrupted.emplace_back(cur, std::move(text));
        cur = child;
        last = kNil;
        continue;  // the child reads next; the end-of-stream test below is its own
      }
      // Closed where it opened: the text around it is its parent's, read on.
      last = child;
    }
    if (kind == kXmlEndTag) {
      if (s.name_of(s.node(cur)) == tok.view()) {
        keep_text(cur, text);
        if (cur == root) return;
        const uint32_t parent = Store::field(s.node(cur), Store::kParent);
        if (Store::error(s.node(cur))) Store::set_error(s.node(parent), true);
        last = cur;
        cur = parent;
        if (!interrupted.empty() && interrupted.back().first == cur) {
          text = std::move(interrupted.back().second);
          interrupted.pop_back();
        }
        continue;
      }
      Store::set_error(s.node(cur), true);  // a mismatched end tag does not close the element
      fault(L"the end tag \"" + unpack(tok.view()) + L"\" does not close the element \"" + s.node(cur).name() + L"\"");
    }
    // Texts, processing instructions, declarations and comments: nothing more to do.
    if (stream_ended(in)) {
      // The input ended before these elements were closed.
      keep_text(cur, text);
      for (auto& [e, t] : interrupted) keep_text(e, t);
      fault(L"the input ends inside the element \"" + s.node(cur).name() + L"\"");
      for (uint32_t e = cur;; e = Store::field(s.node(e), Store::kParent)) {
        Store::set_error(s.node(e), true);
        if (e == root) break;
      }
      return;
    }
  }
}

}  // namespace vtl::xml_detail

std::wistream& parse_xml_element(std::wistream& in, XmlElement& element) {
  const std::string tag = pack(element.name());
  vtl::xml_detail::Store& s = element.own_store();
  vtl::xml_detail::parse_element(in, s, element.index(), tag, nullptr);
  return in;
}

std::wistream& read_xml_document(std::wistream& in, XmlDocument& doc) {
  Bytes tok;
  for (;;) {
    const int32_t kind = read_token(in, tok, nullptr);
    if (kind == kXmlStartTag) {
      XmlElement root;
      std::wstring detail;
      vtl::xml_detail::parse_element(in, root.own_store(), root.index(), tok.view(), &detail);
      if (root.has_error()) {
        doc.set_error(true);
        doc.set_error_detail(std::move(detail));
      }
      doc.set_root(std::move(root));
      return in;
    }
    if (kind == kXmlText && tok.empty() && stream_ended(in)) break;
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

void write_start(std::wostream& out, const XmlElement& e, int32_t depth) {
  write_indent(out, depth);
  out << L'<' << e.name();
  for (const auto& a : e.attributes()) out << L' ' << a.name << L"=\"" << a.value << L'"';
  out << L'>' << e.text();
}

void write_end(std::wostream& out, const XmlElement& e, int32_t depth, bool indent) {
  if (indent) write_indent(out, depth);
  out << L"</" << e.name() << L">\r\n";
  out.flush();
}

}  // namespace

std::wostream& write_xml_element(std::wostream& out, const XmlElement& element) {
  const int32_t base = element.depth();
  write_start(out, element, base);
  if (!element.first_child()) {
    write_end(out, element, base, false);
    return out;
  }
  out << L"\r\n";
  out.flush();
  // Open elements with the next child of each to write.
  std::vector<std::pair<const XmlElement*, const XmlElement*>> stack{{&element, element.first_child()}};
  while (!stack.empty()) {
    auto& [e, next] = stack.back();
    const int32_t depth = base + static_cast<int32_t>(stack.size());
    if (!next) {
      write_end(out, *e, depth - 1, true);
      stack.pop_back();
      continue;
    }
    const XmlElement& c = *next;
    next = c.next_sibling();
    write_start(out, c, depth);
    if (!c.first_child()) {
      write_end(out, c, depth, false);
    } else {
      out << L"\r\n";
      out.flush();
      stack.emplace_back(&c, c.first_child());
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
        char32_t c = 0;
        const size_t took = vtl::win::DecodeUtf8(std::string_view(pending_).substr(i), !at_end, &c);
        if (took) put(static_cast<wchar_t>(c));
        return took;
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
      default: put(static_cast<wchar_t>(b[i])); return 1;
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
