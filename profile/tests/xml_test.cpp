#include <gtest/gtest.h>
#include <algorithm>
#include <functional>

#include <random>
#include <sstream>

#include "profile/xml.h"
#include "test_util.h"

using namespace vtl;

using namespace testutil;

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
    for (size_t i = 0; i < e.child_count(); ++i) out += (i ? L"," : L"") + brief(e.child(i));
    out += L")";
  }
  return out;
}

struct ReaderCase {
  const char* what;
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
    {"divergence: self-closing tag is a start tag named with the slash, never closed", L"<a><b/></a>", L"a(b/)",
     true},
    {"mismatched end tag flags the element and its ancestors but does not close it",
     L"<a><b></c></b></a>", L"a(b)", true},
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

TEST(XmlReader, CasesTable) {
  for (const auto& c : kReaderCases) {
    SCOPED_TRACE(c.what);
    XmlDocument doc = parse(c.input);
    EXPECT_EQ(brief(doc.root()), c.tree);
    EXPECT_EQ(doc.has_error(), c.error);
  }
}

TEST(XmlReader, ErrorFlagsReachAncestorsOnly) {
  XmlDocument doc = parse(L"<a><ok>1</ok><b></c></b></a>");
  ASSERT_EQ(doc.root().child_count(), 2u);
  EXPECT_FALSE(doc.root().child(0).has_error());
  EXPECT_TRUE(doc.root().child(1).has_error());
  EXPECT_TRUE(doc.root().has_error());
  EXPECT_TRUE(doc.has_error());
}

TEST(XmlReader, ErrorDetailNamesTheElement) {
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"<a><b></c></b></a>", L"the end tag \"c\" does not close the element \"b\""},
      {L"<vantrel_profile><capture><video>", L"the input ends inside the element \"video\""},
      {L"<a><b/></a>", L"the end tag \"a\" does not close the element \"b/\""},
      {L"no markup", L"the input holds no element"},
      {L"<a>fine</a>", L""},
  };
  for (const auto& [input, detail] : cases) EXPECT_EQ(parse(input).error_detail(), detail) << input;
}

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
    if (t.kind == kXmlText && t.text.empty()) break;
    got.emplace_back(t.kind, t.text);
  }
  std::vector<std::pair<int, std::wstring>> want{
      {kXmlStartTag, L"a b"}, {kXmlText, L"t t "}, {kXmlProcessingInstruction, L" p ?"}, {kXmlDeclaration, L"x"},
      {kXmlEndTag, L"a"}};
  EXPECT_EQ(got, want);
}

TEST(XmlReader, HundredThousandDeepNestingNeitherOverflowsNorLosesLevels) {
  const int kDepth = 100000;
  std::wstring s;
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
  EXPECT_TRUE(cut.has_error());
}

// ---------------------------------------------------------------- writer

TEST(XmlWriter, ExactBytes) {
  XmlElement r(L"r", L"");
  XmlElement a(L"a", L"");
  a.add_child(L"b", L"1");
  r.append_child(a);
  XmlDocument doc;
  doc.set_root(r);
  EXPECT_EQ(write(doc),
            L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
            L"<r>\r\n"
            L"    <a>\r\n"
            L"        <b>1</b>\r\n"
            L"    </a>\r\n"
            L"</r>\r\n");

  XmlDocument single;
  XmlElement only(L"r", L"t & \"q\" > x");
  only.parse_attributes(L"k=\"v\"");
  only.add_child(L"e", L"");
  single.set_root(only);
  EXPECT_EQ(write(single),
            L"<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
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
  deep.add_child(L"y", L"").add_child(L"z", L"");
  XmlElement& stored = r.child(0).append_child(deep);
  EXPECT_EQ(stored.depth(), 2);
  EXPECT_EQ(stored.child(0).child(0).depth(), 4);
}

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
  bytes += std::string(4095 - bytes.size(), 'x') + "\r\n";  // a CR LF pair split across buffer refills
  std::istringstream src(bytes);
  Latin1IStream text(src.rdbuf(), true);
  std::wstring got((std::istreambuf_iterator<wchar_t>(text)), std::istreambuf_iterator<wchar_t>());
  EXPECT_EQ(got.substr(0, 7), L"a\nb\rc\xE9x");
  EXPECT_EQ(got.back(), L'\n');
  EXPECT_EQ(got.size(), bytes.size() - 2);

  std::istringstream src2(bytes);
  Latin1IStream bin(src2.rdbuf(), false);
  std::wstring raw((std::istreambuf_iterator<wchar_t>(bin)), std::istreambuf_iterator<wchar_t>());
  EXPECT_EQ(raw, widen_latin1(bytes));

  std::ostringstream dst;
  Latin1OStream out(dst.rdbuf());
  out << L"A\x20AC" << L"B\xFF\r\n";
  out.flush();
  EXPECT_EQ(dst.str(), "A?B\xFF\r\n") << "a character without a single-byte form loses nothing around it";
}

// ---------------------------------------------------------------- real peers

// Random trees with XML-legal names and Latin-1 texts without '<' or '&' (attribute values also
// without '>', which ends a tag in this dialect), written by our writer:
// xmllint must accept every file, and python's xml.etree must see the tree our reader sees.
TEST(XmlInterop, RandomTreesPassXmllintAndMatchPythonEtree) {
  if (run("command -v xmllint >/dev/null && command -v python3 >/dev/null") != 0) GTEST_SKIP() << "peers missing";
  std::mt19937 rng(20261212);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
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
      do {
        int r = pick(10);
        c = r < 6 ? static_cast<wchar_t>(0x20 + pick(0x5F)) : r < 9 ? static_cast<wchar_t>(0xA0 + pick(0x60))
                                                                    : (attribute ? L' ' : (pick(2) ? L'\t' : L'\n'));
      } while (c == L'<' || c == L'&' || (attribute && (c == L'"' || c == L'>')) || (c == L'>' && s.ends_with(L"]]")));
      s += c;
    }
    return s;
  };
  std::function<XmlElement(int)> make_tree = [&](int depth) {
    XmlElement e(make_name(), make_text(false));
    std::vector<std::wstring> used;
    for (int i = pick(3); i > 0; --i) {
      std::wstring n = make_name();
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
      std::ofstream f(path, std::ios::binary);
      Latin1OStream out(f.rdbuf());
      write_xml_document(out, doc);
    }
    // Read back as a text-mode read does, so line ends match what an XML parser reports.
    std::ifstream f(path, std::ios::binary);
    Latin1IStream in(f.rdbuf(), true);
    XmlDocument back;
    read_xml_document(in, back);
    EXPECT_FALSE(back.has_error()) << path;
    ours += dump(back.root()) + "\n";
    files += " " + path.string();
  }
  std::string lint;
  EXPECT_EQ(run("xmllint --noout" + files + " 2>&1", &lint), 0) << lint;

  const std::string script = (dir.path() / "dump.py").string();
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
  ASSERT_EQ(run("python3 " + script + files, &theirs), 0);
  EXPECT_EQ(ours, theirs);
}

}  // namespace
