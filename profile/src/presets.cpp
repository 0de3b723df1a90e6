/*
 * Reads encoding presets from an XML stream and appends them to the list, keeping most values as
 * the text found in the file.
 */
#include "profile/presets.h"

#include "profile/system.h"
#include "profile/xml.h"

using namespace vtl;

// Returns -1 without adding anything when the root element has another name, otherwise 0, even if
// no preset was found. Presets already in the list stay, so reading twice adds the entries twice.
int PresetList::Read(std::wistream& in) {
  XmlDocument doc;
  read_xml_document(in, doc);
  const XmlElement& root = doc.root();
  if (root.name() != L"vantrel_preset") return -1;
  for (const XmlElement* child = root.first_child(); child; child = child->next_sibling()) {
    const XmlElement& e = *child;
    if (e.name() != L"preset") continue;
    EncodingPreset p;
    p.m_strName = e.child_text(L"name");
    p.m_strDescription = e.child_text(L"description");
    if (const XmlElement* video = e.find_child(L"video")) {
      p.m_strVideoFormat = video->child_text(L"format");
      p.m_strProfile = video->child_text(L"profile");
      p.m_strLevel = video->child_text(L"level");
      // Width and height go through a number and back, so the text takes one form, such as
      // 640x480. Without a size element the preset's size text is not set.
      if (const XmlElement* size = video->find_child(L"size"))
        p.m_strSize = std::to_wstring(text_to_int(size->child_text(L"width")).value) + L"x" +
                      std::to_wstring(text_to_int(size->child_text(L"height")).value);
      p.m_strFrameRate = video->child_text(L"frame_rate");
      p.m_strVideoDataRate = video->child_text(L"datarate");
    }
    if (const XmlElement* audio = e.find_child(L"audio")) {
      p.m_strSampleRate = audio->child_text(L"sample_rate");
      p.m_strChannels = audio->child_text(L"channels");
      p.m_strAudioFormat = audio->child_text(L"format");
      p.m_strAudioDataRate = audio->child_text(L"datarate");
    }
    presets_.push_back(p);
  }
  return 0;
}
