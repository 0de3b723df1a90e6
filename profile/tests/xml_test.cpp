/*
 * Checks the XML layer from bytes to tree and back: streams decode bytes to wide characters, the
 * reader builds a tree from tokens, and the writer turns a tree into indented text again. Tables
 * of cases pin down the reader's own dialect and the choice of encoding, and compare trees through
 * a short readable form. Other tests push on limits, such as very deep nesting and sequences split
 * between buffer refills. The last test writes random trees and compares this reader's view of
 * them with that of outside XML tools.
 */
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <iterator>

#include <random>
#include <sstream>

#include "profile/xml.h"
#include "test_util.h"

using namespace vtl;

using namespace testutil;
using namespace std::string_literals;

namespace {

// Readable form of a tree for expectations: name{text}[k=v,...](children...)
std::wstring brief(const XmlElement& e) {
  std::wstring out = e.name();
  if (!e.text().empty()) out += L"{" + e.text() + L"}";
  if (!e.attributes().empty()) {
    out += L"[";
    for (size_t i = 0; i < e.attributes().size(); ++i)
      out += (i ? L"," : L"") + e.attributes()[i].name + L"=" + e.attributes()[i].value;
    out += L"]";
  }
  if (e.child_count()) {
    out += L"(";
    // Recurses once per level, which suits the small trees of these tests; the test with 100000
    // levels walks down with a loop instead.
    for (const XmlElement* c = e.first_child(); c; c = c->next_sibling())
      out += (c == e.first_child() ? L"" : L",") + brief(*c);
    out += L")";
  }
  return out;
}

// One input with the tree it must give, in the form brief writes, and the document's error flag.
// The tree is checked for faulty input as well, because the reader keeps what it could read.
struct ReaderCase {
  const char* what;
  // A string object and not a plain pointer, so that a case can hold NUL characters by giving its
  // length: 19 characters in the input and 12 in the expected tree.
  std::wstring input;
  std::wstring tree;
  bool error;
};

// Reader behaviour, including where this dialect deliberately differs from standard XML.
const ReaderCase kReaderCases[] = {
    {"prolog, comments, stray text and BOM characters before the root are skipped",
     L"\xFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<!-- c -->junk</x>\xFFFE<r>1</r>", L"r{1}", false},
    {"ISO-8859-1 declaration is accepted too", L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>1</r>", L"r{1}",
     false},
    {"text runs around a child are joined", L"<a>x<b>y</b>z</a>", L"a{xz}(b{y})", false},
    {"leading white space of a text run is lost, trailing kept", L"<a>  v  </a>", L"a{v  }", false},
    {"indentation between children makes no text", L"<a>\r\n    <b>1</b>\r\n</a>", L"a(b{1})", false},
    {"an empty element in the short form is closed where it opens", L"<a><b/></a>", L"a(b)", false},
    {"the short form keeps attributes and the text around it", L"<a>x<b k=\"1\" />y<c/></a>", L"a{xy}(b[k=1],c)",
     false},
    {"a root in the short form is the whole document", L"<vantrel_profile/>", L"vantrel_profile", false},
    {"an element in the short form does not close its parent", L"<a><b/>", L"a(b)", true},
    {"mismatched end tag flags the element and its ancestors but does not close it", L"<a><b></c></b></a>", L"a(b)",
     true},
    {"end tag with a blank after the name does not close", L"<a></a ></a>", L"a", true},
    {"names compare case-sensitively", L"<a></A>", L"a", true},
    {"only U+0020 separates the name: a tab joins the name", L"<a\tx=\"1\">t", L"a\tx=\"1\"{t}", true},
    {"attribute after a blank", L"<a x=\"1\"  y = \"2\"></a>", L"a[x=1,y=2]", false},
    {"single-quoted value stops the attribute walk silently", L"<a x='1' y=\"2\"></a>", L"a", false},
    {"'>' inside a quoted value ends the tag", L"<a x=\"1>2\">t</a>", L"a{2\">t}", false},
    {"divergence: a comment ends at its first '>'", L"<a>p<!-- x > y -->q</a>", L"a{py -->q}", false},
    {"divergence: entities are kept verbatim", L"<a x=\"&lt;\">&lt;&amp;&#65;</a>", L"a{&lt;&amp;&#65;}[x=&lt;]",
     false},
    {"divergence: CDATA is not recognised", L"<a><![CDATA[x]]></a>", L"a", false},
    {"file cut off inside the root keeps what was read", L"<r><a>1</a><b>", L"r(a{1},b)", true},
    {"cut inside a tag", L"<r><a>1</a><b", L"r(a{1},b)", true},
    {"anything after the root is ignored", L"<r>1</r><s>2</s>junk", L"r{1}", false},
    {"empty input has no root", L"", L"", true},
    {"text without any element", L"just text", L"", true},
    {"only a comment", L"<!-- nothing -->", L"", true},
    {"embedded NUL characters are ordinary characters", std::wstring(L"<a>\0x<b\0>\0</b\0></a>", 19),
     std::wstring(L"a{\0x}(b\0{\0})", 12), false},
    {"the character after a marker belongs to the tag, even '>'", L"<r><>x>y</>x></r>", L"r(>x{y})", false},
};

// Two cases show how the rules combine. In <a x="1>2">t</a> the tag ends at the first '>', which
// leaves a value without its closing quote and so no attribute, and 2">t becomes text. In <a></a
// ></a> the name with the blank does not match, so the error is flagged but the element stays open
// until the last tag closes it.
TEST(XmlReader, CasesTable) {
  for (const auto& c : kReaderCases) {
    SCOPED_TRACE(c.what);
    XmlDocument doc = parse(c.input);
    EXPECT_EQ(brief(doc.root()), c.tree);
    EXPECT_EQ(doc.has_error(), c.error);
  }
}

// The wrong end tag lies inside b, so b and the root above it are flagged, while the sibling ok,
// which was closed properly, is not.
TEST(XmlReader, ErrorFlagsReachAncestorsOnly) {
  XmlDocument doc = parse(L"<a><ok>1</ok><b></c></b></a>");
  ASSERT_EQ(doc.root().child_count(), 2u);
  EXPECT_FALSE(doc.root().child(0).has_error());
  EXPECT_TRUE(doc.root().child(1).has_error());
  EXPECT_TRUE(doc.root().has_error());
  EXPECT_TRUE(doc.has_error());
}

TEST(XmlReader, ErrorDetailNamesTheElement) {
  // The detail describes the first problem met. In the third case the end tag a fails to close c
  // and the input then also ends inside c, but the mismatch is what is reported. For input that is
  // cut off, the innermost open element is named.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"<a><b></c></b></a>", L"the end tag \"c\" does not close the element \"b\""},
      {L"<vantrel_profile><capture><video>", L"the input ends inside the element \"video\""},
      {L"<a><b/><c></a>", L"the end tag \"a\" does not close the element \"c\""},
      {L"no markup", L"the input holds no element"},
      {L"<a>fine</a>", L""},
  };
  for (const auto& [input, detail] : cases) EXPECT_EQ(parse(input).error_detail(), detail) << input;
}

