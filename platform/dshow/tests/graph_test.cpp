// The filter graph manager: naming, connections, state order, events, synchronous stop.
#include <poll.h>

#include "test_filters.h"

namespace dshow_test {
namespace {

// The table asks CoCreateInstance for one class and interface at a time, and five of its rows ask
// the same filter graph class for different interfaces. After the loop, one more creation passes
// an outer object to show that aggregation is refused.
TEST(GraphClasses, EveryPlatformClassIsCreatable) {
  struct Row {
    const GUID* clsid;
    const GUID* iid;
  };
  const Row rows[] = {
      {&CLSID_FilterGraph, &IID_IGraphBuilder},
      {&CLSID_FilterGraph, &IID_IMediaControl},
      {&CLSID_FilterGraph, &IID_IMediaEventEx},
      {&CLSID_FilterGraph, &IID_IMediaEventSink},
      {&CLSID_FilterGraph, &IID_IAMGraphStreams},
      {&CLSID_SystemClock, &IID_IReferenceClock},
      {&CLSID_CaptureGraphBuilder2, &IID_ICaptureGraphBuilder2},
      {&CLSID_SystemDeviceEnum, &IID_ICreateDevEnum},
      {&CLSID_InfTee, &IID_IBaseFilter},
      {&CLSID_NullRenderer, &IID_IBaseFilter},
      {&CLSID_FileWriter, &IID_IFileSinkFilter2},
      {&CLSID_ACMWrapper, &IID_IBaseFilter},
  };
  for (const Row& r : rows) {
    // Declared inside the loop so that each object is released before the next row creates its
    // own.
    ComPtr<IUnknown> obj;
    EXPECT_EQ(CoCreateInstance(*r.clsid, nullptr, CLSCTX_INPROC_SERVER, *r.iid, obj.put_void()), S_OK);
    EXPECT_TRUE(obj);
  }
  ComPtr<IUnknown> obj;
  ComPtr<IUnknown> outer;
  // The outer object only has to be a live, non-null IUnknown, and a graph serves for that.
  // detach() gives up the smart pointer's reference and attach() takes it over without another
  // AddRef, so the graph is released exactly once. IID_IUnknown is requested below because COM
  // allows no other interface when aggregating, which leaves aggregation itself as the reason for
  // the refusal.
  outer.attach(reinterpret_cast<IUnknown*>(NewGraph().detach()));
  EXPECT_EQ(CoCreateInstance(CLSID_InfTee, outer.get(), CLSCTX_INPROC_SERVER, IID_IUnknown, obj.put_void()),
            CLASS_E_NOAGGREGATION);
}

// Filters are added one after another to the same graph, so each row's result depends on the names
// the rows before it left behind. Every stored name is then read back from the filter and looked
// up again through the graph.
TEST(Graph, AddFilterRenamesDuplicates) {
  auto g = NewGraph();
  struct Row {
    const wchar_t* name;
    HRESULT hr;
    const wchar_t* expected;
  };
  // A taken name gets a four-digit suffix, counted up until it is free: the third SOURCE finds
  // 0001 in use and becomes SOURCE 0002. The suffix goes after the whole requested name, so asking
  // for SOURCE 0001 yields SOURCE 0001 0001 and not SOURCE 0003. Null and empty names both start
  // from Filter, which is why the empty one already counts as a duplicate. Reordering the rows
  // changes the expected names.
  const Row rows[] = {
      {L"SOURCE", S_OK, L"SOURCE"},
      {L"SOURCE", VFW_S_DUPLICATE_NAME, L"SOURCE 0001"},
      {L"SOURCE", VFW_S_DUPLICATE_NAME, L"SOURCE 0002"},
      {L"SOURCE 0001", VFW_S_DUPLICATE_NAME, L"SOURCE 0001 0001"},
      {nullptr, S_OK, L"Filter"},
      {L"", VFW_S_DUPLICATE_NAME, L"Filter 0001"},
  };
  // Keeps the test's own reference to each filter, so that the first one can be offered to the
  // graph again after the loop.
  std::vector<ComPtr<TestSink>> keep;
  for (const Row& r : rows) {
    auto f = Make(new TestSink(L"x"));
    EXPECT_EQ(g->AddFilter(f.get(), r.name), r.hr);
    FILTER_INFO info{};
    ASSERT_EQ(f->QueryFilterInfo(&info), S_OK);
    EXPECT_STREQ(info.achName, r.expected);
    EXPECT_EQ(info.pGraph, static_cast<IFilterGraph*>(g.get()));
    // QueryFilterInfo returns the graph pointer with a reference added, which the caller has to
    // release.
    if (info.pGraph) info.pGraph->Release();
    ComPtr<IBaseFilter> found;
    EXPECT_EQ(g->FindFilterByName(r.expected, found.put()), S_OK);
    EXPECT_EQ(found.get(), static_cast<IBaseFilter*>(f.get()));
    keep.push_back(f);
  }
  // The same filter object cannot be added twice, not even under a new name. This is a different
  // case from a duplicate name, which succeeds with a changed name.
  EXPECT_EQ(g->AddFilter(keep[0].get(), L"again"), E_INVALIDARG);
  EXPECT_EQ(g->AddFilter(nullptr, L"x"), E_POINTER);
  ComPtr<IBaseFilter> missing;
  EXPECT_EQ(g->FindFilterByName(L"NOPE", missing.put()), VFW_E_NOT_FOUND);
  EXPECT_FALSE(missing);

  ComPtr<IEnumFilters> e;
  ASSERT_EQ(g->EnumFilters(e.put()), S_OK);
  IBaseFilter* f[8];
  ULONG got = 0;
  // Asking for eight when the graph holds six gives S_FALSE and a count of six, so the rejected
  // adds above left no entry behind. Only the first six array slots are filled, and each holds a
  // reference to release.
  EXPECT_EQ(e->Next(8, f, &got), S_FALSE);
  EXPECT_EQ(got, 6u);
  for (ULONG i = 0; i < got; ++i) f[i]->Release();
}

// The filter in the middle is removed because it is connected on both its input and its output.
// The pins of the neighbours are checked as well as its own, since a one-sided disconnect would
// leave them pointing at a filter that has left the graph.
TEST(Graph, RemoveFilterDisconnectsBothSidesFirst) {
  auto g = NewGraph();
  auto src = Make(new TestSource(L"src"));
  src->types.push_back(MakeType(MEDIATYPE_Stream, MEDIASUBTYPE_None));
  auto mid = Make(new TestPass(L"mid"));
  auto sink = Make(new TestSink(L"sink"));
  g->AddFilter(src.get(), L"src");
  g->AddFilter(mid.get(), L"mid");
  g->AddFilter(sink.get(), L"sink");
  ASSERT_EQ(g->ConnectDirect(PinOf(src.get(), L"Out").get(), PinOf(mid.get(), L"In").get(), nullptr), S_OK);
  ASSERT_EQ(g->ConnectDirect(PinOf(mid.get(), L"Out").get(), PinOf(sink.get(), L"In").get(), nullptr), S_OK);

  EXPECT_EQ(g->RemoveFilter(mid.get()), S_OK);
  EXPECT_FALSE(src->pin.IsConnected());
  EXPECT_FALSE(sink->pin.IsConnected());
  EXPECT_FALSE(mid->in.IsConnected());
  EXPECT_FALSE(mid->out.IsConnected());
  // The filter must also forget its graph when it leaves, and the graph must forget the filter, so
  // a second removal finds nothing.
  EXPECT_EQ(mid->graph(), nullptr);
  EXPECT_EQ(g->RemoveFilter(mid.get()), VFW_E_NOT_FOUND);
  EXPECT_EQ(g->RemoveFilter(nullptr), E_POINTER);
}

// The failing calls come first, while the pins are still free, and a connection that works follows
// on the same two pins. That shows the failures left nothing behind that blocks a later attempt.
TEST(Graph, ConnectDirectChecksPinsAndTypes) {
  auto g = NewGraph();
  auto src = Make(new TestSource(L"src"));
  src->types.push_back(MakeType(MEDIATYPE_Video, MEDIASUBTYPE_YV12));
  auto sink = Make(new TestSink(L"sink"));
  sink->accept = MEDIASUBTYPE_YUY2;
  // Never added to the graph, so its pin exists but is foreign to this graph.
  auto outsider = Make(new TestSink(L"outsider"));
  g->AddFilter(src.get(), L"src");
  g->AddFilter(sink.get(), L"sink");
  auto out = PinOf(src.get(), L"Out");
  auto in = PinOf(sink.get(), L"In");

  struct Row {
    IPin* a;
    IPin* b;
    HRESULT hr;
  };
  const Row rows[] = {
      {nullptr, in.get(), E_POINTER},
      {out.get(), PinOf(outsider.get(), L"In").get(), VFW_E_NOT_IN_GRAPH},
      {in.get(), out.get(), VFW_E_INVALID_DIRECTION},
      {out.get(), in.get(), VFW_E_NO_ACCEPTABLE_TYPES},  // the sink refuses YV12
  };
  for (const Row& r : rows) EXPECT_EQ(g->ConnectDirect(r.a, r.b, nullptr), r.hr);
  // A refused attempt must not leave either pin half connected.
  EXPECT_FALSE(src->pin.IsConnected());
  EXPECT_FALSE(sink->pin.IsConnected());

  AM_MEDIA_TYPE bad = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24);
  // With an explicit type only that type is tried, and its refusal is reported as such. With a
  // null type, as in the table above, the failure means that no candidate type was accepted.
  EXPECT_EQ(g->ConnectDirect(out.get(), in.get(), &bad), VFW_E_TYPE_NOT_ACCEPTED);
  FreeMediaType(bad);

