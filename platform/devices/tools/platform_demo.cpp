// Lists the capture devices, then captures a few seconds from the test-pattern camera and the
// tone microphone through a graph into raw files, and says how to look at them.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "devices/builtin.h"
#include "dshow/base.h"
#include "dshow/dshow.h"
#include "win/text.h"

using namespace vtl::dshow;

namespace {

// Runs two independent source-to-file paths in one graph and reports the outcome as an exit code:
// 0 for success, 1 for a failure and 2 for bad arguments. While main sleeps, samples arrive in
// each writer's OnReceive, which appends them to its file and keeps a count and the first error.
// main reads those only after Finish has stopped the writer and closed its file, so the totals are
// final and the file sizes include buffered data.
int Fail(const char* what, HRESULT hr) {
  std::fprintf(stderr, "Error: %s failed with error %x\n", what, static_cast<unsigned>(hr));
  return 1;
}

// An empty category answers S_FALSE, which is a success code, so the test is against S_OK rather
// than FAILED. A device whose property bag cannot be opened is skipped and the listing goes on.
void ListCategory(ICreateDevEnum* devenum, REFCLSID category, const char* title) {
  std::printf("%s:\n", title);
  ComPtr<IEnumMoniker> e;
  if (devenum->CreateClassEnumerator(category, e.put(), 0) != S_OK) {
    std::printf("  (none)\n");
    return;
  }
  ComPtr<IMoniker> m;
  while (e->Next(1, m.put(), nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    if (FAILED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()))) continue;
    VARIANT v{};
    v.vt = VT_BSTR;
    if (SUCCEEDED(bag->Read(L"FriendlyName", &v, nullptr))) std::printf("  %s\n", vtl::win::ToUtf8(v.bstrVal).c_str());
    // Frees the string that Read allocated; v is set to VT_BSTR with a null pointer beforehand, so
    // clearing it is also valid when Read stored nothing.
    VariantClear(&v);
  }
}

// Appends every sample to a file. (The platform's File Writer places samples at the byte
// offsets their times give, as a multiplexer expects; raw capture wants them in sequence.)
// The first failed write is kept, so that the run can name the file and the system's reason.
class RawDump : public BaseFilter {
 public:
  explicit RawDump(FILE* f) : BaseFilter(GUID_NULL), file_(f), in_(this) {}
  ~RawDump() override {
    // Stop returns once no streaming thread is inside the filter, so OnReceive cannot be writing
    // when the file is closed. After Finish, file_ is null and nothing is closed twice.
    Stop();
    if (file_) std::fclose(file_);
  }
  int GetPinCount() override { return 1; }
  BasePin* GetPin(int) override { return &in_; }
  // Read without a lock, so ask after Finish, when no more samples can arrive.
  long samples() const { return in_.samples; }
  // Writes out what is buffered and closes the file; the errno of the first failure, or 0.
  int Finish() {
    Stop();
    if (file_ && std::fflush(file_) != 0 && !in_.error) in_.error = errno;
    // fclose stands before the error test so that the file is closed even when an earlier write or
    // flush has already failed; only the recording of errno is skipped then.
    if (file_ && std::fclose(file_) != 0 && !in_.error) in_.error = errno;
    file_ = nullptr;
    return in_.error;
  }

 private:
  struct In : BaseInputPin {
    explicit In(RawDump* f) : BaseInputPin(f, L"In"), owner(f) {}
    // Accepts whatever type the source offers, as the bytes are written without being interpreted.
    HRESULT CheckMediaType(const AM_MEDIA_TYPE*) override { return S_OK; }
    HRESULT OnReceive(IMediaSample* s) override {
      BYTE* p = nullptr;
      s->GetPointer(&p);
      // The filled part of the buffer, which can be shorter than its full size.
      const size_t n = static_cast<size_t>(s->GetActualDataLength());
      if (std::fwrite(p, 1, n, owner->file_) != n) {
        // EIO stands in when errno is 0, because Finish reports 0 as success and the failure would
        // otherwise be lost.
        if (!error) error = errno ? errno : EIO;
        return STG_E_MEDIUMFULL;
      }
      // Counts complete writes only; a short write has already returned.
      ++samples;
      return S_OK;
    }
    RawDump* owner;
    long samples = 0;
    int error = 0;
  };
  FILE* file_;
  In in_;
};

// Creates the file and its writer; on failure says which file and why.
bool AddWriter(IGraphBuilder* graph, const std::string& path, const wchar_t* name, ComPtr<IBaseFilter>* out) {
  // Binary mode keeps newline bytes in the samples from being translated; an existing file is
  // emptied.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "Error: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  // From here the filter owns the FILE and closes it in its destructor, including when AddFilter
  // fails.
  out->attach(new RawDump(f));
  const HRESULT hr = graph->AddFilter(out->get(), name);
  if (FAILED(hr)) Fail("adding the writer", hr);
  return SUCCEEDED(hr);
}

