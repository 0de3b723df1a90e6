// The filters' one enumerator (IEnumPins, IEnumMediaTypes, IEnumFilters, IEnumMoniker,
// IEnumConnectionPoints ...). What it walks comes from a source; how it answers the edge
// cases of Next and Skip comes from EnumAnswers, because the filter families answer them
// differently and their callers rely on the answers.
//
// A source is copyable (Clone copies it) and supplies:
//   using Item = IPin*;                        what Next hands out
//   size_t count();                            items there are
//   HRESULT fetch(size_t index, Item* out);    S_OK with a counted item or an owned copy,
//                                              S_FALSE to end the batch, or a failure
//   bool in_sync();                            false: VFW_E_ENUM_OUT_OF_SYNC until Reset
//   void resync();                             Reset: take the owner's set again
//   auto lock();                               held for each call (NoLock when none)
// Two kinds are provided: a snapshot of items taken at creation (Snapshot), and a live walk
// over an owner's numbered items that may notice when the owner's set changes (OwnerItems).
#pragma once

#include <concepts>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "dshow/com_object.h"
#include "dshow/interfaces.h"
#include "dshow/scoped_lock.h"

namespace vtl::dshow {

// Next(0, ...): S_OK; E_INVALIDARG; or E_INVALIDARG checked even before the array pointer.
enum class ZeroCount { kOk, kInvalid, kInvalidFirst };
// When Skip answers S_FALSE: only past the end; when a non-zero skip reaches the end; or
// whenever the position ends at the end (Skip(0) at the end included).
enum class SkipFalse { kPastEnd, kReachesEnd, kAtEnd };
// The entries Next did not fill: left as they are; nulled up to the count asked for; or
// nulled only within the batch it was to fill (one entry without a counter). Either kind of
// nulling also zeroes *fetched first.
enum class Unfilled { kLeft, kNulled, kNulledInBatch };

struct EnumAnswers {
  ZeroCount zero_count = ZeroCount::kOk;
  // Next(n > 1) without a fetched counter hands out one item instead of E_INVALIDARG.
  bool one_without_fetched = false;
  Unfilled unfilled = Unfilled::kLeft;
  SkipFalse skip_false = SkipFalse::kPastEnd;
  // Next checks the sync first, then answers S_FALSE at the end before it looks at its
  // arguments.
  bool end_first = false;
};

// The platform's own answers.
inline constexpr EnumAnswers kStrictAnswers{};

// Self: the class derived from this one under which a family names its enumerator, so that
// Create and Clone make that class (void: this one).
template <class Interface, const IID& kIid, class Source, EnumAnswers kAnswers = kStrictAnswers, class Self = void>
class Enumerator : public ComObject<Interface, kIid> {
 public:
  using Item = typename Source::Item;
  using Made = std::conditional_t<std::is_void_v<Self>, Enumerator, Self>;

  template <class... A>
  requires std::constructible_from<Source, A&&...>
  explicit Enumerator(A&&... args) : source_(std::forward<A>(args)...) {}

  // Creates one with the source built from args (S_OK, E_POINTER or E_OUTOFMEMORY).
  template <class... A>
  static HRESULT Create(Interface** out, A&&... args) {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) Made(std::forward<A>(args)...);
    return *out ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT Next(ULONG n, Item* out, ULONG* fetched) override {
    [[maybe_unused]] auto held = source_.lock();
    constexpr bool kNulls = kAnswers.unfilled != Unfilled::kLeft;
    if constexpr (kAnswers.end_first) {
      if (!source_.in_sync()) return VFW_E_ENUM_OUT_OF_SYNC;
      if (kNulls && fetched) *fetched = 0;
      if (pos_ >= source_.count()) return S_FALSE;
    }
    if (kNulls && fetched) *fetched = 0;
    if (kAnswers.zero_count == ZeroCount::kInvalidFirst && n == 0) return E_INVALIDARG;
    if (!out) return E_POINTER;
    if (!source_.in_sync()) return VFW_E_ENUM_OUT_OF_SYNC;
    if (n == 0) {
      if (fetched) *fetched = 0;
      return kAnswers.zero_count == ZeroCount::kOk ? S_OK : E_INVALIDARG;
    }
    ULONG want = n;
    if (n > 1 && !fetched) {
      if (!kAnswers.one_without_fetched) return E_INVALIDARG;
      want = 1;
    }
    ULONG got = 0;
    HRESULT hr = S_OK;
    for (size_t count = source_.count(); got < want && pos_ < count; ++got, ++pos_) {
      hr = source_.fetch(pos_, &out[got]);
      if (hr != S_OK) break;
    }
    if (kNulls)
      for (ULONG i = got; i < (kAnswers.unfilled == Unfilled::kNulled ? n : want); ++i) out[i] = Item{};
    if (FAILED(hr) && got == 0) return hr;  // a failure after some items ends the batch
    if (fetched) *fetched = got;
    return got == n ? S_OK : S_FALSE;
  }