// A missing child and an empty one both give an empty text, so only find_child tells them apart.
// Of several children with the same name the first is found.
TEST(XmlReader, AccessorsAndDepths) {
  XmlDocument doc = parse(L"<r><k>1</k><k>2</k><e></e><n><m>x</m></n></r>");
  const XmlElement& r = doc.root();
  EXPECT_EQ(r.child_text(L"k"), L"1");
  ASSERT_NE(r.find_child(L"e"), nullptr);
  EXPECT_EQ(r.child_text(L"e"), L"");
  EXPECT_EQ(r.find_child(L"missing"), nullptr);
  EXPECT_EQ(r.child_text(L"missing"), L"");
  EXPECT_EQ(r.find_child(L"m"), nullptr) << "only direct children are searched";
  EXPECT_EQ(r.depth(), 0);
  EXPECT_EQ(r.find_child(L"n")->depth(), 1);
  EXPECT_EQ(r.find_child(L"n")->find_child(L"m")->depth(), 2);
}

TEST(XmlReader, TokenKinds) {
  std::wistringstream in(L"  <a b>t t <? p ?><!x></a>");
  std::vector<std::pair<int, std::wstring>> got;
  for (;;) {
    XmlToken t = next_xml_token(in);
    // An empty text token marks the end of the input, and without this test the loop would not
    // stop.
    if (t.kind == kXmlText && t.text.empty()) break;
    got.emplace_back(t.kind, t.text);
  }
  // White space before the first tag gives no token, whereas the blank after "t t" stays in the
  // text. Tokens hold what lies between the markers, so the processing instruction keeps its
  // closing question mark.
  std::vector<std::pair<int, std::wstring>> want{{kXmlStartTag, L"a b"},
                                                 {kXmlText, L"t t "},
                                                 {kXmlProcessingInstruction, L" p ?"},
                                                 {kXmlDeclaration, L"x"},
                                                 {kXmlEndTag, L"a"}};
  EXPECT_EQ(got, want);
}

