// The profiler window: statistics, graphs, thread states and the log, drawn
// with Dear ImGui on the frame thread.
#include <epoxy/gl.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "profiler/profiler.h"
#include "qxframework/qxassert.h"
#include "qxframework/qxcommon/platformutils.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxframestatistics.h"

namespace {

constexpr int kWidth = 1800;
constexpr int kHeight = 950;
// With one sample every 0.1 s, 400 samples cover the last 40 seconds.
constexpr int kSamples = 400;
constexpr double kSampleInterval = 0.1;

// The layout a first opening starts from.
constexpr char kDefaultLayout[] =
    "\n"
    "[Window][Debug##Default]\nPos=60,60\nSize=400,400\nCollapsed=0\n\n"
    "[Window][Stats]\nPos=25,34\nSize=650,227\nCollapsed=0\n\n"
    "[Window][Graphs]\nPos=699,35\nSize=1084,803\nCollapsed=0\n\n"
    "[Window][Threadpool LZ4 Compression ]\nPos=27,278\nSize=297,298\nCollapsed=0\n\n"
    "[Window][Threadpool Project IO ]\nPos=343,277\nSize=183,96\nCollapsed=0\n\n"
    "[Window][Threadpool ConversionDriver ]\nPos=25,594\nSize=300,298\nCollapsed=0\n";
// The subtraction leaves out the terminator. Any edit of the layout has to change this count with
// it.
static_assert(sizeof(kDefaultLayout) - 1 == 389, "the default layout has 389 characters");

// Graph history, kept across openings.
struct History {
  float rings[6][kSamples] = {};
  // The slot written next. Once the rings have filled, it is also the oldest sample, which is why
  // the plots start reading there.
  int index = 0;
  // In ImGui's time, where 0 means that no frame has been drawn yet. That clock carries on across
  // openings because the ImGui context outlives the window.
  double nextSample = 0.0;
};
History& Graphs() {
  static History history;
  return history;
}

// Returns a reference to the pointer so that OpenWindow can fill it in. The context is made at the
// first opening and reused by later ones.
ImGuiContext*& ToolkitContext() {
  static ImGuiContext* context = nullptr;
  return context;
}

ImGuiTextFilter& LogFilter() {
  static ImGuiTextFilter filter;
  return filter;
}

// Writes into the style of the current ImGui context, so a context must be current. Colours not
// named here keep the values they had.
void ApplyTheme() {
  ImVec4* c = ImGui::GetStyle().Colors;
  c[ImGuiCol_Text] = ImVec4(0.80f, 0.80f, 0.83f, 1.00f);
  c[ImGuiCol_TextDisabled] = ImVec4(0.40f, 0.33f, 0.75f, 1.00f);
  c[ImGuiCol_WindowBg] = ImVec4(0.05f, 0.05f, 0.06f, 1.00f);
  c[ImGuiCol_ChildBg] = ImVec4(0.07f, 0.07f, 0.09f, 1.00f);
  c[ImGuiCol_PopupBg] = ImVec4(0.08f, 0.08f, 0.08f, 0.94f);
  c[ImGuiCol_Border] = ImVec4(0.09f, 0.17f, 0.04f, 0.55f);
  c[ImGuiCol_BorderShadow] = ImVec4(0.47f, 0.44f, 0.35f, 0.00f);
  c[ImGuiCol_FrameBg] = ImVec4(0.18f, 0.18f, 0.18f, 1.00f);
  c[ImGuiCol_FrameBgHovered] = ImVec4(0.30f, 0.28f, 0.38f, 1.00f);
  c[ImGuiCol_FrameBgActive] = ImVec4(0.56f, 0.56f, 0.58f, 1.00f);
  c[ImGuiCol_TitleBg] = ImVec4(0.24f, 0.36f, 0.24f, 1.00f);
  c[ImGuiCol_TitleBgActive] = ImVec4(0.14f, 0.30f, 0.13f, 1.00f);
  c[ImGuiCol_TitleBgCollapsed] = ImVec4(1.00f, 0.98f, 0.95f, 0.75f);
  c[ImGuiCol_MenuBarBg] = ImVec4(0.09f, 0.11f, 0.12f, 1.00f);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0.10f, 0.09f, 0.12f, 1.00f);
  c[ImGuiCol_ScrollbarGrab] = ImVec4(0.80f, 0.80f, 0.83f, 0.31f);
  c[ImGuiCol_ScrollbarGrabHovered] = ImVec4(0.56f, 0.56f, 0.58f, 1.00f);
  c[ImGuiCol_ScrollbarGrabActive] = ImVec4(0.41f, 0.41f, 0.41f, 1.00f);
  c[ImGuiCol_CheckMark] = ImVec4(0.06f, 1.00f, 0.00f, 0.77f);
  c[ImGuiCol_SliderGrab] = ImVec4(0.80f, 0.80f, 0.83f, 0.31f);
  c[ImGuiCol_SliderGrabActive] = ImVec4(0.63f, 0.63f, 0.63f, 1.00f);
  c[ImGuiCol_Button] = ImVec4(0.09f, 0.35f, 0.12f, 1.00f);
  c[ImGuiCol_ButtonHovered] = ImVec4(0.18f, 0.57f, 0.22f, 1.00f);
  c[ImGuiCol_ButtonActive] = ImVec4(0.56f, 0.56f, 0.58f, 1.00f);
  c[ImGuiCol_Header] = ImVec4(0.17f, 0.24f, 0.17f, 1.00f);
  c[ImGuiCol_HeaderHovered] = ImVec4(0.56f, 0.56f, 0.58f, 1.00f);
  c[ImGuiCol_HeaderActive] = ImVec4(0.06f, 0.05f, 0.07f, 1.00f);
  c[ImGuiCol_Separator] = ImVec4(0.56f, 0.56f, 0.58f, 1.00f);
  c[ImGuiCol_SeparatorHovered] = ImVec4(0.24f, 0.23f, 0.29f, 1.00f);
  c[ImGuiCol_SeparatorActive] = ImVec4(0.56f, 0.56f, 0.58f, 1.00f);
  c[ImGuiCol_ResizeGrip] = ImVec4(0.00f, 0.00f, 0.00f, 0.00f);
  c[ImGuiCol_ResizeGripHovered] = ImVec4(0.56f, 0.56f, 0.58f, 1.00f);
  c[ImGuiCol_ResizeGripActive] = ImVec4(0.06f, 0.05f, 0.07f, 1.00f);
  c[ImGuiCol_PlotLines] = ImVec4(0.40f, 0.39f, 0.38f, 0.63f);
  c[ImGuiCol_PlotLinesHovered] = ImVec4(0.25f, 1.00f, 0.00f, 1.00f);
  c[ImGuiCol_PlotHistogram] = ImVec4(0.40f, 0.39f, 0.38f, 0.63f);
  c[ImGuiCol_PlotHistogramHovered] = ImVec4(0.25f, 1.00f, 0.00f, 1.00f);
  c[ImGuiCol_TextSelectedBg] = ImVec4(0.25f, 1.00f, 0.00f, 0.43f);
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(1.00f, 0.98f, 0.95f, 0.73f);
  c[ImGuiCol_DragDropTarget] = ImVec4(1.00f, 1.00f, 0.00f, 0.90f);
  c[ImGuiCol_NavHighlight] = ImVec4(0.26f, 0.59f, 0.98f, 1.00f);
  c[ImGuiCol_NavWindowingHighlight] = ImVec4(1.00f, 1.00f, 1.00f, 0.70f);
}