  // Only the sink's accepted subtype changes here, which shows that the type was the sole
  // obstacle. The repeated call then fails because the pins are now in use.
  sink->accept = MEDIASUBTYPE_YV12;
  EXPECT_EQ(g->ConnectDirect(out.get(), in.get(), nullptr), S_OK);
  EXPECT_EQ(g->ConnectDirect(out.get(), in.get(), nullptr), VFW_E_ALREADY_CONNECTED);
  AM_MEDIA_TYPE mt{};
  ASSERT_EQ(in->ConnectionMediaType(&mt), S_OK);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_YV12);
  // ConnectionMediaType fills in a copy whose format block belongs to the caller.
  FreeMediaType(mt);
}

// The source proposes PCM alone and the sink takes only float, so the pins cannot agree if the
// choice is left to the source. ConnectDirect stops at that failure, while Connect goes on to try
// the types the receiving pin lists.
TEST(Graph, ConnectEnumeratesTheOtherPinsTypes) {
  auto g = NewGraph();
  auto src = Make(new TestSource(L"src"));
  src->types.push_back(MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, 1));
  src->types.push_back(MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_IEEE_FLOAT, 2));
  src->propose_first_only = true;  // its own Connect proposes PCM only
  auto sink = Make(new TestSink(L"sink"));
  sink->accept = MEDIASUBTYPE_IEEE_FLOAT;
  // Accepting a type is not enough for this path: the sink must also list it, so that enumerating
  // its pin offers something the source can agree to.
  sink->types.push_back(MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_IEEE_FLOAT, 2));
  g->AddFilter(src.get(), L"src");
  g->AddFilter(sink.get(), L"sink");
  auto out = PinOf(src.get(), L"Out");
  auto in = PinOf(sink.get(), L"In");

  EXPECT_TRUE(FAILED(g->ConnectDirect(out.get(), in.get(), nullptr)));
  EXPECT_EQ(g->Connect(out.get(), in.get()), S_OK);
  EXPECT_EQ(sink->pin.media_type().subtype, MEDIASUBTYPE_IEEE_FLOAT);
}

