#include "configsettings/crashdump.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/crashhandler.h"
#include "platform/messagebox.h"
#include "profiler/profiler.h"
#include "qxframework/qxfilesystem/filehandle.h"
#include "qxframework/qxfilesystem/filesystem.h"
#include "qxframework/qxfilesystem/location.h"

namespace {

// Ends the process when the log dump, the message or the post-mortem hangs
// (they need the heap and locks the crashed thread may hold).
constexpr unsigned kWatchdogSeconds = 60;
constexpr const char* kDefaultFolderName = "CrashDumps";

// Everything the crash path reads lives in fixed buffers, filled by the setters.
char s_folder[PATH_MAX];
char s_buildNumber[256];
char s_buildDescription[256];
char s_stem[PATH_MAX + 600];
// Seconds east of UTC, taken when the setters run: local time cannot be asked
// for safely in a signal handler.
long s_utcOffset = 0;
std::function<void()>* s_postMortem = new std::function<void()>();

// Appends text to a fixed buffer; false (buffer unchanged past its old end)
// when it does not fit.
struct FixedText {
  char* buffer;
  size_t capacity;
  size_t length = 0;

  bool Append(const char* text) {
    const size_t n = std::strlen(text);
    if (length + n >= capacity) return false;
    std::memcpy(buffer + length, text, n);
    length += n;
    buffer[length] = '\0';
    return true;
  }
  bool AppendNumber(long value, int width) {
    char digits[24];
    int n = 0;
    const bool negative = value < 0;
    unsigned long v = negative ? 0ul - static_cast<unsigned long>(value) : static_cast<unsigned long>(value);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 || n < width);
    char text[26];
    int pos = 0;
    if (negative) text[pos++] = '-';
    while (n > 0) text[pos++] = digits[--n];
    text[pos] = '\0';
    return Append(text);
  }
};

void CopyText(char* target, size_t capacity, const std::string& text) {
  const size_t n = text.size() < capacity ? text.size() : capacity - 1;
  std::memcpy(target, text.data(), n);
  target[n] = '\0';
}

void TakeUtcOffset() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&now, &local)) s_utcOffset = local.tm_gmtoff;
}

std::string DefaultFolder() {
  const std::filesystem::path product = QX::Location::GetFolder(QX::Location::LocalAppData);
  std::error_code error;
  // The dump folder itself is made at the crash; its parent must be there.
  if (std::filesystem::create_directories(product, error))
    std::filesystem::permissions(product, std::filesystem::perms::owner_all, error);
  return (product / kDefaultFolderName).string();
}

