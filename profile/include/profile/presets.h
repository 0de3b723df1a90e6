// The ready-made video and audio settings of "presets.xml", kept as the texts found in the file.
#pragma once

#include <istream>
#include <string>
#include <vector>

struct EncodingPreset {
  std::wstring m_strName;
  std::wstring m_strDescription;
  std::wstring m_strVideoFormat;
  std::wstring m_strSize;  // "%dx%d", only when the preset has a video/size element
  std::wstring m_strFrameRate;
  std::wstring m_strVideoDataRate;
  std::wstring m_strProfile;
  std::wstring m_strLevel;
  std::wstring m_strSampleRate;
  std::wstring m_strChannels;
  std::wstring m_strAudioFormat;
  std::wstring m_strAudioDataRate;
  bool operator==(const EncodingPreset&) const = default;
};

class PresetList {
 public:
  // Appends one record per "preset" element, in file order. 0 when the root element is
  // "vantrel_preset", -1 (nothing added) otherwise. The parse-error flag is not consulted.
  int Read(std::wistream& in);

  size_t size() const { return presets_.size(); }
  bool empty() const { return presets_.empty(); }
  const EncodingPreset& operator[](size_t i) const { return presets_[i]; }
  auto begin() const { return presets_.begin(); }
  auto end() const { return presets_.end(); }

 private:
  std::vector<EncodingPreset> presets_;
};