// Covers both calls before a connection exists, while the graph is stopped and while it is
// running. Changing connections needs a stopped graph.
TEST(Graph, DisconnectAndReconnect) {
  auto g = NewGraph();
  auto src = Make(new TestSource(L"src"));
  src->types.push_back(MakeType(MEDIATYPE_Video, MEDIASUBTYPE_YV12));
  auto sink = Make(new TestSink(L"sink"));
  g->AddFilter(src.get(), L"src");
  g->AddFilter(sink.get(), L"sink");
  auto out = PinOf(src.get(), L"Out");
  auto in = PinOf(sink.get(), L"In");
  EXPECT_EQ(g->Reconnect(out.get()), VFW_E_NOT_CONNECTED);
  ASSERT_EQ(g->ConnectDirect(out.get(), in.get(), nullptr), S_OK);

  EXPECT_EQ(g->Reconnect(in.get()), S_OK);  // from either end
  EXPECT_TRUE(src->pin.IsConnected());
  EXPECT_TRUE(sink->pin.IsConnected());

  ComPtr<IMediaControl> mc;
  g->QueryInterface(IID_IMediaControl, mc.put_void());
  src->frames = -1;
  src->interval_ms = 5;
  ASSERT_EQ(mc->Run(), S_OK);
  // Both calls are refused while running, so the connection is still whole when the graph stops
  // and the later Disconnect has something to undo.
  EXPECT_EQ(g->Reconnect(out.get()), VFW_E_NOT_STOPPED);
  EXPECT_EQ(g->Disconnect(out.get()), VFW_E_NOT_STOPPED);
  ASSERT_EQ(mc->Stop(), S_OK);

  // Disconnect is one-sided, as on the platform.
  EXPECT_EQ(g->Disconnect(out.get()), S_OK);
  EXPECT_FALSE(src->pin.IsConnected());
  EXPECT_TRUE(sink->pin.IsConnected());
  // The other end has to be disconnected by a call of its own. Repeating it on a free pin is no
  // error and returns S_FALSE.
  EXPECT_EQ(g->Disconnect(in.get()), S_OK);
  EXPECT_EQ(g->Disconnect(in.get()), S_FALSE);
}