TEST(XmlReader, HundredThousandDeepNestingNeitherOverflowsNorLosesLevels) {
  const int kDepth = 100000;
  std::wstring s;
  // Each level takes seven characters for its two tags, so eight per level also leaves room for
  // the x in the middle.
  s.reserve(kDepth * 8);
  for (int i = 0; i < kDepth; ++i) s += L"<d>";
  s += L"x";
  for (int i = 0; i < kDepth; ++i) s += L"</d>";
  // Read from a file of single-byte text, as every reader of the system does.
  TempDir dir;
  write_bytes(dir.path() / "deep.xml", narrow_latin1(s));
  std::ifstream file(dir.path() / "deep.xml", std::ios::binary);
  Latin1IStream in(file.rdbuf());
  XmlDocument doc;
  read_xml_document(in, doc);
  EXPECT_FALSE(doc.has_error());
  const XmlElement* e = &doc.root();
  // The count includes the root, while depth starts from 0 at the root, so the innermost element
  // is level 100000 at depth 99999.
  int levels = 1;
  while (e->child_count()) {
    e = &e->child(0);
    ++levels;
  }
  EXPECT_EQ(levels, kDepth);
  EXPECT_EQ(e->depth(), kDepth - 1);
  EXPECT_EQ(e->text(), L"x");
  XmlElement copy(doc.root());  // deep copy and both destructions must not recurse either
  EXPECT_TRUE(copy == doc.root());

  // The same input cut off: every level flagged, still no crash.
  XmlDocument cut = parse(s.substr(0, kDepth * 3));
  // Three characters per level is exactly the run of start tags, so no element is closed before
  // the input ends.
  EXPECT_TRUE(cut.has_error());
}

// ---------------------------------------------------------------- writer

// The tree keeps names and texts in a compact byte form: every wide character value comes
// back unchanged, whatever the reader or a writer put there.
TEST(XmlReader, EveryCharacterValueReadsBackFromTheTree) {
  std::wstring all;
  // Many of the values sit on either side of a point where a UTF-8 style sequence grows by a byte,
  // such as 0x7F and 0x80 or 0x7FF and 0x800. Surrogates and values beyond Unicode are included as
  // well. Keeping them all apart needs a wchar_t of 32 bits.
  for (uint32_t c : {0x0u,      0x41u,     0x7Fu,      0x80u,      0xFFu,       0x7FFu,      0x800u,
                     0xD800u,   0xDFFFu,   0xFFFDu,    0xFFFFu,    0x10000u,    0x10FFFFu,   0x110000u,
                     0x1FFFFFu, 0x200000u, 0x3FFFFFFu, 0x4000000u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu})
    all.push_back(static_cast<wchar_t>(c));
  XmlElement e(all, all);
  e.append_text(all);
  EXPECT_EQ(e.name(), all);
  EXPECT_EQ(e.text(), all + all);
  EXPECT_TRUE(e.has_name(all));
  XmlElement parent(L"p", L"");
  parent.add_child(all, L"x");
  ASSERT_NE(parent.find_child(all), nullptr);
  EXPECT_EQ(parent.child_text(all), L"x");
  // The first character is NUL, so a comparison that stopped there would take this five-character
  // prefix for the whole name. Names must be compared over their full length.
  EXPECT_EQ(parent.find_child(all.substr(0, 5)), nullptr);
}

