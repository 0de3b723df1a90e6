// Fuzz target for the XML reader: any byte string must parse without a crash or hang, give a
// tree whose depths are nesting levels, and write back out.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "profile/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::wistringstream in(widen_latin1(bytes));
  XmlDocument doc;
  read_xml_document(in, doc);

  std::vector<const XmlElement*> work{&doc.root()};
  while (!work.empty()) {
    const XmlElement* e = work.back();
    work.pop_back();
    for (size_t i = 0; i < e->child_count(); ++i) {
      const XmlElement& c = e->child(i);
      if (c.depth() != e->depth() + 1) std::abort();
      if (c.has_error() && !e->has_error()) std::abort();  // errors reach every ancestor
      work.push_back(&c);
    }
  }
  if (doc.root().has_error() && !doc.has_error()) std::abort();

  std::wostringstream out;
  write_xml_document(out, doc);
  std::wistringstream again(out.str());
  XmlDocument doc2;
  read_xml_document(again, doc2);
  if (doc2.root().name() != doc.root().name()) std::abort();
  return 0;
}
