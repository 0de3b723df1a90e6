#include "encoder/two_pass.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/tables.h"
#include "encoder/encoder.h"

namespace vtl::vp6 {

namespace {

// Quantiser-dependent scaling of the golden boost (per mille, by the average quantiser index).
const int16_t GoldenQScale[64] = {1150, 1150, 1150, 1150, 1200, 1200, 1200, 1200, 1250, 1250, 1250, 1250, 1350,
                                  1350, 1350, 1350, 1250, 1250, 1250, 1250, 1100, 1100, 1050, 1050, 1000, 1000,
                                  1000, 1000, 1000, 1000, 1000, 1000, 950,  950,  950,  950,  950,  950,  950,
                                  950,  900,  900,  900,  900,  900,  900,  850,  850,  800,  800,  750,  600,
                                  500,  400,  350,  300,  250,  200,  150,  125,  100,  75,   50,   0};

// Golden boost scale (sixteenths) by the share of macroblocks already using the golden frame.
int GoldenUsageScale(int u) {
  if (u <= 12) return 12;
  if (u <= 62) return u;
  return 80;
}

// Records are short; a line longer than this is not one.
constexpr size_t kMaxLine = 512;
// Larger values are not statistics of any picture and would overflow the arithmetic.
constexpr double kMaxValue = 1e12;

int MbArea(const EncoderInstance* e) { return (e->FrameWidth / 16) * (e->FrameHeight / 16); }

int ToInt(double v) {
  if (!(v == v)) return 0;
  return static_cast<int>(std::clamp(v, static_cast<double>(INT_MIN / 2), static_cast<double>(INT_MAX / 2)));
}

// Parses one blank-separated plain decimal number (optional sign, digits, optional fraction and
// exponent); no hexadecimal, infinities or non-numbers.
bool ParseNumber(const char** p, const char* end, double* out) {
  const char* s = *p;
  while (s < end && (*s == ' ' || *s == '\t' || *s == '\r')) ++s;
  const char* start = s;
  if (s < end && (*s == '+' || *s == '-')) ++s;
  bool digits = false;
  while (s < end && *s >= '0' && *s <= '9') ++s, digits = true;
  if (s < end && *s == '.') {
    ++s;
    while (s < end && *s >= '0' && *s <= '9') ++s, digits = true;
  }
  if (!digits) return false;
  if (s < end && (*s == 'e' || *s == 'E')) {
    ++s;
    if (s < end && (*s == '+' || *s == '-')) ++s;
    bool exp = false;
    while (s < end && *s >= '0' && *s <= '9') ++s, exp = true;
    if (!exp) return false;
  }
  if (s < end && *s != ' ' && *s != '\t' && *s != '\r') return false;
  char buf[64];
  const size_t n = static_cast<size_t>(s - start);
  if (n >= sizeof buf) return false;
  std::memcpy(buf, start, n);
  buf[n] = 0;
  errno = 0;
  double v = std::strtod(buf, nullptr);
  if (errno == ERANGE || !std::isfinite(v)) return false;
  *out = v;
  *p = s;
  return true;
}

}  // namespace

void ClearPassRecord(FirstPassRecord* r) { *r = FirstPassRecord{}; }

void AddPassRecord(FirstPassRecord* s, const FirstPassRecord& r) {
  s->Key += r.Key;
  s->Golden += r.Golden;
  s->BitsPerMb += r.BitsPerMb;
  s->SqBitsPerMb += r.SqBitsPerMb;
  s->Inter += r.Inter;
  s->Intra += r.Intra;
  s->Motion += r.Motion;
  s->VarX += r.VarX;
  s->VarY += r.VarY;
  s->PctMotion += r.PctMotion;
  s->PctNewMotion += r.PctNewMotion;
  s->PctGolden += r.PctGolden;
  s->Constant += r.Constant;
  s->Count++;
}

void AveragePassRecord(FirstPassRecord* s) {
  if (s->Count == 0) return;
  const double n = s->Count;
  for (double* v : {&s->BitsPerMb, &s->SqBitsPerMb, &s->Inter, &s->Intra, &s->Motion, &s->VarX, &s->VarY, &s->PctMotion,
                    &s->PctNewMotion, &s->PctGolden, &s->Constant})
    *v /= n;
}

int WritePassHeader(FILE* f) {
  int n = std::fprintf(f, "%8s %8s %8s %8s %12s %12s %12s %12s %12s %12s %12s %12s %12s %12s \n", "", "#", "key",
                       "golden", "bits/mb", "sq bits/mb", "Inter", "Intra", "Motion", "VarX", "VarY", "%Motion",
                       "%NewMotion", "%Golden");
  return n < 0 ? -1 : 0;
}

int WritePassRecord(FILE* f, const FirstPassRecord& r) {
  int n = std::fprintf(f,
                       "%8d %8d %8d %8d %12.04f %12.04f %12.04f %12.04f %12.04f %12.04f %12.04f %12.04f %12.04f "
                       "%12.04f \n",
                       r.Frame, r.Count, r.Key, r.Golden, r.BitsPerMb, r.SqBitsPerMb, r.Inter, r.Intra, r.Motion,
                       r.VarX, r.VarY, r.PctMotion, r.PctNewMotion, r.PctGolden);
  return n < 0 ? -1 : 0;
}

bool SkipPassHeader(FILE* f) {
  int c;
  bool any = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') return true;
  }
  return any;
}