struct StateLook {
  const char* label;
  ImVec4 colour;
};
StateLook LookOf(Profiler::ThreadState state) {
  switch (state) {
    case Profiler::Working: return {"Working", ImVec4(0.512f, 0.948f, 0.462f, 1.0f)};
    case Profiler::Throttled: return {"Throttled", ImVec4(0.587f, 0.6f, 0.085f, 1.0f)};
    // Covers Waiting and any value outside the enum.
    default: return {"Waiting", ImVec4(0.255f, 0.255f, 0.255f, 1.0f)};
  }
}

}  // namespace

std::string Profiler::GetIniPath() {
  // Asked each time: the local application data folder follows the user's
  // environment of the moment.
  return QX::FileSystem::GetAbsolutePath("imgui.ini", QX::Location::LocalAppData).string();
}

void Profiler::PrepareIniFile(const std::string& path) {
  // Only a missing file gets the defaults: the user's layout is theirs.
  std::error_code error;
  // When the check itself fails, nothing is written either, because opening the file below
  // truncates it and could wipe an existing layout.
  if (std::filesystem::exists(path, error) || error) return;
  // An error here needs no handling of its own: without the folder the stream fails to open, and
  // the test at the end logs that.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << kDefaultLayout << '\n';
  out.flush();
  if (!out) LogMessage(LOG_WARNING, "The profiler's layout file %s could not be written.", path.c_str());
}