TEST(Graph, AFailedReconnectionKeepsTheConnectionItHad) {
  auto g = NewGraph();
  auto src = Make(new TestSource(L"src"));
  src->types.push_back(MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, 1));
  src->types.push_back(MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_IEEE_FLOAT, 2));
  src->propose_first_only = true;
  auto sink = Make(new TestSink(L"sink"));
  sink->accept = MEDIASUBTYPE_IEEE_FLOAT;
  g->AddFilter(src.get(), L"src");
  g->AddFilter(sink.get(), L"sink");
  auto out = PinOf(src.get(), L"Out");
  // Passing the second type explicitly gets round the source's habit of proposing only its first
  // one. That makes a connection the source could not negotiate again by itself.
  ASSERT_EQ(g->ConnectDirect(out.get(), PinOf(sink.get(), L"In").get(), &src->types[1]), S_OK);
  EXPECT_TRUE(FAILED(g->Reconnect(out.get())));  // the source alone proposes PCM only
  // Both ends must still be connected with the original float type, so a failed Reconnect does not
  // cost the graph a working link.
  EXPECT_TRUE(src->pin.IsConnected());
  EXPECT_TRUE(sink->pin.IsConnected());
  EXPECT_EQ(sink->pin.media_type().subtype, MEDIASUBTYPE_IEEE_FLOAT);
}