// Fixes the layout byte for byte: CR LF line ends, four blanks per level, and an element without
// children on one line.
TEST(XmlWriter, ExactBytes) {
  XmlElement r(L"r", L"");
  XmlElement a(L"a", L"");
  a.add_child(L"b", L"1");
  r.append_child(a);
  XmlDocument doc;
  doc.set_root(r);
  EXPECT_EQ(write(doc),
            L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            L"<r>\r\n"
            L"    <a>\r\n"
            L"        <b>1</b>\r\n"
            L"    </a>\r\n"
            L"</r>\r\n");

  XmlDocument single;
  // Text in front of a child stays on the line of the start tag, and the ampersand, quotes and '>'
  // are written as they stand. The empty child is written as a pair of tags, not in the short
  // form.
  XmlElement only(L"r", L"t & \"q\" > x");
  only.parse_attributes(L"k=\"v\"");
  only.add_child(L"e", L"");
  single.set_root(only);
  EXPECT_EQ(write(single),
            L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
            L"<r k=\"v\">t & \"q\" > x\r\n"
            L"    <e></e>\r\n"
            L"</r>\r\n");
}

TEST(XmlWriter, AppendChildStoresACopyWithNestingDepths) {
  XmlElement r(L"r", L"");
  XmlElement a(L"a", L"");
  r.append_child(a);
  a.add_child(L"late", L"");  // added after appending: does not reach the tree
  EXPECT_EQ(r.child(0).child_count(), 0u);
  XmlElement deep(L"x", L"");
  // The call to add_child returns the new child, so the chain nests z inside y and does not make
  // them siblings.
  deep.add_child(L"y", L"").add_child(L"z", L"");
  XmlElement& stored = r.child(0).append_child(deep);
  // Depths are set anew for the whole copied branch: under a at depth 1, x becomes 2, y 3 and z 4.
  EXPECT_EQ(stored.depth(), 2);
  EXPECT_EQ(stored.child(0).child(0).depth(), 4);
}

// Trailing blanks are part of the round trip, but leading ones could not be, since the reader
// drops them. The indentation the writer adds must not come back as text, or the trees would
// differ.
TEST(XmlWriter, WrittenTreeReadsBack) {
  XmlElement r(L"vantrel_profile", L"");
  XmlElement p(L"preset", L"");
  p.add_child(L"name", L"A & B \xE9\xFF");
  p.add_child(L"description", L"trailing  ");
  p.add_child(L"empty", L"");
  r.append_child(p);
  XmlDocument doc;
  doc.set_root(r);
  XmlDocument back = parse(write(doc));
  EXPECT_FALSE(back.has_error());
  EXPECT_TRUE(back.root() == r) << brief(back.root());
}

