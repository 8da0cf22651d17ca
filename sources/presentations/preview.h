// Preview: the slides or scene pictures that the podium shows on the image
// arc. So far its shown flag and whether it is the recorder's preview (the
// slides of a narration being recorded), which places the arc lower. Core
// creates the recorder's preview of a session.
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
  bool IsRecorderPreview() const { return m_isRecorderPreview; }
  void SetVisible(bool visible) { m_visible = visible; }
  bool GetVisible() const { return m_visible; }

 private:
  Core* m_core = nullptr;
  bool m_isRecorderPreview;
  bool m_visible = false;
};