// The three filters write to one shared log, so the order of its entries is the order in which the
// graph called them.
TEST(Graph, StateChangesGoDownstreamFirst) {
  StateLog log;
  auto g = NewGraph();
  // Added upstream first, so list order and graph order disagree.
  auto src = Make(new TestSource(L"src", &log));
  src->types.push_back(MakeType(MEDIATYPE_Stream, MEDIASUBTYPE_None));
  src->frames = 0;
  auto mid = Make(new TestPass(L"mid", &log));
  auto sink = Make(new TestSink(L"sink", &log));
  g->AddFilter(src.get(), L"src");
  g->AddFilter(mid.get(), L"mid");
  g->AddFilter(sink.get(), L"sink");
  ASSERT_EQ(g->ConnectDirect(PinOf(src.get(), L"Out").get(), PinOf(mid.get(), L"In").get(), nullptr), S_OK);
  ASSERT_EQ(g->ConnectDirect(PinOf(mid.get(), L"Out").get(), PinOf(sink.get(), L"In").get(), nullptr), S_OK);
  ComPtr<IMediaControl> mc;
  g->QueryInterface(IID_IMediaControl, mc.put_void());

  struct Step {
    std::function<HRESULT()> call;
    std::vector<std::wstring> order;
    OAFilterState state;
  };
  // Each step starts from the state the previous one left, so their order matters. Run from paused
  // calls only run on the filters, and a Stop on a stopped graph calls no filter at all, hence the
  // empty list.
  const std::vector<Step> steps = {
      {[&] { return mc->Pause(); }, {L"sink:pause", L"mid:pause", L"src:pause"}, State_Paused},
      {[&] { return mc->Run(); }, {L"sink:run", L"mid:run", L"src:run"}, State_Running},
      {[&] { return mc->Pause(); }, {L"sink:pause", L"mid:pause", L"src:pause"}, State_Paused},
      {[&] { return mc->Stop(); }, {L"sink:stop", L"mid:stop", L"src:stop"}, State_Stopped},
      {[&] { return mc->Stop(); }, {}, State_Stopped},
  };
  for (const Step& s : steps) {
    EXPECT_EQ(s.call(), S_OK);
    // Take must also empty the log, because each step is compared with its own calls only.
    EXPECT_EQ(log.Take(), s.order);
    // No valid state has the value -1, so a GetState that writes nothing fails the comparison
    // below.
    OAFilterState st = -1;
    // GetState may answer with a success code other than S_OK, for example when a state change is
    // still under way, so success is all that is asked for.
    EXPECT_TRUE(SUCCEEDED(mc->GetState(0, &st)));
    EXPECT_EQ(st, s.state);
  }
  // Run from stopped pauses everything first.
  EXPECT_EQ(mc->Run(), S_OK);
  EXPECT_EQ(log.Take(), (std::vector<std::wstring>{L"sink:pause", L"mid:pause", L"src:pause", L"sink:run", L"mid:run",
                                                   L"src:run"}));
  mc->Stop();
}

// States change downstream first, so the sink has already paused when the source fails. The graph
// must bring the sink back to stopped and return the source's own error from Run.
TEST(Graph, AFilterThatCannotPauseLeavesTheGraphStopped) {
  StateLog log;
  auto g = NewGraph();
  auto src = Make(new TestSource(L"src", &log));
  src->types.push_back(MakeType(MEDIATYPE_Stream, MEDIASUBTYPE_None));
  auto sink = Make(new TestSink(L"sink", &log));
  g->AddFilter(src.get(), L"src");
  g->AddFilter(sink.get(), L"sink");
  ASSERT_EQ(g->ConnectDirect(PinOf(src.get(), L"Out").get(), PinOf(sink.get(), L"In").get(), nullptr), S_OK);
  src->fail_pause = true;
  ComPtr<IMediaControl> mc;
  g->QueryInterface(IID_IMediaControl, mc.put_void());
  EXPECT_EQ(mc->Run(), E_FAIL);
  OAFilterState st = -1;
  mc->GetState(0, &st);
  EXPECT_EQ(st, State_Stopped);
  EXPECT_EQ(sink->state(), State_Stopped);
  EXPECT_EQ(src->state(), State_Stopped);
}