TEST(Latin1Streams, BytesAndLineEnds) {
  std::string bytes = "a\r\nb\rc\xE9";
  // Padding to 4095 bytes puts the CR at offset 4095, the last byte of a 4096-byte block, and the
  // LF at the start of the next one.
  bytes += std::string(4095 - bytes.size(), 'x') + "\r\n";  // a CR LF pair split across buffer refills
  std::istringstream src(bytes);
  Latin1IStream text(src.rdbuf(), true);
  // The extra parentheses around the first iterator keep the compiler from reading this as a
  // function declaration.
  std::wstring got((std::istreambuf_iterator<wchar_t>(text)), std::istreambuf_iterator<wchar_t>());
  EXPECT_EQ(got.substr(0, 7), L"a\nb\rc\xE9x");
  EXPECT_EQ(got.back(), L'\n');
  // Two CR LF pairs lose one character each; the lone CR between b and c is not part of a pair and
  // stays.
  EXPECT_EQ(got.size(), bytes.size() - 2);

  // The first stream has used up its source, so the reading without line-end translation needs a
  // new one.
  std::istringstream src2(bytes);
  Latin1IStream bin(src2.rdbuf(), false);
  std::wstring raw((std::istreambuf_iterator<wchar_t>(bin)), std::istreambuf_iterator<wchar_t>());
  EXPECT_EQ(raw, widen_latin1(bytes));

  std::ostringstream dst;
  Latin1OStream out(dst.rdbuf());
  // The literal is split after the euro sign because a hex escape takes in all the hex digits that
  // follow, and B is one.
  out << L"A\x20AC" << L"B\xFF\r\n";
  // The characters may still be in the stream's buffer, so they are pushed out before the bytes
  // are looked at.
  out.flush();
  EXPECT_EQ(dst.str(), "A?B\xFF\r\n") << "a character without a single-byte form loses nothing around it";
}

// Bytes to decode, with the encoding the stream must settle on and the text it must deliver. An
// encoding declaration is part of the delivered text, and a byte order mark is not.
struct DecodeCase {
  const char* what;
  std::string bytes;
  TextEncoding encoding;
  std::wstring text;
};

// Encodes text as UTF-16 without a mark; a case that needs one puts it in front. A lone surrogate
// in the input would pass through as a single unit.
std::string utf16(std::wstring_view text, bool little_endian) {
  std::string out;
  for (wchar_t wc : text) {
    uint32_t c = static_cast<uint32_t>(wc);
    std::vector<uint32_t> units;
    // A character beyond 16 bits becomes a surrogate pair. For 0x1F3AC the remainder is 0xF3AC,
    // whose upper part 0x3C gives 0xD83C and whose lower ten bits 0x3AC give 0xDFAC.
    if (c >= 0x10000)
      units = {0xD800 + ((c - 0x10000) >> 10), 0xDC00 + ((c - 0x10000) & 0x3FF)};
    else
      units = {c};
    for (uint32_t u : units) {
      char lo = static_cast<char>(u & 0xFF), hi = static_cast<char>(u >> 8);
      out += little_endian ? std::string{lo, hi} : std::string{hi, lo};
    }
  }
  return out;
}

// Has to be defined before the table of decode cases, which is built from it: objects in one file
// are initialised in the order of their definitions.
const std::string kUtf8Decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// Greek, Chinese, Arabic and a character beyond the 16-bit range.
const std::wstring kMixed = L"\x39A\x3B1\x3BB\x3B7\x3BC\x3AD\x3C1\x3B1 \x4F60\x597D \x645\x631\x62D\x628\x627 \x1F3AC";

