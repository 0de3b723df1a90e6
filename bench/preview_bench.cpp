// The cost of the preview windows: a 720p30 capture encoded to H.264 with its input preview
// (the captured picture through "Input RGB") and its output preview (the encoder's picture)
// shown at 100% in windows of the FLTK backend on a virtual X server, against the same graph
// headless: the renderers without a window, which drop every frame unconverted (a null
// renderer's cost, and a count of the frames). Prints the cores each way (this process, and
// the X server's share in the windowed run), the extra cores the windows cost, and the
// renderers' drawn and dropped frames. Figures only, never a test.
//   preview_bench [seconds per run, default 10]
// Run it on an otherwise quiet machine: the figures are differences of two loads.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "afx/afxwin.h"
#include "afx/backend.h"
#include "afx/fltk_backend.h"
#include "vtl_bench/measure.h"
#include "devices/builtin.h"
#include "dshow/dshow.h"
#include "filterkit/factories.h"
#include "renderers/video_renderers.h"
#include "win/com.h"

extern char** environ;

namespace {

constexpr int kWidth = 1280, kHeight = 720;
constexpr int kRounds = 3;

// Seconds of processor time another process has used so far (0 when unknown).
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A virtual X server of our own, so that its processor time can be read.
struct XServer {
  pid_t pid = -1;
  std::string display;
  bool Start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args{
        "Xvfb",        "-displayfd", fd,    "-screen", "0",
        "2700x800x24", "-nolisten",  "tcp", "-noreset"};  // a reset when the last client leaves drops the next
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid, "Xvfb", nullptr, nullptr, argv.data(), environ);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid = -1;
      return false;
    }
    char buffer[32] = {};
    const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);  // the display number, once it listens
    close(fds[0]);
    if (n <= 0) return false;
    display = ":" + std::string(buffer, static_cast<size_t>(n));
    while (!display.empty() && (display.back() == '\n' || display.back() == ' ')) display.pop_back();
    return true;
  }
  ~XServer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

ComPtr<IPin> PinOf(IBaseFilter* f, PIN_DIRECTION direction, int index) {
  ComPtr<IEnumPins> pins;
  f->EnumPins(pins.put());
  for (ComPtr<IPin> p; pins && pins->Next(1, p.put(), nullptr) == S_OK; p = nullptr) {
    PIN_DIRECTION d;
    p->QueryDirection(&d);
    if (d == direction && index-- == 0) return p;
  }
  return {};
}

bool Connect(IGraphBuilder* g, IBaseFilter* from, int out, IBaseFilter* to) {
  ComPtr<IPin> o = PinOf(from, PINDIR_OUTPUT, out), i = PinOf(to, PINDIR_INPUT, 0);
  return o && i && SUCCEEDED(g->ConnectDirect(o.get(), i.get(), nullptr));
}

ComPtr<IBaseFilter> Make(REFCLSID clsid) {
  ComPtr<IBaseFilter> f;
  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void());
  return f;
}

ComPtr<IBaseFilter> MakeKit(const char* function) {
  ComPtr<IBaseFilter> f;
  create_filter(function, nullptr, IID_IBaseFilter, f.put_void());
  return f;
}

struct Figures {
  int drawn = 0, dropped = 0;
};
Figures FiguresOf(IBaseFilter* renderer) {
  Figures f;
  ComPtr<IQualProp> q;
  if (SUCCEEDED(renderer->QueryInterface(IID_IQualProp, q.put_void()))) {
    q->get_FramesDrawn(&f.drawn);
    q->get_FramesDroppedInRenderer(&f.dropped);
  }
  return f;
}

struct Result {
  bool ok = false;
  double wall = 0, cpu = 0, x_cpu = 0;
  Figures in, out;
};