TEST(Graph, CompleteAfterEveryRendererEnds) {
  auto g = NewGraph();
  auto src = Make(new TestSource(L"src"));
  src->types.push_back(MakeType(MEDIATYPE_Stream, MEDIASUBTYPE_None));
  src->frames = 5;
  ComPtr<IBaseFilter> tee;
  ASSERT_EQ(CoCreateInstance(CLSID_InfTee, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, tee.put_void()), S_OK);
  auto fast = Make(new TestSink(L"fast"));
  auto slow = Make(new TestSink(L"slow"));
  // Delays one branch so that the two renderers end at different times. If completion were
  // reported at the first end of stream, the check of the slow sink below could fail.
  slow->block_ms = 40;
  g->AddFilter(src.get(), L"src");
  g->AddFilter(tee.get(), L"tee");
  g->AddFilter(fast.get(), L"fast");
  g->AddFilter(slow.get(), L"slow");
  ASSERT_EQ(g->ConnectDirect(PinOf(src.get(), L"Out").get(), PinOf(tee.get(), L"Input").get(), nullptr), S_OK);
  ASSERT_EQ(g->ConnectDirect(PinOf(tee.get(), L"Output1").get(), PinOf(fast.get(), L"In").get(), nullptr), S_OK);
  // The tee offers a further output pin once its last one is connected, so Output2 is looked up
  // only after Output1 has been taken.
  ASSERT_EQ(g->ConnectDirect(PinOf(tee.get(), L"Output2").get(), PinOf(slow.get(), L"In").get(), nullptr), S_OK);

  ComPtr<IMediaControl> mc;
  ComPtr<IMediaEventEx> ev;
  g->QueryInterface(IID_IMediaControl, mc.put_void());
  g->QueryInterface(IID_IMediaEventEx, ev.put_void());
  OAEVENT fd = -1;
  ASSERT_EQ(ev->GetEventHandle(&fd), S_OK);
  // The event handle is a file descriptor here, and it is readable while events are queued. A poll
  // with a timeout of zero tests that without waiting.
  pollfd pfd{static_cast<int>(fd), POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 0), 0);  // nothing queued yet

  ASSERT_EQ(mc->Run(), S_OK);
  LONG code = 0;
  ASSERT_EQ(ev->WaitForCompletion(vtl::testing::kHangTimeoutMs, &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  EXPECT_EQ(fast->eos.load(), 1);
  EXPECT_EQ(slow->eos.load(), 1);  // only after the slow renderer ended too
  // WaitForCompletion leaves the completion event in the queue, so the descriptor is still
  // readable and GetEvent returns the same event next.
  EXPECT_EQ(poll(&pfd, 1, 0), 1);
  LONG_PTR p1 = 0, p2 = 0;
  ASSERT_EQ(ev->GetEvent(&code, &p1, &p2, 0), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  EXPECT_EQ(p1, S_OK);
  EXPECT_EQ(ev->GetEvent(&code, &p1, &p2, 10), E_ABORT);  // exactly one for the graph
  // Taking the last event out makes the descriptor unreadable again.
  EXPECT_EQ(poll(&pfd, 1, 0), 0);
  mc->Stop();
  EXPECT_EQ(fast->received.load(), 5);
  EXPECT_EQ(slow->received.load(), 5);
}

// Events posted through the sink interface must come out of the event interface in the same order
// with the same parameters. The device row also checks who holds a reference to an object that
// travels as a parameter.
TEST(Graph, EventsFromFiltersReachTheQueue) {
  auto g = NewGraph();
  ComPtr<IMediaEventSink> sink;
  ComPtr<IMediaEventEx> ev;
  g->QueryInterface(IID_IMediaEventSink, sink.put_void());
  g->QueryInterface(IID_IMediaEventEx, ev.put_void());
  auto device = Make(new TestSink(L"dev"));
  IUnknown* unk = static_cast<IBaseFilter*>(device.get());
  // AddRef returns the new count, so subtracting one gives the count before the call. The Release
  // that follows undoes the probe, and the same pattern is used twice more below.
  ULONG before = device->AddRef() - 1;
  device->Release();

  struct Row {
    LONG code;
    LONG_PTR p1, p2;
  };
  const Row rows[] = {
      {EC_DEVICE_LOST, reinterpret_cast<LONG_PTR>(unk), 0},
      {EC_USERABORT, 0, 0},
      {EC_ERRORABORT, STG_E_MEDIUMFULL, 0},
      {EC_USER + 3, 7, 9},
  };
  for (const Row& r : rows) EXPECT_EQ(sink->Notify(r.code, r.p1, r.p2), S_OK);
  // The queue holds the lost device until the event is freed.
  EXPECT_EQ(device->AddRef() - 1, before + 1);
  device->Release();
  for (const Row& r : rows) {
    LONG code;
    LONG_PTR p1, p2;
    ASSERT_EQ(ev->GetEvent(&code, &p1, &p2, 0), S_OK);
    EXPECT_EQ(code, r.code);
    EXPECT_EQ(p1, r.p1);
    EXPECT_EQ(p2, r.p2);
    // Drops the reference that the queue took for the lost device. Without this call the count
    // below would stay one too high.
    ev->FreeEventParams(code, p1, p2);
  }
  EXPECT_EQ(device->AddRef() - 1, before);
  device->Release();

  LONG code;
  EXPECT_EQ(ev->WaitForCompletion(0, &code), VFW_E_WRONG_STATE);  // not running
  // With this flag set the graph discards new events, so the Notify that follows leaves nothing
  // for GetEvent to find.
  EXPECT_EQ(ev->SetNotifyFlags(AM_MEDIAEVENT_NONOTIFY), S_OK);
  sink->Notify(EC_USERABORT, 0, 0);
  LONG_PTR p1, p2;
  EXPECT_EQ(ev->GetEvent(&code, &p1, &p2, 0), E_ABORT);
}

TEST(Graph, StopWaitsForTheStreamingThreadInsideAFilter) {
  auto g = NewGraph();
  auto src = Make(new TestSource(L"src"));
  src->types.push_back(MakeType(MEDIATYPE_Stream, MEDIASUBTYPE_None));
  src->frames = -1;
  auto sink = Make(new TestSink(L"sink"));
  // Keeps the streaming thread inside the sink long enough for Stop to be called during a
  // delivery.
  sink->block_ms = 150;
  g->AddFilter(src.get(), L"src");
  g->AddFilter(sink.get(), L"sink");
  ASSERT_EQ(g->ConnectDirect(PinOf(src.get(), L"Out").get(), PinOf(sink.get(), L"In").get(), nullptr), S_OK);
  ComPtr<IMediaControl> mc;
  g->QueryInterface(IID_IMediaControl, mc.put_void());
  ASSERT_EQ(mc->Run(), S_OK);
  // Stop must not be called before the thread is really inside the sink. Polling every millisecond
  // leaves most of the 150 ms block still to run when Stop begins.
  vtl::testing::WaitUntil([&] { return sink->in_receive.load(); }, vtl::testing::kHangTimeout,
                          std::chrono::milliseconds(1));
  ASSERT_TRUE(sink->in_receive.load());
  ASSERT_EQ(mc->Stop(), S_OK);
  // Stop may return only after the delivery in progress has left the sink.
  EXPECT_FALSE(sink->in_receive.load());
  int received = sink->received.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a sample that must not come
  EXPECT_EQ(sink->received.load(), received);                   // nothing arrives after Stop returned
  // Running again starts a fresh streaming thread.
  ASSERT_EQ(mc->Run(), S_OK);
  vtl::testing::WaitUntil([&] { return sink->received.load() != received; });
  EXPECT_GT(sink->received.load(), received);
  ASSERT_EQ(mc->Stop(), S_OK);
}

// A source whose downstream refuses a sample ends its stream. A downstream that has already
// stopped (the graph stops downstream first, so this happens at every stop) is no fault and
// leaves no event behind to be read after the next Run; any other refusal is reported.
TEST(Graph, ASourceReportsARefusedSampleUnlessDownstreamHasStopped) {
  // Each case provokes the refusal in one of two ways: by stopping the sink, or by making it
  // return a failure code. S_OK as the refusal means that the sink's result is left as it was.
  struct Case {
    const char* name;
    bool stop_downstream;
    HRESULT refusal;
    bool reported;
  };
  for (const Case& c :
       {Case{"downstream stopped", true, S_OK, false}, Case{"allocator decommitted", false, VFW_E_NOT_COMMITTED, false},
        Case{"downstream failed", false, E_FAIL, true}}) {
    SCOPED_TRACE(c.name);
    auto g = NewGraph();
    auto src = Make(new TestSource(L"src"));
    src->types.push_back(MakeType(MEDIATYPE_Stream, MEDIASUBTYPE_None));
    src->frames = -1;
    src->interval_ms = 1;
    auto sink = Make(new TestSink(L"sink"));
    g->AddFilter(src.get(), L"src");
    g->AddFilter(sink.get(), L"sink");
    ASSERT_EQ(g->ConnectDirect(PinOf(src.get(), L"Out").get(), PinOf(sink.get(), L"In").get(), nullptr), S_OK);
    ComPtr<IMediaControl> mc;
    g->QueryInterface(IID_IMediaControl, mc.put_void());
    ComPtr<IMediaEvent> ev;
    g->QueryInterface(IID_IMediaEvent, ev.put_void());
    ASSERT_EQ(mc->Run(), S_OK);
    // Two samples must have arrived first, so the refusal hits a source that is known to be
    // streaming.
    ASSERT_TRUE(vtl::testing::WaitUntil([&] { return sink->received.load() >= 2; }));
    if (c.stop_downstream) {
      // Stops the sink directly and not through the graph, so the source is still running when it
      // meets a stopped downstream.
      ASSERT_EQ(sink->Stop(), S_OK);
    }
    if (FAILED(c.refusal)) sink->receive_result = c.refusal;
    // The source's thread ends by itself on the refusal, before the graph is stopped.
    ASSERT_TRUE(vtl::testing::WaitUntil([&] { return src->thread_ended.load(); }));
    ASSERT_EQ(mc->Stop(), S_OK);
    LONG code = 0;
    LONG_PTR p1 = 0, p2 = 0;
    bool aborted = false;
    // Reads the queue until it is empty, because other events may be in it. Only an abort event
    // counts, and its first parameter must be the code the sink returned.
    while (ev->GetEvent(&code, &p1, &p2, 0) == S_OK) {
      if (code == EC_ERRORABORT) {
        aborted = true;
        EXPECT_EQ(static_cast<HRESULT>(p1), c.refusal);
      }
      ev->FreeEventParams(code, p1, p2);
    }
    EXPECT_EQ(aborted, c.reported);
  }
}

// Stream time is measured from the moment of Run on the clock the graph gives its filters, so the
// sink must hold a clock before it can answer.
TEST(Graph, SamplesCarryStreamTimeOnTheGraphClock) {
  auto g = NewGraph();
  auto src = Make(new TestSource(L"src"));
  src->types.push_back(MakeType(MEDIATYPE_Stream, MEDIASUBTYPE_None));
  auto sink = Make(new TestSink(L"sink"));
  g->AddFilter(src.get(), L"src");
  g->AddFilter(sink.get(), L"sink");
  ComPtr<IMediaControl> mc;
  g->QueryInterface(IID_IMediaControl, mc.put_void());
  ASSERT_EQ(g->ConnectDirect(PinOf(src.get(), L"Out").get(), PinOf(sink.get(), L"In").get(), nullptr), S_OK);
  ASSERT_EQ(mc->Run(), S_OK);
  ComPtr<IReferenceClock> clock;
  ASSERT_EQ(sink->GetSyncSource(clock.put()), S_OK);
  ASSERT_TRUE(clock);  // the graph handed its clock to every filter
  // Starts below the valid range, so a call that writes nothing fails the lower bound.
  REFERENCE_TIME st = -1;
  EXPECT_TRUE(sink->StreamTime(&st));
  EXPECT_GE(st, 0);
  // Reference time counts units of 100 ns, so 10000000 is one second. A raw clock reading, not
  // reduced by the start time, would normally be far above that.
  EXPECT_LT(st, 10000000);
  mc->Stop();
}

}  // namespace
}  // namespace dshow_test
