/*
 * Settles what a picked file is, by its extension or by opening it, and gathers the files that
 * belong with it. InspectByReferenceFile leaves names in m_fileNames and, for sequences matched by
 * pattern, in m_fileKeyCombos; GetFileList then turns the one that suits the type into paths.
 * SetKeyPos belongs between those two calls, because the inspection may set m_keyPos itself. For a
 * study of several series, InspectForDicomSeriesByReferenceFile groups the names first and
 * SelectDicomFilesBySeries then picks the group that GetFileList returns.
 */
#include "foundation/voxels/directorydescription.h"

#include <algorithm>
#include <mutex>
#include <regex>

#include "foundation/voxels/dicomreader.h"
#include "foundation/voxels/nd2reader.h"

namespace fs = std::filesystem;

std::vector<int> DirectoryDescription::FileKeyCombo::keyPosOrder;

namespace {

// Guards FileKeyCombo::keyPosOrder, which all objects share. GetFileList holds it just for the
// assignment and sorts by its own local order, so overlapping calls cannot disturb each other's
// sort.
std::mutex g_keyPosOrderMutex;

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading zeros stay in the runs: "img_z03_c1.tif" gives "03" and "1".
std::vector<std::string> DigitRuns(const std::string& name) {
  std::vector<std::string> runs;
  for (size_t i = 0; i < name.size();) {
    if (!IsDigit(name[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < name.size() && IsDigit(name[end])) ++end;
    runs.push_back(name.substr(i, end - i));
    i = end;
  }
  return runs;
}

}  // namespace

DirectoryDescription::DirectoryDescription() = default;

// Leading zeros are skipped, then the longer remainder is the larger number, and equal lengths
// compare as text, so no run is converted to an integer that could overflow. "007" against "12"
// compares lengths 1 and 2 and gives -1. A run of zeros and an empty string both come down to
// length 0 and are equal.
int DirectoryDescription::CompareDigitRuns(const std::string& a, const std::string& b) {
  const size_t za = std::min(a.find_first_not_of('0'), a.size());
  const size_t zb = std::min(b.find_first_not_of('0'), b.size());
  const size_t la = a.size() - za;
  const size_t lb = b.size() - zb;
  if (la != lb) return la < lb ? -1 : 1;
  const int c = a.compare(za, la, b, zb, lb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Appends to m_fileNames in whatever order the file system gives, so callers clear the list first.
// The extension must match in exact case, and an empty one lets every regular file through. An
// error while walking the folder ends the loop quietly and keeps what was listed by then.
void DirectoryDescription::ListFolder(bool allFiles) {
  std::error_code ec;
  const fs::path folder = m_folder.empty() ? fs::path(".") : m_folder;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    std::string name = it->path().filename().string();
    if (!allFiles && (name.size() < m_extension.size() ||
                      name.compare(name.size() - m_extension.size(), m_extension.size(), m_extension) != 0)) {
      continue;
    }
    m_fileNames.push_back(std::move(name));
  }
}

void DirectoryDescription::InspectByReferenceFile(std::string reference, bool allFiles) {
  m_referenceFile = fs::path(reference);
  // Each early return below leaves the type Invalid, for which GetFileList returns an empty list.
  m_fileType = Invalid;
  std::error_code ec;
  if (!fs::exists(m_referenceFile, ec)) return;

  m_extension = m_referenceFile.extension().string();
  const std::string lower = LowerAscii(m_extension);
  // Without an extension, or with allFiles set, the types tested together with this flag are
  // skipped and the file has to pass the DICOM test instead. The TIFF, Imaris, PNG and JPEG
  // extensions are accepted either way.
  const bool named = !m_extension.empty() && !allFiles;
  bool dicomTest = false;
  if (lower == ".tif" || lower == ".tiff") m_fileType = TIFF;
  else if (lower == ".ims") m_fileType = Imaris;
  else if (lower == ".png") m_fileType = PNG;
  else if (lower == ".jpg" || lower == ".jpeg") m_fileType = JPEG;
  else if (lower == ".dcm") dicomTest = true;
  else if (named && lower == ".vsi") m_fileType = VSI;
  else if (named && lower == ".oir") m_fileType = OIR;
  else if (named && lower == ".nd2") {
    Nd2Reader probe;
    probe.OpenFile(reference);
    if (!probe.LastOpenFileSucceeded()) return;
    m_fileType = ND2;
  } else if (named && lower == ".czi") m_fileType = CZI;
  else if (named && lower == ".lif") m_fileType = LIF;
  else if (!named) dicomTest = true;

  uint32_t referenceSeries = 0;
  bool referenceHasIndex = false;
  if (dicomTest) {
    DICOMReader probe;
    DICOMFileInfo info(reference);
    if (!probe.GetDICOMFileInfo(reference, info)) return;
    m_fileType = DICOM;
    referenceSeries = info.m_iSeries;
    referenceHasIndex = info.m_hasImageIndex;
  }

  m_folder = m_referenceFile.parent_path();
  m_fileNames.clear();
  m_templateString.clear();
  m_keyPosCount = 0;
  ListFolder(allFiles);

  if (m_fileType == DICOM && referenceHasIndex) {
    DICOMReader probe;
    // The map orders the files by image index, whatever their names say. Signed keys put negative
    // indexes before 0, and of two files with the same index the one listed later replaces the
    // earlier.
    std::map<int32_t, std::string> byIndex;
    for (const std::string& name : m_fileNames) {
      const std::string path = (m_folder / name).string();
      DICOMFileInfo info(path);
      if (probe.GetDICOMFileInfo(path, info) && info.m_iSeries == referenceSeries) {
        byIndex[static_cast<int32_t>(info.m_iImageIndex)] = name;
      }
    }
    m_fileNames.clear();
    for (auto& [index, name] : byIndex) m_fileNames.push_back(std::move(name));
    m_templateString = "<0>";
    m_keyPosCount = 1;
    if (m_fileNames.empty()) m_fileType = Invalid;
    return;
  }

  const std::string name = m_referenceFile.filename().string();
  std::string pattern;
  // Builds the pattern and the template in one pass: "img_z03_c1.tif" gives the pattern
  // "img_z[0-9]+_c[0-9]+\.tif", the template "img_z<0>_c<1>.tif" and two key positions.
  for (size_t i = 0; i < name.size();) {
    if (IsDigit(name[i])) {
      while (i < name.size() && IsDigit(name[i])) ++i;
      pattern += "[0-9]+";
      m_templateString += "<" + std::to_string(m_keyPosCount) + ">";
      ++m_keyPosCount;
      continue;
    }
    // Characters with a meaning in regular expressions are escaped, so that the dot before the
    // extension matches nothing but a dot.
    if (std::string("$()*+.?[\\]^{|}").find(name[i]) != std::string::npos) pattern += '\\';
    pattern += name[i];
    m_templateString += name[i];
    ++i;
  }
  const std::regex matcher(pattern, std::regex::ECMAScript);
  size_t lastCount = 0;
  for (const std::string& candidate : m_fileNames) {
    if (!std::regex_match(candidate, matcher)) continue;
    m_fileKeyCombos.push_back(FileKeyCombo{candidate, DigitRuns(candidate)});
    lastCount = m_fileKeyCombos.back().keyValues.size();
  }
  // Stops after the second position whose values differ, so the count rises by at most one per
  // position and m_keyPos is the last one found. With z03_c1, z04_c1 and z04_c2 both positions
  // vary, which gives 2 and m_keyPos 1. Values are compared as text here, so "05" and "5" count as
  // different. Without a match lastCount is 0 and front() is not reached.
  for (size_t i = 0; i < lastCount && m_keyPositionsWithUniqueValues <= 1; ++i) {
    const std::vector<std::string>& first = m_fileKeyCombos.front().keyValues;
    const std::string firstValue = i < first.size() ? first[i] : std::string();
    for (const FileKeyCombo& combo : m_fileKeyCombos) {
      const std::string value = i < combo.keyValues.size() ? combo.keyValues[i] : std::string();
      if (value != firstValue) {
        ++m_keyPositionsWithUniqueValues;
        m_keyPos = static_cast<int>(i);
        break;
      }
    }
  }
}

void DirectoryDescription::SetKeyPos(int keyPos) {
  if (keyPos >= 0) m_keyPos = keyPos;
}

std::string DirectoryDescription::GetOnlyReferenceFile() const {
  return m_referenceFile.filename().string();
}

std::vector<std::string> DirectoryDescription::GetFileList() {
  std::vector<std::string> list;
  switch (m_fileType) {
    case Invalid:
      return list;
    case Imaris:
    case VSI:
    case OIR:
    case ND2:
    case CZI:
    case LIF:
      list.push_back(m_referenceFile.stem().string());
      return list;
    case DICOM:
      for (const std::string& name : m_fileNames) list.push_back((m_folder / name).string());
      return list;
    default:
      break;
  }
  std::vector<int> order;
  // Rotates the positions so that m_keyPos leads: with three positions and m_keyPos 1 the order is
  // 1, 2, 0. The modulo also brings a larger SetKeyPos value into range.
  for (int i = 0; i < m_keyPosCount; ++i) order.push_back((i + m_keyPos) % m_keyPosCount);
  {
    std::lock_guard<std::mutex> lock(g_keyPosOrderMutex);
    FileKeyCombo::keyPosOrder = order;
  }
  // Numeric order at each position in turn, digit runs of any length; equal
  // numbers ("05", "5") defer to the next position.
  std::sort(m_fileKeyCombos.begin(), m_fileKeyCombos.end(),
            [&order](const FileKeyCombo& a, const FileKeyCombo& b) {
              static const std::string empty;
              for (int p : order) {
                const size_t i = static_cast<size_t>(p);
                const std::string& va = i < a.keyValues.size() ? a.keyValues[i] : empty;
                const std::string& vb = i < b.keyValues.size() ? b.keyValues[i] : empty;
                const int c = CompareDigitRuns(va, vb);
                if (c != 0) return c < 0;
              }
              // Names equal at each position, such as "a05" and "a5", end up in no defined order,
              // since std::sort is not stable.
              return false;
            });
  for (const FileKeyCombo& combo : m_fileKeyCombos) list.push_back((m_folder / combo.filename).string());
  return list;
}

std::map<uint32_t, std::string> DirectoryDescription::InspectForDicomSeriesByReferenceFile(
    const std::string& reference) {
  std::map<uint32_t, std::string> result;
  m_referenceFile = fs::path(reference);
  m_folder = m_referenceFile.parent_path();
  m_extension = m_referenceFile.extension().string();
  m_fileType = Invalid;
  m_templateString = "<0>";
  m_keyPosCount = 1;

  DICOMReader probe;
  DICOMFileInfo referenceInfo(reference);
  if (!probe.GetDICOMFileInfo(reference, referenceInfo) || !referenceInfo.m_hasImageIndex) return result;
  m_fileType = DICOM;
  m_fileNames.clear();
  ListFolder(false);
  for (const std::string& name : m_fileNames) {
    const std::string path = (m_folder / name).string();
    DICOMFileInfo info(path);
    // Files that cannot be read as DICOM or belong to another study are passed over without ending
    // the scan.
    if (!probe.GetDICOMFileInfo(path, info) || info.m_strStudyID != referenceInfo.m_strStudyID) continue;
    // If the files of a series carry different descriptions, the last one read wins. The names are
    // stored without their folder, because GetFileList adds m_folder.
    result[info.m_iSeries] = info.m_strSeriesDesc;
    m_dicomSeriesFiles[info.m_iSeries].push_back(name);
  }
  return result;
}

// Needs the groups built by InspectForDicomSeriesByReferenceFile. An unknown series number empties
// the list and makes the type Invalid.
void DirectoryDescription::SelectDicomFilesBySeries(uint32_t series) {
  m_fileNames.clear();
  auto it = m_dicomSeriesFiles.find(series);
  if (it != m_dicomSeriesFiles.end()) m_fileNames = it->second;
  if (m_fileNames.empty()) m_fileType = Invalid;
}
