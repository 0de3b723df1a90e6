// Fuzz target for the XML reader: any byte string, in whatever encoding it claims, must decode
// and parse without a crash or hang, give a tree whose depths are nesting levels, and write back
// out as UTF-8 that decodes to the very characters written.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "profile/xml.h"

using namespace vtl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream raw(bytes);
  XmlIStream in(raw.rdbuf());
  XmlDocument doc;
  read_xml_document(in, doc);

  // Elements with their nesting levels; depth() walks up the tree, so it is asked only
  // where that is short.
  std::vector<std::pair<const XmlElement*, int32_t>> work{{&doc.root(), 0}};
  int32_t max_depth = 0;
  if (doc.root().depth() != 0) std::abort();
  while (!work.empty()) {
    auto [e, depth] = work.back();
    work.pop_back();
    max_depth = std::max(max_depth, depth);
    size_t children = 0;
    for (const XmlElement* c = e->first_child(); c; c = c->next_sibling(), ++children) {
      if (depth < 256 && c->depth() != depth + 1) std::abort();
      if (c->has_error() && !e->has_error()) std::abort();  // errors reach every ancestor
      work.emplace_back(c, depth + 1);
    }
    if (children != e->child_count()) std::abort();
  }
  if (doc.root().has_error() && !doc.has_error()) std::abort();
  // Indentation makes written size quadratic in depth; deep trees are covered by the reader.
  if (max_depth > 256) return 0;

  // Written out and read again: no crash (the dialect has no escapes, so names and texts
  // holding '<', '>' or blanks need not survive).
  std::wostringstream out;
  write_xml_document(out, doc);
  std::ostringstream utf8;
  {
    XmlOStream wide(utf8.rdbuf());
    write_xml_document(wide, doc);
  }
  std::istringstream utf8_in(utf8.str());
  XmlIStream decoded(utf8_in.rdbuf());
  std::wstring back((std::istreambuf_iterator<wchar_t>(decoded)), std::istreambuf_iterator<wchar_t>());
  if (back != out.str()) std::abort();
  std::wistringstream again(out.str());
  XmlDocument doc2;
  read_xml_document(again, doc2);
  return 0;
}