// Some literals are broken up because a letter such as c or d after a hex escape would be taken as
// another digit of it. The UTF-16 case with NUL bytes carries the s suffix, since a plain literal
// would end at the first of them. Single bytes under a UTF-16 declaration are read as Latin-1,
// because the bytes themselves contradict the declaration.
const DecodeCase kDecodeCases[] = {
    {"UTF-8 declared", kUtf8Decl + "<r>" + utf8_from_wide(kMixed) + "</r>", TextEncoding::kUtf8,
     widen_latin1(kUtf8Decl) + L"<r>" + kMixed + L"</r>"},
    {"encoding name in single quotes and lower case", "<?xml version='1.0' encoding = 'utf-8'?>\xC3\xA9",
     TextEncoding::kUtf8, L"<?xml version='1.0' encoding = 'utf-8'?>\xE9"},
    {"UTF-8 mark without a declaration", "\xEF\xBB\xBF<r>\xE2\x82\xAC</r>", TextEncoding::kUtf8, L"<r>\x20AC</r>"},
    {"UTF-16LE with its mark", "\xFF\xFE" + utf16(L"<r>" + kMixed + L"</r>", true), TextEncoding::kUtf16LE,
     L"<r>" + kMixed + L"</r>"},
    {"UTF-16BE with its mark", "\xFE\xFF" + utf16(L"<r>" + kMixed + L"</r>", false), TextEncoding::kUtf16BE,
     L"<r>" + kMixed + L"</r>"},
    {"UTF-16LE declaration without a mark", utf16(L"<?xml?><r>\x3A9</r>", true), TextEncoding::kUtf16LE,
     L"<?xml?><r>\x3A9</r>"},
    {"older files: single bytes under a UTF-16 declaration read as before",
     "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r>\xE9t\xE9</r>", TextEncoding::kLatin1,
     L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><r>\xE9t\xE9</r>"},
    {"ISO-8859-1 declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\xC3\xA9", TextEncoding::kLatin1,
     L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\xC3\xA9"},
    {"no declaration: single bytes", "<r>\xC3\xA9</r>", TextEncoding::kLatin1, L"<r>\xC3\xA9</r>"},
    {"malformed UTF-8 reads as replacement characters, one per bad byte, and loses nothing around it",
     kUtf8Decl + "a\xC3(b\xC0\xAF"
                 "c\xED\xA0\x80"
                 "d\xF4\x90\x80\x80"
                 "e\xFF"
                 "f\xE2\x82",
     TextEncoding::kUtf8,
     widen_latin1(kUtf8Decl) + L"a\xFFFD(b\xFFFD\xFFFD"
                               L"c\xFFFD\xFFFD\xFFFD"
                               L"d\xFFFD\xFFFD\xFFFD\xFFFD"
                               L"e\xFFFD"
                               L"f\xFFFD\xFFFD"},
    {"lone surrogates and an odd last byte in UTF-16",
     "\xFF\xFE"
     "a\0\x00\xD8"
     "b\0\x00\xDC"
     "c\0d"s,
     TextEncoding::kUtf16LE,
     L"a\xFFFD"
     L"b\xFFFD"
     L"c\xFFFD"},
    {"empty input", "", TextEncoding::kLatin1, L""},
};

std::wstring read_all(std::wistream& in) {
  return std::wstring((std::istreambuf_iterator<wchar_t>(in)), std::istreambuf_iterator<wchar_t>());
}

TEST(XmlStreams, DecodeByMarkOrDeclaration) {
  for (const auto& c : kDecodeCases) {
    SCOPED_TRACE(c.what);
    std::istringstream src(c.bytes);
    XmlIStream in(src.rdbuf());
    // Compared in hex so that a failure shows the character values whatever the terminal can
    // display.
    EXPECT_EQ(hex(read_all(in)), hex(c.text));
    EXPECT_EQ(in.encoding(), c.encoding);
  }
}

TEST(XmlStreams, SequencesSplitAcrossRefillsAndTextModeLineEnds) {
  // A 3-byte, a 4-byte and a CR LF pair straddle the 4096-byte refill boundaries.
  std::string bytes = kUtf8Decl + "\r\n";
  std::wstring want = widen_latin1(kUtf8Decl) + L"\n";
  for (int block = 1; block <= 3; ++block) {
    // Fills up to one byte short of the block's end, so the next sequence begins on its last byte.
    // In the first round 40 bytes are there already, 4055 are added, and the 3-byte character
    // takes offsets 4095 to 4097.
    size_t pad = block * 4096 - 1 - bytes.size();
    bytes += std::string(pad, 'x');
    want += std::wstring(pad, L'x');
    const wchar_t c = block == 1 ? L'\x4F60' : block == 2 ? L'\x1F3AC' : L'\r';
    bytes += block == 3 ? std::string("\r\n") : utf8_from_wide(std::wstring(1, c));
    want += block == 3 ? L"\n" : std::wstring(1, c);
  }
  bytes += "\r";  // a CR at the very end is kept
  want += L"\r";
  std::istringstream src(bytes);
  XmlIStream in(src.rdbuf(), true);
  EXPECT_EQ(read_all(in), want);

  // The mark takes 2 bytes and the letters 4092, so the high surrogate lies at offsets 4094 and
  // 4095 and the low one begins at 4096.
  std::string le = "\xFF\xFE" + utf16(std::wstring(2046, L'y') + L"\x1F3AC\r\nz", true);  // the pair spans 4096
  std::istringstream src16(le);
  XmlIStream in16(src16.rdbuf(), true);
  EXPECT_EQ(read_all(in16), std::wstring(2046, L'y') + L"\x1F3AC\nz");
}

TEST(XmlStreams, WriterTextIsUtf8AndReadsBackUnchanged) {
  XmlElement r(L"r", L"");
  r.add_child(L"\x3B1", L"\xE9\x20AC");
  r.add_child(L"t", kMixed);
  XmlDocument doc;
  doc.set_root(r);
  std::ostringstream bytes;
  {
    // The inner scope ends this stream before the bytes are compared, so nothing can be left
    // waiting in its buffer.
    XmlOStream out(bytes.rdbuf());
    write_xml_document(out, doc);
  }
  // Element names are encoded like texts: the alpha used as a name becomes the bytes CE B1 in both
  // of its tags.
  EXPECT_EQ(bytes.str(), kUtf8Decl + "\r\n<r>\r\n    <\xCE\xB1>\xC3\xA9\xE2\x82\xAC</\xCE\xB1>\r\n    <t>" +
                             utf8_from_wide(kMixed) + "</t>\r\n</r>\r\n");
  std::istringstream src(bytes.str());
  XmlIStream in(src.rdbuf());
  XmlDocument back;
  read_xml_document(in, back);
  EXPECT_FALSE(back.has_error());
  EXPECT_TRUE(back.root() == r) << dump(back.root());
}

// ---------------------------------------------------------------- real peers

// Random trees with XML-legal names and texts in several scripts (Latin-1, Greek, Chinese,
// Arabic, and characters beyond the 16-bit range) without '<' or '&' (attribute values also
// without '>', which ends a tag in this dialect), written by our writer:
// xmllint must accept every file, and python's xml.etree must see the tree our reader sees.
TEST(XmlInterop, RandomTreesPassXmllintAndMatchPythonEtree) {
  if (run("command -v xmllint >/dev/null && command -v python3 >/dev/null") != 0) GTEST_SKIP() << "peers missing";
  // The fixed seed makes a failing tree come back on the next run. Numbers are reduced with a
  // plain remainder because the results of the standard distributions may differ between
  // libraries.
  std::mt19937 rng(20261212);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Gives one to eight characters. Digits, '-' and '.' come only from the second set, because an
  // XML name may not begin with them.
  auto make_name = [&] {
    static const std::wstring first = L"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_";
    static const std::wstring rest = first + L"0123456789-.";
    std::wstring s(1, first[pick(static_cast<int>(first.size()))]);
    for (int i = pick(8); i > 0; --i) s += rest[pick(static_cast<int>(rest.size()))];
    return s;
  };
  auto make_text = [&](bool attribute) {
    std::wstring s;
    for (int i = pick(12); i > 0; --i) {
      wchar_t c;
      // Draws again until the character is allowed in its place. In text a '>' is refused only
      // after "]]", a sequence XML forbids there; in an attribute the double quote is refused too,
      // since it would end the value.
      do {
        static const wchar_t kScripts[][2] = {
            {0xA0, 0x60}, {0x391, 0x38}, {0x4E00, 0x5000}, {0x621, 0x2A}, {0x1F600, 0x40}};
        // Half of the draws are printable ASCII, a quarter come from the chosen script and a
        // quarter are white space. Attributes get only blanks, because an XML parser turns tabs
        // and line ends in their values into blanks and the two views would differ.
        int r = pick(12);
        const wchar_t* script = kScripts[pick(5)];
        c = r < 6   ? static_cast<wchar_t>(0x20 + pick(0x5F))
            : r < 9 ? static_cast<wchar_t>(script[0] + pick(script[1]))
                    : (attribute ? L' ' : (pick(2) ? L'\t' : L'\n'));
      } while (c == L'<' || c == L'&' || (attribute && (c == L'"' || c == L'>')) || (c == L'>' && s.ends_with(L"]]")));
      s += c;
    }
    return s;
  };
  // Held in a std::function because a lambda has no name by which to call itself. Elements at
  // depth 4 get no children, so a tree has at most five levels.
  std::function<XmlElement(int)> make_tree = [&](int depth) {
    XmlElement e(make_name(), make_text(false));
    std::vector<std::wstring> used;
    for (int i = pick(3); i > 0; --i) {
      std::wstring n = make_name();
      // An attribute name may occur only once in an XML element, so a repeated draw is dropped and
      // the element gets fewer attributes.
      if (std::find(used.begin(), used.end(), n) != used.end()) continue;
      used.push_back(n);
      e.parse_attributes(n + L"=\"" + make_text(true) + L"\"");
    }
    if (depth < 4)
      for (int i = pick(4); i > 0; --i) e.append_child(make_tree(depth + 1));
    return e;
  };

  TempDir dir;
  const int kTrees = 40;
  std::string ours;
  std::string files;
  for (int t = 0; t < kTrees; ++t) {
    XmlDocument doc;
    doc.set_root(make_tree(0));
    auto path = dir.path() / ("t" + std::to_string(t) + ".xml");
    {
      // The scope ends the XML stream first and then the file, in reverse order of declaration, so
      // the file is complete before it is opened for reading.
      std::ofstream f(path, std::ios::binary);
      XmlOStream out(f.rdbuf());
      write_xml_document(out, doc);
    }
    // Read back as a text-mode read does, so line ends match what an XML parser reports.
    std::ifstream f(path, std::ios::binary);
    XmlIStream in(f.rdbuf(), true);
    XmlDocument back;
    read_xml_document(in, back);
    EXPECT_FALSE(back.has_error()) << path;
    // One line per tree, in the order the files are listed, to match what the script prints for
    // the same list.
    ours += dump(back.root()) + "\n";
    files += " " + path.string();
  }
  std::string lint;
  EXPECT_EQ(run("xmllint --noout" + files + " 2>&1", &lint), 0) << lint;

  const std::string script = (dir.path() / "dump.py").string();
  // The script removes leading white space from each run of text, as this reader does, and joins
  // the runs around the children. The characters to strip are listed because the default of lstrip
  // would also take U+00A0, which the random texts can hold. Names and texts are printed as hex
  // codes, so the output does not depend on the console's encoding.
  write_bytes(script, R"PY(import sys, xml.etree.ElementTree as ET
WS = ' \t\n\r\x0b\x0c'
def hx(s): return ''.join('%x.' % ord(c) for c in s)
def dump(e):
    runs = [e.text or ''] + [c.tail or '' for c in e]
    out = '(' + hx(e.tag) + ' ' + hx(''.join(r.lstrip(WS) for r in runs)) + ' ['
    out += ''.join(hx(k) + '=' + hx(v) + ';' for k, v in e.attrib.items()) + ']'
    return out + ''.join(dump(c) for c in e) + ')'
for p in sys.argv[1:]:
    print(dump(ET.parse(p).getroot()))
)PY");
  std::string theirs;
  // Stops here on failure, since comparing against missing output would only add noise.
  ASSERT_EQ(run("python3 " + script + files, &theirs), 0);
  EXPECT_EQ(ours, theirs);
}

}  // namespace
