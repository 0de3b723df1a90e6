// Finds the machine's cameras and microphones and registers them with the system device
// enumerator, after the built-in devices. This archive is linked whole, so the first scan
// runs in every program that links platform_devices.
#include <alsa/asoundlib.h>
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "alsa_pcm.h"
#include "devices/real.h"
#include "devices/video_device.h"
#include "dshow/runtime.h"
#include "win/text.h"

namespace vtl::devices {
namespace {

// "name", "name #2", "name #3"... in the order found.
void MakeUnique(std::vector<RealDevice>& devices) {
  std::map<std::wstring, int> seen;
  for (RealDevice& d : devices) {
    const int n = ++seen[d.name];
    if (n > 1) d.name += L" #" + std::to_wstring(n);
  }
}

// The "video<N>" nodes of the device folder, by number.
std::vector<RealDevice> ScanVideo() {
  const char* env = std::getenv(kVideoDeviceFolderVariable);
  const std::string folder = env && *env ? env : "/dev";
  std::vector<std::pair<long, std::string>> nodes;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* e = readdir(dir)) {
      const char* name = e->d_name;
      if (std::strncmp(name, "video", 5) != 0 || !name[5]) continue;
      char* end = nullptr;
      const long n = std::strtol(name + 5, &end, 10);
      if (*end || n < 0) continue;
      nodes.emplace_back(n, folder + "/" + name);
    }
    closedir(dir);
  }
  std::sort(nodes.begin(), nodes.end());
  std::vector<RealDevice> out;
  for (const auto& [n, path] : nodes) {
    int err = 0;
    std::unique_ptr<VideoDevice> d = CurrentVideoBackend().Open(path, &err);
    if (!d || !d->can_capture()) continue;
    std::string card = d->card();
    if (card.empty()) card = path;
    out.push_back({CLSID_VideoInputDeviceCategory, ::vtl::win::FromUtf8(card), path});
  }
  MakeUnique(out);
  return out;
}

std::string Hint(void* hint, const char* id) {
  char* v = snd_device_name_get_hint(hint, id);
  std::string s = v ? v : "";
  std::free(v);
  return s;
}

void Silent(const char*, int, const char*, int, const char*, ...) {}

// The "default" PCM and each card's own devices ("hw:CARD=..,DEV=.."), when they capture.
std::vector<RealDevice> ScanAudio() {
  std::vector<RealDevice> out;
  snd_lib_error_set_handler(&Silent);
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return out;
  for (void** h = hints; *h; ++h) {
    const std::string name = Hint(*h, "NAME"), io = Hint(*h, "IOID");
    if (io == "Output" || (name != "default" && name.rfind("hw:", 0) != 0)) continue;
    const int r = real::CapturePcm().Open(name);
    if (r < 0 && r != -EBUSY) continue;  // no capture there (a busy one is listed)
    std::string desc = Hint(*h, "DESC");
    desc = desc.substr(0, desc.find('\n'));
    out.push_back({CLSID_AudioInputDeviceCategory, ::vtl::win::FromUtf8(desc.empty() ? name : desc), name});
  }
  snd_device_name_free_hint(hints);
  MakeUnique(out);
  return out;
}

std::mutex g_m;
std::vector<DWORD> g_cookies;

std::vector<RealDevice> Register() {
  std::vector<RealDevice> devices = ScanRealDevices();
  std::lock_guard<std::mutex> l(g_m);
  for (DWORD c : g_cookies) vtl::dshow::UnregisterDevice(c);
  g_cookies.clear();
  for (const RealDevice& d : devices) {
    const bool video = d.category == CLSID_VideoInputDeviceCategory;
    g_cookies.push_back(vtl::dshow::RegisterDevice(d.category, d.name, [d, video](IBaseFilter** f) {
      return video ? CreateV4l2Source(d.name, d.path, f) : CreateAlsaSource(d.name, d.path, f);
    }));
  }
  return devices;
}

struct Registrar {
  Registrar() { Register(); }
  ~Registrar() {
    std::lock_guard<std::mutex> l(g_m);
    for (DWORD c : g_cookies) vtl::dshow::UnregisterDevice(c);
  }
} g_registrar;

}  // namespace

std::vector<RealDevice> ScanRealDevices() {
  std::vector<RealDevice> all = ScanVideo();
  for (RealDevice& d : ScanAudio()) all.push_back(std::move(d));
  return all;
}

std::vector<RealDevice> RescanRealDevices() { return Register(); }

}  // namespace vtl::devices