// Gives -1 when the file cannot be examined, which main's <= 0 test treats like an empty one.
long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::string out_dir = ".";
  for (int i = 1; i < argc; ++i) {
    // An option given last, without its value, fails this test and ends in the usage message.
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      // A whole number or a decimal fraction of seconds, up to an hour; anything else is refused
      // rather than run for some other time.
      const char* text = argv[++i];
      char* end = nullptr;
      seconds = std::strtod(text, &end);
      // For "3s" strtod yields 3 but leaves end on the "s", so it is refused. The range test is
      // written as a negation so that NaN, which fails every comparison, is refused too.
      if (end == text || *end != '\0' || !(seconds > 0 && seconds <= 3600)) {
        std::fprintf(stderr, "%s: --seconds %s: give a number of seconds above 0 and at most 3600\n", argv[0], text);
        return 2;
      }
    } else if (!std::strcmp(argv[i], "--out") && i + 1 < argc) {
      out_dir = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--out FOLDER]\n", argv[0]);
      return 2;
    }
  }
  vtl::devices::EnsureBuiltInDevicesRegistered();

  ComPtr<ICreateDevEnum> devenum;
  HRESULT hr = CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC, IID_ICreateDevEnum, devenum.put_void());
  if (FAILED(hr)) return Fail("creating the device enumerator", hr);
  ListCategory(devenum.get(), CLSID_VideoInputDeviceCategory, "Video capture devices");
  ListCategory(devenum.get(), CLSID_AudioInputDeviceCategory, "Audio capture devices");

  ComPtr<IGraphBuilder> graph;
  hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, IID_IGraphBuilder, graph.put_void());
  if (FAILED(hr)) return Fail("creating the filter graph", hr);
  ComPtr<ICaptureGraphBuilder2> builder;
  hr = CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC, IID_ICaptureGraphBuilder2,
                        builder.put_void());
  if (FAILED(hr)) return Fail("creating the capture graph builder", hr);
  // RenderStream must work in the same graph that the sources and writers are added to.
  builder->SetFiltergraph(graph.get());

  ComPtr<IBaseFilter> camera, microphone, video_writer, audio_writer;
  if (FAILED(hr = vtl::devices::CreateTestPatternCamera(vtl::devices::kCameraName, camera.put())))
    return Fail("opening the camera", hr);
  if (FAILED(hr = vtl::devices::CreateToneMicrophone(vtl::devices::kMicrophoneName, microphone.put())))
    return Fail("opening the microphone", hr);
  graph->AddFilter(camera.get(), L"SOURCE");
  graph->AddFilter(microphone.get(), L"AUDIO SOURCE");
  const std::string video_path = out_dir + "/capture_640x480_yuy2_30fps.yuv";
  const std::string audio_path = out_dir + "/capture_44100_s16le_stereo.pcm";
  if (!AddWriter(graph.get(), video_path, L"Video Writer", &video_writer) ||
      !AddWriter(graph.get(), audio_path, L"Audio Writer", &audio_writer))
    return 1;
  if (FAILED(hr = builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, camera.get(), nullptr,
                                        video_writer.get())))
    return Fail("connecting the camera", hr);
  if (FAILED(hr = builder->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, microphone.get(), nullptr,
                                        audio_writer.get())))
    return Fail("connecting the microphone", hr);

  ComPtr<IMediaControl> control;
  graph->QueryInterface(IID_IMediaControl, control.put_void());
  std::printf("Capturing %.1f s ...\n", seconds);
  if (FAILED(hr = control->Run())) return Fail("running the graph", hr);
  // The fraction is cut to whole milliseconds: 2.5 becomes 2500. The 3600 limit gives at most
  // 3,600,000, which fits a 32-bit long.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(seconds * 1000)));
  control->Stop();

  int rc = 0;
  for (const auto& [writer, path] :
       {std::pair{video_writer.get(), &video_path}, std::pair{audio_writer.get(), &audio_path}}) {
    // The cast holds because AddWriter put a RawDump in both pointers. Both writers are finished
    // even if the first reports an error.
    if (const int e = static_cast<RawDump*>(writer)->Finish()) {
      std::fprintf(stderr, "Error: writing %s failed: %s\n", path->c_str(), std::strerror(e));
      rc = 1;
    }
  }
  const long vbytes = FileSize(video_path), abytes = FileSize(audio_path);
  const long frames = static_cast<RawDump*>(video_writer.get())->samples();
  const long buffers = static_cast<RawDump*>(audio_writer.get())->samples();
  std::printf("%s: %ld bytes, %ld frames\n", video_path.c_str(), vbytes, frames);
  // One second is 44100 frames of 4 bytes (two channels of 16 bits), so 529200 bytes print as 3.00
  // s.
  std::printf("%s: %ld bytes in %ld buffers, %.2f s\n", audio_path.c_str(), abytes, buffers, abytes / (44100.0 * 4));
  std::printf("View: ffplay -f rawvideo -pixel_format yuyv422 -video_size 640x480 -framerate 30 %s\n",
              video_path.c_str());
  std::printf("Listen: ffplay -f s16le -ar 44100 -ac 2 %s\n", audio_path.c_str());
  // Catches a run that failed no write but delivered nothing; after a reported write error it
  // stays quiet. If both files are empty, video is named.
  if (rc == 0 && (vbytes <= 0 || abytes <= 0)) {
    std::fprintf(stderr, "Error: the capture wrote no %s\n", vbytes <= 0 ? "video" : "audio");
    rc = 1;
  }
  return rc;
}