  HRESULT Skip(ULONG n) override {
    [[maybe_unused]] auto held = source_.lock();
    if (!source_.in_sync()) return VFW_E_ENUM_OUT_OF_SYNC;
    size_t count = source_.count();
    size_t left = pos_ < count ? count - pos_ : 0;
    bool at_end = false;
    switch (kAnswers.skip_false) {
      case SkipFalse::kPastEnd: at_end = n > left; break;
      case SkipFalse::kReachesEnd: at_end = n > 0 && n >= left; break;
      case SkipFalse::kAtEnd: at_end = n >= left; break;
    }
    pos_ = n > left ? count : pos_ + n;
    return at_end ? S_FALSE : S_OK;
  }

  HRESULT Reset() override {
    [[maybe_unused]] auto held = source_.lock();
    source_.resync();
    pos_ = 0;
    return S_OK;
  }

  HRESULT Clone(Interface** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    [[maybe_unused]] auto held = source_.lock();
    if (!source_.in_sync()) return VFW_E_ENUM_OUT_OF_SYNC;
    *out = new (std::nothrow) Made(static_cast<const Made&>(*this));
    return *out ? S_OK : E_OUTOFMEMORY;
  }

 protected:
  Enumerator(const Enumerator& o) : source_(o.source_), pos_(o.pos_) {}
  Enumerator& operator=(const Enumerator&) = delete;
  ~Enumerator() override = default;

  Source& source() { return source_; }

 private:
  Source source_;
  size_t pos_ = 0;
};

// ----- sources

// A snapshot of values taken at creation. Hold(v) is called for every value the snapshot
// keeps, Drop(v) when it lets one go, Make(v, out) hands one out.
template <class Value, class ItemT, class Traits>
class Snapshot {
 public:
  using Item = ItemT;
  explicit Snapshot(std::vector<Value> values) : values_(std::move(values)) {
    for (Value& v : values_) Traits::hold(v);
  }
  // From values of another type that a Value is made from (raw pointers for ComPtr values).
  template <class V>
  explicit Snapshot(const std::vector<V>& values) {
    values_.reserve(values.size());
    for (const V& v : values) values_.emplace_back(v);
    for (Value& v : values_) Traits::hold(v);
  }
  Snapshot(const Snapshot& o) : values_(o.values_) {
    for (Value& v : values_) Traits::hold(v);
  }
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() {
    for (Value& v : values_) Traits::drop(v);
  }

  size_t count() const { return values_.size(); }
  HRESULT fetch(size_t i, Item* out) { return Traits::make(values_[i], out); }
  bool in_sync() const { return true; }
  void resync() {}
  NoLock lock() { return {}; }

 private:
  std::vector<Value> values_;
};

// Counted items (pins, filters): the snapshot holds a reference on each, Next hands out another.
template <class I>
struct CountedTraits {
  static void hold(ComPtr<I>&) {}
  static void drop(ComPtr<I>&) {}
  static HRESULT make(const ComPtr<I>& p, I** out) {
    *out = ComPtr<I>(p).detach();
    return S_OK;
  }
};
template <class I>
using CountedSnapshot = Snapshot<ComPtr<I>, I*, CountedTraits<I>>;

// Media types: the snapshot keeps deep copies, Next hands out task-memory copies.
struct MediaTypeTraits {
  static void hold(AM_MEDIA_TYPE& mt);  // replaces the shallow copy with a deep one
  static void drop(AM_MEDIA_TYPE& mt);
  static HRESULT make(const AM_MEDIA_TYPE& mt, AM_MEDIA_TYPE** out);
};
using MediaTypeSnapshot = Snapshot<AM_MEDIA_TYPE, AM_MEDIA_TYPE*, MediaTypeTraits>;

// A live walk over an owner's numbered items; the enumerator holds the owner. Access says
// how: static size_t count(Owner*), static HRESULT fetch(Owner*, size_t, Item*) and, when
// the owner has one, static auto lock(Owner*). With kVersioned the owner's version (Access's
// static LONG version(Owner*) when it has one, else the owner's version()) is taken at
// creation and Reset, and a change answers VFW_E_ENUM_OUT_OF_SYNC; the count is taken at
// the same times.
template <class Owner, class Access, bool kVersioned = false>
class OwnerItems {
 public:
  using Item = typename Access::Item;
  OwnerItems(Owner* owner) : owner_(owner) { resync(); }  // NOLINT: built from the owner
  OwnerItems(const OwnerItems& o) : owner_(o.owner_), version_(o.version_), count_(o.count_) {}
  OwnerItems& operator=(const OwnerItems&) = delete;

  size_t count() const { return count_; }
  HRESULT fetch(size_t i, Item* out) { return Access::fetch(owner_.get(), i, out); }
  bool in_sync() const {
    if constexpr (kVersioned) return version() == version_;
    return true;
  }
  void resync() {
    if constexpr (kVersioned) version_ = version();
    count_ = Access::count(owner_.get());
  }
  auto lock() {
    if constexpr (requires { Access::lock(owner_.get()); })
      return Access::lock(owner_.get());
    else
      return NoLock{};
  }
  Owner* owner() const { return owner_.get(); }

 private:
  LONG version() const {
    if constexpr (requires { Access::version(owner_.get()); })
      return Access::version(owner_.get());
    else
      return owner_->version();
  }

  ComPtr<Owner> owner_;
  LONG version_ = 0;
  size_t count_ = 0;
};

}  // namespace vtl::dshow