void Profiler::OpenWindow() {
  // Does nothing when no window is open. Otherwise the old back ends must be shut down before new
  // ones are set up on the same ImGui context.
  CloseWindow();
  glfwWindowHint(GLFW_VISIBLE, GLFW_TRUE);
  // Remembered so that the caller gets its own GL context back at the end; the back ends below
  // need the new window's.
  GLFWwindow* previous = glfwGetCurrentContext();
  GLFWwindow* window = glfwCreateWindow(kWidth, kHeight, "Voxenta profiler", nullptr, nullptr);
  // The main window's later re-creations expect it hidden.
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  // Nothing has been made current yet and m_window is still null, so the profiler simply stays
  // closed.
  if (!window) {
    LogMessage(LOG_ERROR, "The profiler window could not be created.");
    return;
  }
  glfwMakeContextCurrent(window);
  std::printf("OpenGL %s GLSL: %s\n", reinterpret_cast<const char*>(glGetString(GL_VERSION)),
              reinterpret_cast<const char*>(glGetString(GL_SHADING_LANGUAGE_VERSION)));

  IMGUI_CHECKVERSION();
  if (!ToolkitContext()) ToolkitContext() = ImGui::CreateContext();
  ImGui::SetCurrentContext(ToolkitContext());
  // The back ends install their own input callbacks on this window only.
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 130");

  static std::string iniPath;  // the toolkit keeps the pointer
  iniPath = GetIniPath();
  // Has to come before the first ImGui::NewFrame, which is when the toolkit reads the settings
  // file.
  PrepareIniFile(iniPath);
  ImGui::GetIO().IniFilename = iniPath.c_str();
  ApplyTheme();

  glfwSetWindowUserPointer(window, this);
  m_window = window;
  // Set only after both back ends are initialised, as CloseWindow uses it to decide whether to
  // shut them down.
  m_toolkitReady = true;
  glfwMakeContextCurrent(previous);
}

// Closes the window but keeps the ImGui context, and with it the style and the panel positions,
// for the next OpenWindow. Calling it without an open window is harmless.
void Profiler::CloseWindow() {
  if (!m_window) return;
  GLFWwindow* previous = glfwGetCurrentContext();
  // The OpenGL back end deletes its shaders, buffers and textures on shutdown, which works only
  // while the context that owns them is current.
  glfwMakeContextCurrent(m_window);
  if (m_toolkitReady) {
    ImGui::SetCurrentContext(ToolkitContext());
    ImGui_ImplOpenGL3_Shutdown();
    // Must run before the window is destroyed, since it puts back the input callbacks on that
    // window.
    ImGui_ImplGlfw_Shutdown();
    m_toolkitReady = false;
  }
  glfwDestroyWindow(m_window);
  // If the profiler's own context was current on entry, it has just been destroyed and must not be
  // made current again.
  glfwMakeContextCurrent(previous == m_window ? nullptr : previous);
  m_window = nullptr;
}