bool ParsePassRecordLine(const char* line, size_t n, FirstPassRecord* out) {
  const char* p = line;
  const char* end = line + n;
  double v[14];
  for (double& x : v)
    if (!ParseNumber(&p, end, &x)) return false;
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
  if (p != end) return false;
  FirstPassRecord r;
  int* ints[4] = {&r.Frame, &r.Count, &r.Key, &r.Golden};
  for (int i = 0; i < 4; ++i) {
    // Counters are whole numbers that fit an int.
    if (v[i] != std::floor(v[i]) || v[i] < 0 || v[i] > INT_MAX / 2) return false;
    *ints[i] = static_cast<int>(v[i]);
  }
  double* d[10] = {&r.BitsPerMb, &r.SqBitsPerMb, &r.Inter,     &r.Intra,        &r.Motion,
                   &r.VarX,      &r.VarY,        &r.PctMotion, &r.PctNewMotion, &r.PctGolden};
  for (int i = 0; i < 10; ++i) {
    if (v[4 + i] < 0 || v[4 + i] > kMaxValue) return false;
    *d[i] = v[4 + i];
  }
  *out = r;
  return true;
}

int ReadPassRecord(FILE* f, FirstPassRecord* r) {
  char line[kMaxLine];
  size_t n = 0;
  int c;
  bool any = false, tooLong = false;
  while ((c = std::fgetc(f)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (n < sizeof line)
      line[n++] = static_cast<char>(c);
    else
      tooLong = true;
  }
  if (!any || tooLong) return -1;
  return ParsePassRecordLine(line, n, r) ? 0 : -1;
}

const char* PassFileErrorText(int code) {
  switch (code) {
    case 0: return "ok";
    case -1: return "the first-pass statistics file cannot be opened for reading";
    case -2: return "the first-pass summary file cannot be opened for reading";
    case -3: return "the first-pass statistics file cannot be created";
    case -4: return "the first-pass summary file cannot be created";
    case -5: return "the first-pass file path is empty or too long";
    case -99: return "the first-pass summary holds no valid record";
    default: return "unknown two-pass error";
  }
}

int OpenPassFiles(EncoderInstance* e) {
  TwoPassState& st = e->Pass;
  const EncoderSettings& s = e->Set;
  st = TwoPassState{};
  st.ConfiguredBandwidth = e->TargetBandwidth;
  st.ConfiguredKeyTarget = e->KeyFrameTargetBits;
  st.ConfiguredKeyFrequency = e->Set.KeyFrameFrequency;
  st.UserGoldenOff = e->Set.GoldenInterval <= 0;
  if (s.PassMode != 1 && s.PassMode != 2) return 0;
  // Paths are held in 512-byte fields, the summary's with ".sst" appended.
  if (s.FirstPassFile.empty() || s.FirstPassFile.size() > 511 || s.FirstPassFile.find('\0') != std::string::npos)
    return -5;
  if (int rc = OpenPassFilesAt(e, s.PassMode, s.FirstPassFile, s.FirstPassFile + ".sst"); rc != 0 || s.PassMode == 1)
    return rc;
  const double A = MbArea(e), J = e->Set.FrameRate, bw = e->TargetBandwidth;
  double q = 50;
  if (st.PassTotals.BitsPerMb > 0 && A > 0)
    q = 32 - (std::log(A * st.PassTotals.BitsPerMb * J / bw) / std::log(1.04) + 1.5);
  q = std::min({std::max(q, static_cast<double>(e->MinQIndex)), static_cast<double>(e->MaxQIndex), 50.0});
  st.InitialQualityQIndex = e->MinQIndex;
  st.PassStartQIndex = e->MinQIndex = static_cast<int>(q);
  return 0;
}

int OpenPassFilesAt(EncoderInstance* e, int mode, const std::string& frames, const std::string& summary) {
  TwoPassState& st = e->Pass;
  if (mode == 1) {
    ClearPassRecord(&st.PassTotals);
    st.FrameFile.reset(std::fopen(frames.c_str(), "w"));
    if (!st.FrameFile) return -3;
    WritePassHeader(st.FrameFile.get());
    st.SummaryFile.reset(std::fopen(summary.c_str(), "w"));
    if (!st.SummaryFile) {
      st.FrameFile.reset();
      return -4;
    }
    WritePassHeader(st.SummaryFile.get());
    return 0;
  }
  st.FrameFile.reset(std::fopen(frames.c_str(), "r"));
  if (!st.FrameFile) return -1;
  st.SummaryFile.reset(std::fopen(summary.c_str(), "r"));
  if (!st.SummaryFile) {
    st.FrameFile.reset();
    return -2;
  }
  SkipPassHeader(st.FrameFile.get());
  if (!SkipPassHeader(st.SummaryFile.get()) || ReadPassRecord(st.SummaryFile.get(), &st.PassTotals) != 0 ||
      st.PassTotals.Count <= 0) {
    st.FrameFile.reset();
    st.SummaryFile.reset();
    return -99;
  }
  st.FramesRemaining = st.PassTotals.Count;
  st.BitsRemaining = st.FramesRemaining * e->TargetBandwidth / e->Set.FrameRate;
  st.ErrorRemaining = st.FramesRemaining * st.PassTotals.Inter;
  return 0;
}

int SetPassModeControl(EncoderInstance* e, int mode) {
  if (!e || mode < 0 || mode > 2) return -6;
  if (mode == 0) {
    ClosePassFiles(e);
    e->Set.PassMode = 0;
    return 0;
  }
  // Files of an earlier pass are finished first (a first pass writes its summary).
  ClosePassFiles(e);
  e->Set.PassMode = 0;
  TwoPassState& st = e->Pass;
  st.Broken = st.AtEnd = false;
  st.GroupFramesLeft = 0;
  if (int rc = OpenPassFilesAt(e, mode, kControlPassFile, kControlSummaryFile); rc != 0) return rc;
  e->Set.PassMode = mode;
  if (mode == 2) {
    // The starting quantiser floor from the first pass's bits per macroblock against the rate.
    const double x = e->Set.FrameRate * st.PassTotals.BitsPerMb * MbArea(e) / e->TargetBandwidth;
    double q = x > 0 ? 63 - (std::log(x) / std::log(1.05) + 37.5) : e->MaxQIndex;
    q = std::clamp(q, static_cast<double>(e->QualityQIndex),
                   static_cast<double>(std::max(e->QualityQIndex, e->MaxQIndex)));
    st.InitialQualityQIndex = e->QualityQIndex;
    e->QualityQIndex = e->MinQIndex = st.PassStartQIndex = static_cast<int>(q);
  }
  return 0;
}

bool ClosePassFiles(EncoderInstance* e) {
  TwoPassState& st = e->Pass;
  const bool writing = e->Set.PassMode == 1;
  if (writing && st.SummaryFile) {
    AveragePassRecord(&st.PassTotals);
    if (st.PassTotals.Count != 0) WritePassRecord(st.SummaryFile.get(), st.PassTotals);
  }
  // A first pass's files are written: a write or close that failed (a full disk) is reported.
  bool ok = true;
  for (PassFile* f : {&st.FrameFile, &st.SummaryFile}) {
    if (!*f) continue;
    if (writing && std::ferror(f->get())) ok = false;
    if (std::fclose(f->release()) != 0 && writing) ok = false;
  }
  return ok;
}

void KeepPassSettings(EncoderInstance* e, const EncoderSettings& old) {
  EncoderSettings& s = e->Set;
  s.PassMode = old.PassMode;
  s.FirstPassFile = old.FirstPassFile;
  s.TwoPassVBREnabled = old.TwoPassVBREnabled;
  s.TwoPassVBRBias = old.TwoPassVBRBias;
  s.TwoPassVBRMinSection = old.TwoPassVBRMinSection;
  s.TwoPassVBRMaxSection = old.TwoPassVBRMaxSection;
  // The passes' own key-frame rules stay with their pass; one pass takes the new ones.
  if (old.PassMode != 0) {
    s.MinimumDistanceToKeyFrame = old.MinimumDistanceToKeyFrame;
    s.ForceKeyFrameEvery = old.ForceKeyFrameEvery;
  }
  if (old.PassMode != 2 || !e->Pass.FrameFile) return;
  e->Pass.ConfiguredBandwidth = e->TargetBandwidth;
  e->Pass.ConfiguredKeyTarget = e->KeyFrameTargetBits;
  e->Pass.ConfiguredKeyFrequency = e->Set.KeyFrameFrequency;
  e->Pass.UserGoldenOff = e->Set.GoldenInterval <= 0;
  if (SecondPassPlanning(e)) {
    e->MinQIndex = std::clamp(e->Pass.PassStartQIndex, 0, e->MaxQIndex);
  }
}

bool SecondPassPlanning(const EncoderInstance* e) {
  return e->Set.PassMode == 2 && e->Pass.FrameFile && !e->Pass.Broken && !e->Pass.AtEnd;
}

void PlanSecondPassFrame(EncoderInstance* e) {
  TwoPassState& st = e->Pass;
  const EncoderSettings& s = e->Set;
  FILE* f = st.FrameFile.get();
  if (!SecondPassPlanning(e)) return;
  FirstPassRecord R;
  if (ReadPassRecord(f, &R) != 0) {
    // A line that is not a record (rather than the end of the file) stops all further reading:
    // later lines cannot be trusted to belong to their frames. Either way the rest of the clip
    // is coded as in one pass, with its own key and golden frames and quantiser range.
    if (std::feof(f))
      st.AtEnd = true;
    else
      st.Broken = true;
    st.GoldenPlanned = false;
    e->MinQIndex = std::clamp(st.InitialQualityQIndex, 0, e->MaxQIndex);
    return;
  }
  const long P = std::ftell(f);
  auto finish = [&] {
    std::fseek(f, P, SEEK_SET);
    st.FramesRemaining -= 1;
    st.GroupFramesLeft -= 1;
    st.ErrorRemaining -= R.Inter;
  };
  const int fke = std::max(1, s.ForceKeyFrameEvery);
  if (st.GroupFramesLeft <= 0) {
    st.KeyFromInter = st.NextKeyForced;
    st.NextKeyForced = false;
    e->ForceKey = true;
    st.GroupFramesLeft = 1;
    FirstPassRecord pred = R, cand, succ;
    if (ReadPassRecord(f, &cand) != 0) return finish();
    bool atEnd = false;
    for (;;) {
      if (ReadPassRecord(f, &succ) != 0) {
        atEnd = true;
        break;
      }
      if (e->Set.AutoKeyFrameThreshold <= 100 && cand.Key) {
        const bool change = std::fabs(pred.Inter - cand.Inter) / (cand.Inter + 0.00001) > 0.4 ||
                            std::fabs(pred.Intra - cand.Intra) / (cand.Intra + 0.00001) > 0.4 ||
                            6 * cand.Inter > 5 * cand.Intra;
        if ((st.GroupFramesLeft > s.MinimumDistanceToKeyFrame && change) || succ.Inter + 2000 < succ.Intra) break;
      }
      st.GroupFramesLeft++;
      if (st.GroupFramesLeft > 2LL * fke) {  // the interval may be as large as int allows
        st.GroupFramesLeft = fke;
        st.NextKeyForced = true;
        break;
      }
      pred = cand;
      cand = succ;
    }
    if (atEnd) st.GroupFramesLeft++;
    if (st.GroupFramesLeft > fke) {
      st.GroupFramesLeft /= 2;
      st.NextKeyForced = true;
    }
    // Boost of the key frame from how much better than intra the next few frames predict.
    std::fseek(f, P, SEEK_SET);
    double w = 1, sum = 0;
    for (int i = 0; i < 4 && i < st.GroupFramesLeft; ++i) {
      FirstPassRecord r;
      if (ReadPassRecord(f, &r) != 0) return finish();
      w = w * (r.Intra - r.Inter) / (r.Intra + 0.00001);
      sum += (r.Intra - r.Inter) * w;
      if (w < 0.1 || r.Intra < 200) break;
    }
    st.KeyBoost = st.GroupFramesLeft < 4 ? 0 : ToInt(sum) / 180;
    // The group's averages.
    std::fseek(f, P, SEEK_SET);
    FirstPassRecord G;
    for (int i = 0; i < st.GroupFramesLeft - 1; ++i) {
      FirstPassRecord r;
      if (ReadPassRecord(f, &r) != 0) return finish();
      AddPassRecord(&G, r);
    }
    AveragePassRecord(&G);
    std::fseek(f, P, SEEK_SET);
    // The group's rate: its share of the remaining bits by its share of the remaining error.
    const double bw = st.ConfiguredBandwidth, J = e->Set.FrameRate;
    const int kff = st.ConfiguredKeyFrequency > 0 ? st.ConfiguredKeyFrequency : std::max(1, ToInt(J));
    const int b = std::clamp(s.TwoPassVBRBias, 0, 100);
    double r = G.Count >= 2 ? G.Inter * st.BitsRemaining * J / (st.ErrorRemaining + 0.00001) : bw;
    if (!(r == r) || r < 0) r = bw;
    const double keyBits = st.ConfiguredKeyTarget > 0 ? st.ConfiguredKeyTarget : e->KeyFrameTargetBits;
    if (s.TwoPassVBREnabled) {
      if (b != 0) r = bw * (100 - b) / 100 + r * b / 100;
      r = std::max(r, bw * s.TwoPassVBRMinSection / 100);
      r = std::min(r, bw * s.TwoPassVBRMaxSection / 100);
      r = std::max(r, 1.0);
      e->TargetBandwidth = std::trunc(r);
      e->AvgFrameBits = r / J;
    } else {
      // Here the bias term and the section bounds are whole numbers of bits.
      const int64_t ibw = static_cast<int64_t>(bw);
      const int64_t bias = ibw * (100 - b) / 100, least = ibw * s.TwoPassVBRMinSection / 100,
                    most = ibw * s.TwoPassVBRMaxSection / 100;
      if (b != 0) r = static_cast<double>(bias) + r * b / 100;
      r = std::max(r, static_cast<double>(least));
      r = std::min(r, static_cast<double>(most));
      const int allowed = e->Set.MaxAllowedDatarate > 0 ? e->Set.MaxAllowedDatarate : 100;
      const double R = (bw / J) * allowed / 100 * G.Count + e->CappedBufferLevel;
      const int keyFrames = st.KeyBoost / 16;  // the key frame's boost (in 16ths) in whole frames
      const double H = G.Count + keyFrames + 0.00001;
      const double upper = std::max(J * (R - e->OptimalBufferBits / 4) / H, bw / 3);
      const double lower = std::max(J * (R - e->MaximumBufferBits) / H, bw / 3);
      r = std::max(std::min(r, upper), lower);
      r = std::max(r, 1.0);
      e->TargetBandwidth = std::trunc(r);
      // The group's quantiser floor from the first pass's bits at its fixed quantiser.
      if (G.BitsPerMb > 0 && MbArea(e) > 0) {
        const double q = 32 - (std::log(MbArea(e) * G.BitsPerMb * J / r) / std::log(1.04) + 0.5);
        if (q > st.PassStartQIndex)
          e->MinQIndex = st.PassStartQIndex;
        else
          e->MinQIndex = ToInt(std::max(q, static_cast<double>(st.InitialQualityQIndex)));
        e->MinQIndex = std::clamp(e->MinQIndex, 0, e->MaxQIndex);
      }
    }
    e->InterFrameTarget = std::max(1.0, (r - keyBits * J / kff) / J);
    // The key frame's share follows its group's rate and boost.
    e->KeyFrameTargetBits = std::min(keyBits * r / bw * (16 + std::max(0, st.KeyBoost)) / 16, r / 2);
  } else if (e->GoldenCountdown <= 0 && !st.UserGoldenOff) {
    // A golden frame may come: judge from the next frames how much it would be used.
    FirstPassRecord S;
    bool skip = false;
    for (int i = 0; i < 4; ++i) {
      FirstPassRecord r;
      if (ReadPassRecord(f, &r) != 0) return finish();
      if (!skip) AddPassRecord(&S, r);
      skip = r.Golden != 0;
    }
    AveragePassRecord(&S);
    const double ratio = std::min(S.Intra * 100 / (S.Inter + 0.00001), 1e6);
    const int boost = ToInt(static_cast<double>(ToInt(ratio)) * S.PctNewMotion / 100);
    e->GoldenBoost = std::max(0, ScaleGoldenBoost(boost, ToInt(S.PctGolden * 8) / 8, e->AvgQIndex));
    if (S.PctNewMotion > 25 && S.Motion <= 16) {
      st.GoldenPlanned = st.GroupFramesLeft > 3;
      const uint32_t mvl = e->MeanVectorLength;
      e->GoldenInterval = mvl == 0 ? 8 : static_cast<int>(std::clamp<uint32_t>(48 / mvl, 4, 8));
    }
    std::fseek(f, P, SEEK_SET);
  }
  finish();
}

int SecondPassKeyQ(EncoderInstance* e, const uint8_t* keyQBoost, const std::function<int(double)>& pick) {
  const TwoPassState& st = e->Pass;
  int q;
  if (st.KeyFromInter) {
    // Forced by the group length, as a periodic key frame: half the usual boost.
    const int a = std::clamp(e->AvgQIndex, 0, 63);
    q = a + keyQBoost[a] / 2;
  } else {
    // From the group's inter quantiser, finer by the key boost but at most the usual boost.
    const int q1 = std::clamp(pick(e->InterFrameTarget), 0, 63);
    const int q2 = pick(e->InterFrameTarget + e->InterFrameTarget * std::max(0, st.KeyBoost) / 16);
    q = q1 + std::min(q2 - q1, static_cast<int>(keyQBoost[q1]));
  }
  return std::clamp(q, e->MinQIndex, e->MaxQIndex);
}

int ScaleGoldenBoost(int boost, int usage, int avgQIndex) {
  const int64_t b = usage >= 0 && usage < 64 ? int64_t{GoldenUsageScale(usage)} * boost / 16 : int64_t{boost} * 80 / 16;
  return static_cast<int>(
      std::clamp<int64_t>(GoldenQScale[std::clamp(avgQIndex, 0, 63)] * b / 1000, INT_MIN / 2, INT_MAX / 2));
}

void RecordFirstPassFrame(EncoderInstance* e, const EncodedFrameInfo& info) {
  TwoPassState& st = e->Pass;
  const int mode = e->Set.PassMode;
  if (mode != 1 && mode != 2) return;
  const int A = MbArea(e);
  // Golden statistics of an inter frame come from the previous analysed frame's mode counts and
  // vector sums, as the frame's golden decision saw them; key frames keep the last ones.
  if (!info.Dropped && !info.Key && A > 0) {
    const PassCounts& c = st.Previous;
    // The shares, the mean vector length and the variances are whole numbers (integer quotients).
    const uint64_t a = static_cast<uint64_t>(A),
                   moving = a - std::min<uint64_t>(a, c.Modes[7] + c.Modes[2] + c.Modes[1]),
                   newMoving = moving - std::min<uint64_t>(moving, c.Modes[5] + c.Modes[0]);
    const uint64_t pctMotion = moving * 100 / a, pctNewMotion = newMoving * 100 / a;
    st.PctMotion = static_cast<double>(pctMotion);
    st.PctNewMotion = static_cast<double>(pctNewMotion);
    const uint64_t n = c.Vectors;
    if (n > 0) {
      const uint64_t sx2 = static_cast<uint64_t>(c.SumX < 0 ? -c.SumX : c.SumX),
                     sy2 = static_cast<uint64_t>(c.SumY < 0 ? -c.SumY : c.SumY);
      const uint64_t meanLength = std::max(c.SumAbsX, c.SumAbsY) / n,
                     varX = (n * c.SumSqX - std::min(n * c.SumSqX, sx2 * sx2)) / (n * n),
                     varY = (n * c.SumSqY - std::min(n * c.SumSqY, sy2 * sy2)) / (n * n);
      st.MeanVectorLength = static_cast<double>(meanLength);
      st.VarX = static_cast<double>(varX);
      st.VarY = static_cast<double>(varY);
    } else {
      st.MeanVectorLength = st.VarX = st.VarY = 0;
    }
    uint64_t golden = 0;
    for (int m = 0; m < 10; ++m)
      if (REF_OF_MODE[m] == 2) golden += c.Modes[m];
    st.PctGolden = static_cast<double>(golden) * 100.0 / A;
    // This frame's counts serve the next one.
    PassCounts& p = st.Previous;
    for (int m = 0; m < 10; ++m) p.Modes[m] = e->ModeCounts[m];
    p.Vectors = e->VectorCount;
    p.SumAbsX = e->VectorSumAbsX, p.SumAbsY = e->VectorSumAbsY;
    p.SumX = e->VectorSumX, p.SumY = e->VectorSumY;
    p.SumSqX = e->VectorSumSqX, p.SumSqY = e->VectorSumSqY;
  }
  if (mode == 2) {
    st.BitsRemaining -= info.Bytes * 8.0;
    if (!info.Dropped) st.GoldenPlanned = false;
    return;
  }
  if (A <= 0 || !st.FrameFile) return;
  // The frame's errors: luma sums of absolute differences over the frame, unclamped, so that a
  // scene far harder than the rest weighs in full when the second pass shares the bits out (the
  // mode decision's per-macroblock measures stop at 20000 and give such a scene's key frame a
  // boost that starves its group). A dropped frame repeats the last ones.
  if (!info.Dropped) MeasureFrameErrors(e, &st.LastInter, &st.LastIntra);
  FirstPassRecord r;
  r.Frame = e->FrameCount - 1;
  r.Key = info.Key ? 1 : 0;
  r.Golden = info.Golden ? 1 : 0;
  r.BitsPerMb = info.Bytes * 8.0 / A;
  r.SqBitsPerMb = r.BitsPerMb * r.BitsPerMb;
  r.Inter = st.LastInter / A;
  r.Intra = st.LastIntra / A;
  r.Motion = st.MeanVectorLength;
  r.VarX = st.VarX;
  r.VarY = st.VarY;
  r.PctMotion = st.PctMotion;
  r.PctNewMotion = st.PctNewMotion;
  r.PctGolden = st.PctGolden;
  r.QIndex = info.QIndex;
  r.Constant = 60;
  AddPassRecord(&st.PassTotals, r);
  WritePassRecord(st.FrameFile.get(), r);
}

void MeasureFrameErrors(const EncoderInstance* e, double* inter, double* intra) {
  const int W = e->FrameWidth, H = e->FrameHeight;
  const uint8_t* src = e->SourceCopy;
  // After the frame, the previous reconstruction is the spare frame buffer.
  const FrameBuffer& prev = e->NewFrame;
  const bool havePrev = e->FrameCount > 1 && prev.YPlane;
  double sumInter = 0, sumIntra = 0;
  auto sad = [&](int x, int y, int dx, int dy) {
    const int B = prev.Border;
    if (x + dx < -B || y + dy < -B || x + dx + 16 > W + B || y + dy + 16 > H + B) return UINT32_MAX;
    uint32_t s = 0;
    for (int r = 0; r < 16; ++r) {
      const uint8_t* a = src + (y + r) * W + x;
      const uint8_t* b = prev.YPlane + (y + dy + r) * prev.YStride + x + dx;
      for (int c = 0; c < 16; ++c) s += static_cast<uint32_t>(std::abs(a[c] - b[c]));
    }
    return s;
  };
  for (int mr = 0; mr < H / 16; ++mr)
    for (int mc = 0; mc < W / 16; ++mc) {
      const int x = mc * 16, y = mr * 16;
      uint32_t total = 0;
      for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) total += src[(y + r) * W + x + c];
      const int mean = static_cast<int>((total + 128) / 256);
      uint32_t ie = 0;
      for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) ie += static_cast<uint32_t>(std::abs(src[(y + r) * W + x + c] - mean));
      sumIntra += ie;
      if (!havePrev) {
        sumInter += ie;
        continue;
      }
      // Best integer displacement: the coded vector and zero as starts, then a shrinking step
      // search around the better one.
      const MacroblockCode& mb = e->Mbs[static_cast<size_t>(mr) * (W / 16) + mc];
      int bx = 0, by = 0;
      uint32_t best = sad(x, y, 0, 0);
      const int vx = mb.Vectors[0].x / 4, vy = mb.Vectors[0].y / 4;
      if (vx || vy) {
        uint32_t v = sad(x, y, vx, vy);
        if (v < best) best = v, bx = vx, by = vy;
      }
      for (int step = 4; step >= 1; step /= 2) {
        bool moved = true;
        for (int it = 0; moved && it < 4; ++it) {
          moved = false;
          static const int kDx[8] = {-1, 0, 1, -1, 1, -1, 0, 1}, kDy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};
          int cx = bx, cy = by;
          for (int k = 0; k < 8; ++k) {
            uint32_t v = sad(x, y, cx + kDx[k] * step, cy + kDy[k] * step);
            if (v < best) best = v, bx = cx + kDx[k] * step, by = cy + kDy[k] * step, moved = true;
          }
        }
      }
      // A macroblock that predicts badly is coded intra: its error is at most the intra error
      // plus a small allowance for the intra mode's extra cost.
      sumInter += std::min<uint32_t>(best, ie + 256 * 8);
    }
  *inter = sumInter;
  *intra = sumIntra;
}

}  // namespace vtl::vp6
