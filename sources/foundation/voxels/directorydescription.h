// DirectoryDescription: from one file the user picked (the reference file) to
// the data set it belongs to: the file type (by extension; DICOM and ND2 by
// opening the file) and, for image sequences, the sibling files whose names
// follow the reference's pattern and differ only in their runs of digits, in
// numeric order. For DICOM folders it also lists the series of a study.
//
// Strings are UTF-8. One object serves one inspection and one thread at a
// time; GetFileList calls on different objects may overlap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

class DirectoryDescription {
 public:
  enum FileType : int {
    Invalid = 0,
    Imaris = 1,
    DICOM = 2,
    TIFF = 3,
    PNG = 4,
    JPEG = 5,
    BMP = 6,
    VSI = 7,
    OIR = 8,
    ND2 = 9,
    CZI = 10,
    LIF = 11,
    Null = 12,
  };

  // One sibling file that matches the reference pattern.
  struct FileKeyCombo {
    std::string filename;
    std::vector<std::string> keyValues;  // every run of digits, left to right
    // The order in which key positions were compared by the last sort.
    static std::vector<int> keyPosOrder;
  };

  DirectoryDescription();

  void InspectByReferenceFile(std::string reference, bool allFiles = false);
  FileType GetFileType() const { return m_fileType; }
  // Full paths in order; see the file types for what the list holds.
  std::vector<std::string> GetFileList();
  int GetKeyPosCount() const { return m_keyPosCount; }
  int GetNumberOfKeyPositionsWithUniqueValues() const { return m_keyPositionsWithUniqueValues; }
  // The key position that leads the sort; negative values are ignored.
  void SetKeyPos(int keyPos);
  std::string GetOnlyReferenceFile() const;
  std::string GetTemplateString() const { return m_templateString; }

  // Series number -> series description of the reference's study.
  std::map<uint32_t, std::string> InspectForDicomSeriesByReferenceFile(const std::string& reference);
  void SelectDicomFilesBySeries(uint32_t series);

  // Orders two digit runs by their numeric value, of any length.
  static int CompareDigitRuns(const std::string& a, const std::string& b);

 private:
  void ListFolder(bool allFiles);

  std::filesystem::path m_referenceFile;
  FileType m_fileType = Null;
  std::vector<std::string> m_fileNames;
  std::filesystem::path m_folder;
  std::string m_extension;
  std::string m_templateString;
  int m_keyPosCount = 0;
  int m_keyPos = 0;
  int m_keyPositionsWithUniqueValues = 0;
  std::vector<FileKeyCombo> m_fileKeyCombos;
  std::map<uint32_t, std::vector<std::string>> m_dicomSeriesFiles;
};