void Profiler::DrawWindowFrame() {
  if (!m_window) return;
  // The close button only sets a flag in GLFW; the window really goes away here, at the next
  // frame, and the previously current context is restored.
  if (glfwWindowShouldClose(m_window)) {
    CloseWindow();
    return;
  }
  glfwMakeContextCurrent(m_window);
  ImGui::SetCurrentContext(ToolkitContext());
  ImGui_ImplOpenGL3_NewFrame();
  // Supplies the window size, the elapsed time and the input, which ImGui::NewFrame needs, so both
  // back ends go before it.
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  DrawPanels();
  ImGui::Render();
  int width = 0, height = 0;
  // Asks for pixels, not window units; the two differ on scaled displays and glViewport takes
  // pixels.
  glfwGetFramebufferSize(m_window, &width, &height);
  glViewport(0, 0, width, height);
  glClearColor(0.5f, 0.5f, 0.5f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  // No vertical sync: this frame must not hold up the main window's.
  glfwSwapInterval(0);
  glfwSwapBuffers(m_window);
}

// Builds all panels of one frame. It must run between ImGui::NewFrame and ImGui::Render, with the
// window's GL context current for the video memory queries.
void Profiler::DrawPanels() {
  const SystemMemoryStatus memory = GetSystemMemoryStatus();
  const uint64_t processBytes = GetProcessMemoryUsage();
  // The NVX figures only exist on drivers that know them.
  GLint vramFreeKiB = 0, vramTotalKiB = 0;
  if (epoxy_has_gl_extension("GL_NVX_gpu_memory_info")) {
    glGetIntegerv(0x9049, &vramFreeKiB);
    glGetIntegerv(0x9048, &vramTotalKiB);
  }
  // KiB to MiB. Without the extension both values stay 0 and the panel shows "0 / 0".
  const int vramFree = vramFreeKiB / 1024, vramTotal = vramTotalKiB / 1024;
  // Shifting by 20 turns bytes into whole MiB: 8589934592 becomes 8192.
  const int ramFree = static_cast<int>(memory.availablePhysical >> 20);
  const int ramTotal = static_cast<int>(memory.totalPhysical >> 20);
  const uint64_t reserved = GetReservedRAM();
  const uint64_t cache = GetCacheSize();
  QX::FrameStatistics& stats = QX::FrameStatistics::Get();

  ImGui::Begin("Stats");
  ImGui::Text("Drawcall count: %d", stats.GetLastDrawCalls());
  ImGui::Text("Triangles: %d", stats.GetLastTriangles());
  ImGui::Text("FPS: %f", stats.GetFPS());
  ImGui::Text("VRAM Free, MB: %d / %d", vramFree, vramTotal);
  ImGui::Text("RAM Physical Free, MB: %d / %d", ramFree, ramTotal);
  ImGui::Text("RAM used by current process , MB: %d", static_cast<int>(processBytes >> 20));
  ImGui::Text("RAM reserved, MB: %d", static_cast<int>(reserved >> 20));
  ImGui::Text("Cache size reserved, MB: %d", static_cast<int>(cache >> 20));
  ImGui::End();

  History& graphs = Graphs();
  const double now = ImGui::GetTime();
  // The first frame ever only starts the schedule. The comparison below is strict, so the first
  // sample is taken on a later frame.
  if (graphs.nextSample == 0.0) graphs.nextSample = now;
  if (now > graphs.nextSample) {
    const float samples[6] = {stats.GetFPS(),
                              static_cast<float>(vramFree),
                              static_cast<float>(ramFree),
                              static_cast<float>(processBytes >> 20),
                              static_cast<float>(std::ldexp(static_cast<double>(cache), -20)),
                              static_cast<float>(reserved >> 20)};
    for (int ring = 0; ring < 6; ++ring) graphs.rings[ring][graphs.index] = samples[ring];
    graphs.index = (graphs.index + 1) % kSamples;
    // Advances from the due time and not from now, so the average rate holds although frames do
    // not fall on exact tenths. At most one sample is taken per frame: after a stall of 0.5 s, the
    // following frames each add one until the schedule has caught up.
    graphs.nextSample += kSampleInterval;
  }
  ImGui::Begin("Graphs");
  const struct {
    const char* label;
    float maximum;
    float height;
  } plots[6] = {{"FPS", 90.0f, 80.0f},
                {"Free VRAM", static_cast<float>(vramTotal), 80.0f},
                {"Free Physical RAM", static_cast<float>(ramTotal), 120.0f},
                {"Used by current process RAM", static_cast<float>(ramTotal), 150.0f},
                {"Reserved RAM", static_cast<float>(ramTotal), 150.0f},
                {"Cache", static_cast<float>(ramTotal), 150.0f}};
  for (int ring = 0; ring < 6; ++ring) {
    ImGui::PlotLines(plots[ring].label, graphs.rings[ring], kSamples, graphs.index, nullptr, 0.0f,
                     plots[ring].maximum, ImVec2(0.0f, plots[ring].height));
  }
  ImGui::End();

  // Iterates over a copy, so pools may be registered meanwhile. Each thread's state is then read
  // under its own short lock, and the boxes of one frame can therefore come from slightly
  // different moments.
  for (const auto& [name, threads] : GetThreadPools()) {
    char title[256];
    // The space after the name belongs to the window's identity: the default layout lists these
    // windows with it, and without it their saved positions would not be found. Longer titles are
    // cut to 255 characters.
    std::snprintf(title, sizeof(title), "Threadpool %s ", name.c_str());
    ImGui::Begin(title);
    // Roughly a square: 10 threads give 3 columns, hence rows of 3, 3, 3 and 1. The minimum of 1
    // keeps the remainder below from dividing by zero for one-column pools and documents the
    // smallest grid.
    const int columns = std::max(1, static_cast<int>(std::sqrt(static_cast<double>(threads.size()))));
    for (size_t i = 0; i < threads.size(); ++i) {
      // Buttons with the same label would share one ImGui id, and many threads show the same
      // state, so the index tells them apart.
      ImGui::PushID(static_cast<int>(i));
      const StateLook look = LookOf(GetThreadState(threads[i]));
      ImGui::PushStyleColor(ImGuiCol_Button, look.colour);
      ImGui::PushStyleColor(ImGuiCol_ButtonHovered, look.colour);
      // All three button colours are set alike, so the box shows the state only and does not react
      // to the mouse.
      ImGui::PushStyleColor(ImGuiCol_ButtonActive, look.colour);
      ImGui::Button(look.label, ImVec2(60.0f, 60.0f));
      ImGui::PopStyleColor(3);
      if (static_cast<int>(i) % columns != columns - 1) ImGui::SameLine();
      ImGui::PopID();
    }
    ImGui::End();
  }

  ProfilerLog::GetInstance().Draw("Logs");
}

void ProfilerLog::Draw(const char* title) {
  ImGui::SetNextWindowSize(ImVec2(500.0f, 400.0f), ImGuiCond_FirstUseEver);
  ImGui::Begin(title);
  // Clear takes the log's mutex itself, so it has to be called before the locked block below.
  if (ImGui::Button("Clear")) Clear();
  ImGui::SameLine();
  const bool copy = ImGui::Button("Copy");
  ImGui::SameLine();
  ImGuiTextFilter& filter = LogFilter();
  filter.Draw("Filter", ImGui::GetContentRegionAvail().x - 100.0f);
  ImGui::Separator();
  ImGui::BeginChild("scrolling", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_HorizontalScrollbar);
  // Capturing starts after the buttons and the filter field are drawn, so only log text reaches
  // the clipboard; with a filter set, that means just the lines that pass.
  if (copy) ImGui::LogToClipboard();
  {
    // Writers wait while the frame lays the text out.
    std::lock_guard<std::mutex> lock(m_mutex);
    const char* begin = m_text.data();
    const char* end = begin + m_text.size();
    if (filter.IsActive()) {
      const char* lineStart = begin;
      // One round more than there are newlines, for the text after the last one. "a\nbc" has its
      // newline at 1: the first round shows "a", the second starts at 2 and runs to the end with
      // "bc".
      for (size_t i = 0; i <= m_lineEnds.size(); ++i) {
        const char* lineEnd = i < m_lineEnds.size() ? begin + m_lineEnds[i] : end;
        if (lineStart <= lineEnd && filter.PassFilter(lineStart, lineEnd)) ImGui::TextUnformatted(lineStart, lineEnd);
        // Steps over the newline. After the last piece this lies past the end and stops the loop.
        lineStart = lineEnd + 1;
        if (lineStart > end) break;
      }
    } else {
      ImGui::TextUnformatted(begin, end);
    }
    // Comes after the text so that the current position is its bottom, which is aligned with the
    // lower edge of the view. It happens only when something was appended since the last frame;
    // otherwise the reader's scroll position stays.
    if (m_scrollToBottom) ImGui::SetScrollHereY(1.0f);
    m_scrollToBottom = false;
  }
  // Ends the capture started above and hands the collected text to the clipboard.
  if (copy) ImGui::LogFinish();
  ImGui::EndChild();
  ImGui::End();
}
