// The encoder-with-preview template on a minimal encoder: what its preview pin answers under
// each set of rules the encoders choose from.
#include <gtest/gtest.h>

#include "filterkit/encoder_filter.h"
#include "minimal_encoder.h"
#include "filterkit_testing/test_pins.h"

using namespace vtl::filterkit;
using fktest::TestSink;
using fktest::TestSource;

namespace {

// Encodes nothing: only the pins and their rules are under test.
using IdleEncoder = fktest::MinimalEncoder<>;

// The two rule sets the encoders use.
constexpr PreviewRules kStrict{};
constexpr PreviewRules kLenient{
    .category_size_query = true, .null_support_fails = false, .partial_type_filters = false};

// The encoder with its input connected to a source, and a sink for the preview pin. The
// filter is released last: the source still holds the input pin's allocator until then.
struct Rig {
  struct Owner {
    IdleEncoder* f;
    ~Owner() { EXPECT_EQ(f->nondelegating()->Release(), 0u); }
  } owner;
  IdleEncoder* f;
  TestSource src;
  TestSink sink;
  explicit Rig(PreviewRules rules) : owner{new IdleEncoder(rules)}, f(owner.f) {
    MediaType t(MEDIASUBTYPE_YV12, 32, 16, 400000);
    EXPECT_EQ(src.connect(&f->in_pin(), t, video_sample_size(&t)), S_OK);
  }
  ~Rig() {
    f->Stop();
    f->preview_pin().Disconnect();
    sink.Disconnect();
    f->in_pin().Disconnect();
  }
};

TEST(EncoderTemplate, PreviewCategoryAnswersFollowTheRules) {
  struct Case {
    const char* what;
    PreviewRules rules;
    bool with_buffer;
    DWORD size;
    HRESULT expected;
    DWORD reported;  // 0: nothing reported
  };
  const Case cases[] = {
      {"strict, whole buffer", kStrict, true, sizeof(GUID), S_OK, sizeof(GUID)},
      {"strict, no buffer", kStrict, false, 0, E_POINTER, 0},
      {"strict, short buffer", kStrict, true, 8, E_UNEXPECTED, 0},
      {"lenient, whole buffer", kLenient, true, sizeof(GUID), S_OK, sizeof(GUID)},
      {"lenient, size query", kLenient, false, 0, S_OK, sizeof(GUID)},
      {"lenient, no buffer with a size", kLenient, false, sizeof(GUID), E_INVALIDARG, 0},
      {"lenient, short buffer", kLenient, true, 8, E_INVALIDARG, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r(c.rules);
    IKsPropertySet* ks = nullptr;
    ASSERT_EQ(r.f->preview_pin().QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&ks)), S_OK);
    GUID category = GUID_NULL;
    DWORD reported = 0;
    EXPECT_EQ(ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, c.with_buffer ? &category : nullptr, c.size,
                      &reported),
              c.expected);
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(category == PIN_CATEGORY_PREVIEW, c.expected == S_OK && c.with_buffer);
    EXPECT_EQ(ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_MEDIUM, nullptr, 0, &category, sizeof category, &reported),
              E_PROP_ID_UNSUPPORTED);
    EXPECT_EQ(ks->Get(IID_IUnknown, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, sizeof category, &reported),
              E_PROP_SET_UNSUPPORTED);
    EXPECT_EQ(ks->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr),
              c.rules.null_support_fails ? E_POINTER : S_OK);
    ks->Release();
  }
}

TEST(EncoderTemplate, PartialPreviewTypeNarrowsTheCandidatesOnlyWhenTheRulesSaySo) {
  MediaType rgb24(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, GUID_NULL, 0, false);
  {
    Rig r(kStrict);
    ASSERT_EQ(r.f->preview_pin().Connect(&r.sink, &rgb24), S_OK);
    EXPECT_EQ(r.f->preview_pin().connection_type().subtype, MEDIASUBTYPE_RGB24);
    EXPECT_EQ(video_width(&r.f->preview_pin().connection_type()), 32);
    EXPECT_TRUE(r.f->preview_pin().thread_running());
  }
  Rig r(kLenient);
  EXPECT_EQ(r.f->preview_pin().Connect(&r.sink, &rgb24), VFW_E_TYPE_NOT_ACCEPTED);
  EXPECT_FALSE(r.f->preview_pin().is_connected());
  EXPECT_FALSE(r.f->preview_pin().thread_running());
}

}  // namespace
