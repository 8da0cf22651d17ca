// Preview: the slides or scene pictures that the podium shows on the image
// arc. So far its shown flag, whether it is the recorder's preview (the
// slides of a narration being recorded), which places the arc lower, and the
// slide it shows among the slides it has. Core creates the recorder's
// preview of a session; the podium a ScenePreview for its viewer.
//
// Threads: the frame thread.
#pragma once

class Core;

class Preview {
 public:
  explicit Preview(bool recorder = true) : m_isRecorderPreview(recorder) {}
  virtual ~Preview() = default;
  Preview(const Preview&) = delete;
  Preview& operator=(const Preview&) = delete;

  void SetCore(Core* core) { m_core = core; }
  // Once after construction, given the core.
  virtual void Init(Core* core) { m_core = core; }
  bool IsRecorderPreview() const { return m_isRecorderPreview; }
  void SetVisible(bool visible) { m_visible = visible; }
  bool GetVisible() const { return m_visible; }

  // The next and previous slide, wrapping; nothing without slides.
  virtual void NextSlide() {
    if (m_slideCount > 0) m_slideIndex = (m_slideIndex + 1) % m_slideCount;
  }
  virtual void PreviousSlide() {
    if (m_slideCount > 0) m_slideIndex = (m_slideIndex + m_slideCount - 1) % m_slideCount;
  }
  int GetSlideIndex() const { return m_slideIndex; }
  // Set when what the preview shows changed (the supplemental slide folder):
  // it is rebuilt at its next update while shown.
  void SetNeedsRefresh(bool refresh) { m_needsRefresh = refresh; }
  bool GetNeedsRefresh() const { return m_needsRefresh; }
  // The number of slides of the supplemental folder shown; the index starts over.
  void SetSlideCount(int count) {
    m_slideCount = count > 0 ? count : 0;
    m_slideIndex = 0;
  }

 protected:
  Core* m_core = nullptr;

 private:
  bool m_isRecorderPreview;
  bool m_visible = false;
  int m_slideIndex = 0;
  int m_slideCount = 0;
  bool m_needsRefresh = false;
};

// The viewer's preview: the scenes of the presentation that plays, chosen
// by the user rather than stepped through.
class ScenePreview : public Preview {
 public:
  ScenePreview() : Preview(false) {}
  void NextSlide() override {}
  void PreviousSlide() override {}
};
