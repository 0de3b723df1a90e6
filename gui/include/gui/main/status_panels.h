// The two statistics panels of the log page: the encoding figures of the multiplexer (current
// second and whole session) and the publishing connections' figures. They only format and show
// numbers the controller hands them; the controller refreshes them on its session timer.
#pragma once

#include <array>
#include <string>

#include "afx/afxwin.h"
#include "gui/dialogs/dialog_look.h"

struct IZktMuxStatistics;

namespace vtl::engine {
class DialogMain;
class ServerConnection;
}  // namespace vtl::engine

namespace vtl::gui {

// Control ids of the encoding panel's 20 texts, in the order of EncodingTexts: the current
// figures (video, audio, total time; video, audio, total bit rate; video, audio, total drops;
// frame rate), then the averages in the same order.
inline constexpr std::array<int, 20> kEncodingTextIds = {1187, 1188, 1189, 1190, 1191, 1192, 1193, 1194, 1195, 1196,
                                                         1200, 1201, 1202, 1203, 1204, 1205, 1206, 1207, 1208, 1209};
// Control ids of the server panel's six texts: primary bandwidth, buffer, drops, then backup.
inline constexpr std::array<int, 6> kServerTextIds = {1214, 1215, 1219, 1216, 1217, 1220};

using EncodingTexts = std::array<std::wstring, 20>;
using ServerTexts = std::array<std::wstring, 6>;

// "h:mm:ss" of a duration in milliseconds; the hours take as many digits as they need.
std::wstring FormatStatDuration(unsigned long ms);

// The 20 texts from the multiplexer's figures. With video (audio) encoding off, the video
// (audio) times read 0:00:00; the total time is the stream's in any case. The total drops show
// the video drops: the multiplexer counts no audio drops, so those are all the drops there are.
EncodingTexts EncodingStatisticsTexts(IZktMuxStatistics& stats, bool video, bool audio);

// What a publishing connection reports; all 0 for a connection that is not publishing.
struct ServerFigures {
  uint32_t bytes_per_second = 0;
  double buffer_seconds = 0;
  uint32_t dropped_frames = 0;
};
ServerFigures ReadServerFigures(vtl::engine::ServerConnection& connection);
// The six texts: bandwidth in thousands of bits per second, queued seconds, dropped frames.
ServerTexts ServerStatisticsTexts(const ServerFigures& primary, const ServerFigures& backup);

// The common part of both panels: the list colour rule on the status panel's grey, tool tips
// from the strings, the rounded window and the texts exchanged with their statics.
template <size_t N>
class StatusPanel : public CDialog {
 public:
  explicit StatusPanel(UINT template_id, const std::array<int, N>& ids, CWnd* parent = nullptr)
      : CDialog(template_id, parent), template_id_(template_id), ids_(ids) {}
  const std::array<CString, N>& texts() const { return texts_; }
  // Empties every text; the controls show it at the next update.
  void ResetStatistics() {
    for (CString& t : texts_) t = L"";
  }

 protected:
  void Show(const std::array<std::wstring, N>& texts) {
    for (size_t i = 0; i < N; ++i) texts_[i] = texts[i].c_str();
    if (GetSafeHwnd()) UpdateData(FALSE);
  }
  void DoDataExchange(CDataExchange* dx) override {
    for (size_t i = 0; i < N; ++i) DDX_Text(dx, ids_[i], texts_[i]);
  }
  BOOL InitPanel();
  // The flat panel: the client area in the status panels' grey, under the statics of that grey.
  void PaintPanel();
  HBRUSH AnswerColour(CDC* dc, CWnd* control, UINT type) { return colours_.Answer(dc, control, type); }

 private:
  void WriteTestPlace();
  UINT template_id_;
  std::array<int, N> ids_;
  std::array<CString, N> texts_;
  std::string written_;  // the place last written for the tests
  DialogColours colours_{DialogColours::Rule::kList, RGB(0x2D, 0x2D, 0x2D)};
};

class DialogStatusEncoding : public StatusPanel<20> {
 public:
  static constexpr UINT kTemplate = 256;
  explicit DialogStatusEncoding(CWnd* parent = nullptr) : StatusPanel(kTemplate, kEncodingTextIds, parent) {}
  DECLARE_DYNAMIC(DialogStatusEncoding)
  // A null interface (no session yet) changes nothing.
  void UpdateStatistics(IZktMuxStatistics* stats, bool video, bool audio);
  // With the controller's statistics and its video and audio switches.
  void UpdateStatistics(vtl::engine::DialogMain* controller);

 protected:
  BOOL OnInitDialog() override { return InitPanel(); }
  void OnPaint() { PaintPanel(); }
  HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT type) { return AnswerColour(dc, control, type); }
  BOOL OnToolTip(UINT, NMHDR* header, LRESULT* result);
  DECLARE_MESSAGE_MAP()
};

class DialogStatusServer : public StatusPanel<6> {
 public:
  static constexpr UINT kTemplate = 257;
  explicit DialogStatusServer(CWnd* parent = nullptr) : StatusPanel(kTemplate, kServerTextIds, parent) {}
  DECLARE_DYNAMIC(DialogStatusServer)
  // A null controller changes nothing.
  void UpdateStatistics(vtl::engine::DialogMain* controller);
  void UpdateStatistics(vtl::engine::ServerConnection& primary, vtl::engine::ServerConnection& backup);

 protected:
  BOOL OnInitDialog() override { return InitPanel(); }
  void OnPaint() { PaintPanel(); }
  HBRUSH OnCtlColor(CDC* dc, CWnd* control, UINT type) { return AnswerColour(dc, control, type); }
  BOOL OnToolTip(UINT, NMHDR* header, LRESULT* result);
  DECLARE_MESSAGE_MAP()
};

}  // namespace vtl::gui