void SetFolder(const std::string& folder) {
  CopyText(s_folder, sizeof(s_folder), folder.empty() ? DefaultFolder() : folder);
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(long days, long& year, int& month, int& day) {
  days += 719468;
  const long era = (days >= 0 ? days : days - 146096) / 146097;
  const long dayOfEra = days - era * 146097;
  const long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long mp = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yearOfEra + era * 400 + (month <= 2);
}

// Formats the stem into s_stem with async-signal-safe calls only. False (and
// an empty stem) when it does not fit.
bool FormatStem() {
  const long now = static_cast<long>(std::time(nullptr)) + s_utcOffset;
  const long days = (now >= 0 ? now : now - 86399) / 86400;
  const long secondOfDay = now - days * 86400;
  long year = 0;
  int month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  FixedText stem{s_stem, sizeof(s_stem)};
  s_stem[0] = '\0';
  const bool fits = stem.Append(s_folder) && stem.Append("/") && stem.AppendNumber(year, 4) &&
                    stem.Append("-") && stem.AppendNumber(month, 2) && stem.Append("-") &&
                    stem.AppendNumber(day, 2) && stem.Append("-(") &&
                    stem.AppendNumber(secondOfDay / 3600, 2) && stem.Append("-") &&
                    stem.AppendNumber(secondOfDay / 60 % 60, 2) && stem.Append(")-") &&
                    stem.Append(s_buildNumber) && stem.Append("-") && stem.Append(s_buildDescription);
  if (!fits) s_stem[0] = '\0';
  return fits;
}

void WriteText(int fd, const char* text) {
  size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t n = ::write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

const char* SignalName(int signal) {
  switch (signal) {
    case 0:
      return "terminate";
    case SIGSEGV:
      return "SIGSEGV (segmentation fault)";
    case SIGBUS:
      return "SIGBUS (bus error)";
    case SIGILL:
      return "SIGILL (illegal instruction)";
    case SIGFPE:
      return "SIGFPE (arithmetic fault)";
    case SIGABRT:
      return "SIGABRT (abort)";
    default:
      return "unknown signal";
  }
}

// In place of a memory image: where the crashing thread was.
void WriteBacktraceFile(int signal) {
  char path[sizeof(s_stem) + 16];
  FixedText name{path, sizeof(path)};
  if (!name.Append(s_stem) || !name.Append(".backtrace.txt")) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char header[256];
  FixedText text{header, sizeof(header)};
  text.Append("Crash: ");
  text.Append(SignalName(signal));
  text.Append("\nBuild: ");
  WriteText(fd, header);
  WriteText(fd, s_buildNumber);
  WriteText(fd, " ");
  WriteText(fd, s_buildDescription);
  WriteText(fd, "\nBacktrace of the crashing thread:\n");
  Platform::WriteBacktrace(fd);
  ::close(fd);
}

void ShowCrashMessage() {
  constexpr const char* kCaption = "Something went wrong...";
  char text[1024 + sizeof(s_stem)];
  text[0] = '\0';
  FixedText message{text, sizeof(text)};
  message.Append(
      "Voxenta encountered an error and is about to close.\n\nWe have saved debugging information for "
      "this crash into a file:\n\n");
  message.Append(s_stem);
  message.Append(
      "\n\nPlease send us that file, along with a detailed description of what you did before the crash "
      "occurred.\n\nHaving this information will help us make Voxenta better. Thanks!");
  if (!Platform::HasMessageBoxHandler()) {
    // What the box would print without a host, without allocating.
    WriteText(STDERR_FILENO, "[");
    WriteText(STDERR_FILENO, kCaption);
    WriteText(STDERR_FILENO, "]\n");
    WriteText(STDERR_FILENO, text);
    WriteText(STDERR_FILENO, "\n");
    return;
  }
  // A host's box needs the request's strings; the watchdog ends the process
  // if the allocation cannot finish.
  Platform::MessageBoxRequest request;
  request.caption = kCaption;
  request.style = Platform::MB_OK | Platform::MB_ICONERROR | Platform::MB_SYSTEMMODAL;
  request.text = text;
  Platform::ShowMessageBox(request);
}

}  // namespace

struct CrashDump::Handlers {
  Handlers() : installed(Platform::InstallCrashHandlers(&OnCrash)) {}
  static void OnCrash(int signal) {
    CrashDump::HandleCrash(signal);
    if (*s_postMortem) (*s_postMortem)();
  }
  ~Handlers() {
    if (installed) Platform::RemoveCrashHandlers();
  }
  bool installed;
};

CrashDump::CrashDump() {
  TakeUtcOffset();
  if (s_folder[0] == '\0') SetFolder({});
  m_handlers = std::make_shared<Handlers>();
}

void CrashDump::SetBuildNumber(const std::string& buildNumber, const std::string& buildDescription) {
  CopyText(s_buildNumber, sizeof(s_buildNumber), buildNumber);
  CopyText(s_buildDescription, sizeof(s_buildDescription), buildDescription);
  TakeUtcOffset();
}

void CrashDump::SetPathForSavingCrashDumps(const std::string& folder) {
  SetFolder(folder);
  TakeUtcOffset();
}

void CrashDump::AddPostMortem(std::function<void()> postMortem) {
  *s_postMortem = std::move(postMortem);
}

std::string CrashDump::GetCurrentStem() {
  if (s_folder[0] == '\0') SetFolder({});
  FormatStem();
  return s_stem;
}

// Also runs in the crash handler, where the folder is always set: past that
// line only async-signal-safe calls.
void CrashDump::DumpLog() {
  if (s_folder[0] == '\0') SetFolder({});
  if (!FormatStem()) return;
  char path[sizeof(s_stem) + 8];
  FixedText name{path, sizeof(path)};
  if (!name.Append(s_stem) || !name.Append(".txt")) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  DumpProfilerLogTo(fd);
  ::close(fd);
}

void CrashDump::HandleCrash(int signal) {
  WriteText(STDERR_FILENO, "Voxenta crashed: ");
  WriteText(STDERR_FILENO, SignalName(signal));
  WriteText(STDERR_FILENO, "\n");
  if (FormatStem()) {
    // One level, like the user asked for it; the default folder's parent is
    // made when the handlers are installed.
    if (::mkdir(s_folder, 0700) == 0 || errno == EEXIST) WriteBacktraceFile(signal);
  } else {
    WriteText(STDERR_FILENO, "The crash dump folder name is too long; no files were written\n");
  }
  Platform::StartCrashWatchdog(kWatchdogSeconds);
  DumpLog();
  ShowCrashMessage();
}
