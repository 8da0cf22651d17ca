// Tablet: the handheld tablet of the VR scene. So far only whether it is
// shown, which the octree driver reads (a shown tablet wants fresh
// histograms). Core creates the one tablet of a session.
//
// Threads: the frame thread.
#pragma once

class Core;

class Tablet {
 public:
  explicit Tablet(Core* core) : m_core(core) {}

  bool GetIsShown() const { return m_isShown; }
  void SetIsShown(bool shown) { m_isShown = shown; }
  // The page on top: 0 histogram, 1 colocalisation.
  int GetPage() const { return m_page; }
  void SetPage(int page) { m_page = page; }

 private:
  Core* m_core;
  bool m_isShown = false;
  int m_page = 0;
};