// One run: the graph built, run for `seconds` after a warm-up, stopped. Windowed: the two
// renderers' windows side by side at 100% in a window shown by FLTK, its loop run here.
Result RunOnce(bool windowed, int seconds, pid_t x_server) {
  Result r;
  ComPtr<IGraphBuilder> graph;
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, graph.put_void());
  ComPtr<IBaseFilter> camera;
  vtl::devices::CreateTestPatternCamera(vtl::devices::kCameraName, camera.put());
  ComPtr<IBaseFilter> tee = Make(CLSID_InfTee), rgb = MakeKit("CreateInstance_YUV12Conversion"),
                      h264 = MakeKit("ZktEncH264CreateInstance"), sink = Make(CLSID_NullRenderer),
                      in_renderer = Make(CLSID_VideoMixingRenderer), out_renderer = Make(CLSID_VideoRenderer);
  if (!graph || !camera || !tee || !rgb || !h264 || !sink || !in_renderer || !out_renderer) {
    std::fprintf(stderr, "preview_bench: a filter could not be made\n");
    return r;
  }
  graph->AddFilter(camera.get(), L"SOURCE");
  graph->AddFilter(tee.get(), L"Video Tee");
  graph->AddFilter(h264.get(), L"H264 Compressor");
  graph->AddFilter(sink.get(), L"Encoded");
  graph->AddFilter(rgb.get(), L"Input RGB");
  graph->AddFilter(in_renderer.get(), L"Input Video Renderer");
  graph->AddFilter(out_renderer.get(), L"Output Video Renderer");
  if (!Connect(graph.get(), camera.get(), 0, tee.get()) || !Connect(graph.get(), tee.get(), 0, h264.get()) ||
      !Connect(graph.get(), h264.get(), 0, sink.get()) || !Connect(graph.get(), h264.get(), 1, out_renderer.get()) ||
      !Connect(graph.get(), tee.get(), 1, rgb.get()) || !Connect(graph.get(), rgb.get(), 0, in_renderer.get())) {
    std::fprintf(stderr, "preview_bench: the graph could not be connected\n");
    return r;
  }

  CWnd top, in_pane, out_pane;
  if (windowed) {
    top.CreateEx(0, L"", L"Vantrel preview bench", WS_POPUP | WS_CAPTION, CRect(0, 0, 2 * kWidth + 30, kHeight + 20),
                 nullptr, 0);
    in_pane.Create(L"Static", L"", WS_CHILD | WS_VISIBLE, CRect(4, 4, 8 + kWidth, 8 + kHeight), &top, 1054);
    out_pane.Create(L"Static", L"", WS_CHILD | WS_VISIBLE, CRect(16 + kWidth, 4, 20 + 2 * kWidth, 8 + kHeight), &top,
                    1056);
    top.ShowWindow(SW_SHOW);
    for (auto [renderer, pane] : {std::pair{in_renderer.get(), &in_pane}, std::pair{out_renderer.get(), &out_pane}}) {
      ComPtr<IVideoWindow> w;
      renderer->QueryInterface(IID_IVideoWindow, w.put_void());
      w->put_Owner(reinterpret_cast<OAHWND>(pane->GetSafeHwnd()));
      w->put_WindowStyle(WS_CHILD);
      w->SetWindowPosition(2, 2, kWidth, kHeight);
      w->put_MessageDrain(reinterpret_cast<OAHWND>(pane->GetSafeHwnd()));
      w->put_WindowState(SW_SHOW);
    }
  }
  ComPtr<IMediaControl> control;
  graph->QueryInterface(IID_IMediaControl, control.put_void());
  if (!control || FAILED(control->Run())) {
    std::fprintf(stderr, "preview_bench: the graph does not run\n");
    return r;
  }
  auto run_for = [&](double s) {
    const auto until = vtl::bench::Clock::now() + std::chrono::duration<double>(s);
    while (vtl::bench::Clock::now() < until) {
      if (windowed) {
        vtl::afx::PumpMessages();
        vtl::afx::CurrentBackend().WaitForEvents(20);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  };
  run_for(2.0);  // warm-up: the encoder's first frames, the windows' first paints
  const Figures in0 = FiguresOf(in_renderer.get()), out0 = FiguresOf(out_renderer.get());
  const double cpu0 = vtl::bench::process_cpu_seconds(), x0 = windowed ? ProcessCpuSeconds(x_server) : 0;
  const auto start = vtl::bench::Clock::now();
  run_for(seconds);
  r.wall = vtl::bench::seconds_since(start);
  r.cpu = vtl::bench::process_cpu_seconds() - cpu0;
  r.x_cpu = windowed ? ProcessCpuSeconds(x_server) - x0 : 0;
  const Figures in1 = FiguresOf(in_renderer.get()), out1 = FiguresOf(out_renderer.get());
  r.in = {in1.drawn - in0.drawn, in1.dropped - in0.dropped};
  r.out = {out1.drawn - out0.drawn, out1.dropped - out0.dropped};
  control->Stop();
  graph = nullptr;
  vtl::afx::PumpMessages();
  r.ok = true;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  char faults[] = "/tmp/vtl-preview-bench-XXXXXX";
  const int fd = mkstemp(faults);
  if (fd < 0) return 1;
  const std::string line = "Test Pattern Camera: fixed_size=1280x720 subtypes=YV12\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  close(fd);
  setenv("VTL_DEVICE_FAULTS", faults, 1);
  vtl::devices::EnsureBuiltInDevicesRegistered();
  vtl::renderers::EnsureVideoRenderersRegistered();
  CoInitialize(nullptr);

  std::printf(
      "preview_bench: %dx%d camera (YV12), H.264 encoder, input and output previews at 100%%, "
      "%d rounds of %d s each way\n",
      kWidth, kHeight, kRounds, seconds);
  XServer x;
  if (!x.Start()) {
    std::fprintf(stderr, "preview_bench: Xvfb could not be started\n");
    std::remove(faults);
    return 1;
  }
  setenv("DISPLAY", x.display.c_str(), 1);
  vtl::afx::FltkBackend backend;
  std::vector<double> extras;
  bool ok = true;
  // Headless and windowed in turns, so that a change of the machine's load touches both.
  for (int round = 0; round < kRounds && ok; ++round) {
    const Result headless = RunOnce(false, seconds, -1);
    vtl::afx::SetBackend(&backend);
    const Result windowed = RunOnce(true, seconds, x.pid);
    vtl::afx::SetBackend(nullptr);
    ok = headless.ok && windowed.ok;
    if (!ok) break;
    // Headless, every frame reaching a renderer is dropped uncounted by a window: frames/s.
    const double fps_h = headless.out.dropped / headless.wall, fps_w = windowed.out.drawn / windowed.wall;
    const double base = headless.cpu / headless.wall, process = windowed.cpu / windowed.wall,
                 server = windowed.x_cpu / windowed.wall;
    // The camera skips frames when the machine is short of time, and the capture and the encoder
    // cost by the frame: the headless cores are taken at the windowed run's frame rate.
    const double scaled = fps_h > 0 ? base * fps_w / fps_h : base;
    extras.push_back(process + server - scaled);
    std::printf(
        "round %d: headless %.3f cores at %.1f frames/s (%.3f at %.1f) | windowed %.3f cores + X server %.3f"
        " | extra %.3f\n",
        round + 1, base, fps_h, scaled, fps_w, process, server, extras.back());
    std::printf(
        "round %d: input preview %.1f frames/s drawn, %d dropped; output preview %.1f frames/s drawn, %d dropped\n",
        round + 1, windowed.in.drawn / windowed.wall, windowed.in.dropped, fps_w, windowed.out.dropped);
  }
  std::remove(faults);
  if (!ok) return 1;
  std::sort(extras.begin(), extras.end());
  std::printf("extra cores for the previews (median) %.3f (target <= 0.15)\n", extras[extras.size() / 2]);
  return 0;
}
