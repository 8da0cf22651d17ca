/*
 * Loads the slices of a series through ITK into one volume and writes volumes out again, either
 * unchanged or stretched to unsigned 16-bit. Reading picks a format from the first file, reads its
 * header, checks the memory the whole volume needs and only then loads the pixels into the variant
 * held by SeriesImage. Writing visits that variant, converts the volume and leaves the file format
 * to ITK. The entry points first make sure that the ITK formats are registered, and ITK exceptions
 * leave them as std::runtime_error with the file's name.
 */
#include "foundation/voxels/imageprocessing/registration/detail/seriesimage.h"

#include <itkBMPImageIOFactory.h>
#include <itkCastImageFilter.h>
#include <itkGDCMImageIO.h>
#include <itkGDCMImageIOFactory.h>
#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkImageFileWriter.h>
#include <itkImageIOFactory.h>
#include <itkImageRegionConstIterator.h>
#include <itkImageRegionIterator.h>
#include <itkImageSeriesReader.h>
#include <itkJPEGImageIOFactory.h>
#include <itkLSMImageIOFactory.h>
#include <itkMRCImageIOFactory.h>
#include <itkMetaImageIOFactory.h>
#include <itkNiftiImageIOFactory.h>
#include <itkNrrdImageIOFactory.h>
#include <itkOutputWindow.h>
#include <itkPNGImageIOFactory.h>
#include <itkRescaleIntensityImageFilter.h>
#include <itkTIFFImageIOFactory.h>
#include <itkVTKImageIOFactory.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "platform/memorystatus.h"
#include "qxframework/qxassert.h"

namespace Registration::detail {

namespace {

template <typename T>
using Volume = itk::Image<T, 3>;
using Output = Volume<uint16_t>;

// ITK's messages (the readers' debug output among them) go to the program
// log rather than to standard error.
class LogWindow : public itk::OutputWindow {
 public:
  using Self = LogWindow;
  using Pointer = itk::SmartPointer<Self>;
  itkTypeMacro(LogWindow, itk::OutputWindow);
  // A new ITK object starts with a reference count of 1 and the smart pointer adds another.
  // UnRegister takes the first one back, so that the window is freed when its last pointer goes.
  static Pointer New() {
    Pointer window = new LogWindow;
    window->UnRegister();
    return window;
  }

  void DisplayText(const char* text) override { Log(LOG_INFO, text); }
  void DisplayErrorText(const char* text) override { Log(LOG_ERROR, text); }
  void DisplayWarningText(const char* text) override { Log(LOG_WARNING, text); }

 private:
  static void Log(int level, const char* text) {
    std::string line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    // The text goes in as an argument, not as the format: a file name with a percent sign in it
    // would otherwise be read as a conversion.
    LogMessage(level, "%s", line.c_str());
  }
};

// The file formats a series may come in (and targets may be written in).
void RegisterFormats() {
  static std::once_flag once;
  // ITK's factory list is global to the process, while reads and writes may come from different
  // threads. call_once registers each format a single time and makes other callers wait until the
  // list is complete.
  std::call_once(once, [] {
    itk::OutputWindow::SetInstance(LogWindow::New());
    itk::GDCMImageIOFactory::RegisterOneFactory();
    itk::LSMImageIOFactory::RegisterOneFactory();  // before TIFF, which would read LSM without its voxel size
    itk::TIFFImageIOFactory::RegisterOneFactory();
    itk::PNGImageIOFactory::RegisterOneFactory();
    itk::JPEGImageIOFactory::RegisterOneFactory();
    itk::BMPImageIOFactory::RegisterOneFactory();
    itk::MetaImageIOFactory::RegisterOneFactory();
    itk::NiftiImageIOFactory::RegisterOneFactory();
    itk::NrrdImageIOFactory::RegisterOneFactory();
    itk::MRCImageIOFactory::RegisterOneFactory();
    itk::VTKImageIOFactory::RegisterOneFactory();
  });
}

// Takes the description alone, since what() would also carry ITK's source position. Trailing line
// breaks and blanks go, so that the text fits into a one-line message.
std::string Describe(const itk::ExceptionObject& e) {
  std::string text = e.GetDescription();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

// Pixel types kept as read: 8- and 16-bit integers and float; other integer
// types widen to float (8-bit signed) or double (32 bits and more).
class SeriesImage {
 public:
  using Any = std::variant<Volume<uint8_t>::Pointer, Volume<int16_t>::Pointer, Volume<uint16_t>::Pointer,
                           Volume<float>::Pointer, Volume<double>::Pointer>;
  explicit SeriesImage(Any image) : image(std::move(image)) {}
  Any image;
};

namespace {

// Reads every file through the given io instead of letting ITK choose one per file. T is the type
// in memory: ITK converts the stored components to it and reduces colour to grey.
template <typename T>
typename Volume<T>::Pointer ReadAs(const std::vector<std::string>& names, itk::ImageIOBase* io) {
  auto reader = itk::ImageSeriesReader<Volume<T>>::New();
  reader->DebugOn();
  // ITK emits an object's debug text only while this process-wide switch is on as well.
  itk::Object::SetGlobalWarningDisplay(true);
  reader->SetImageIO(io);
  reader->SetFileNames(names);
  reader->Update();
  typename Volume<T>::Pointer image = reader->GetOutput();
  // Cuts the image loose from the reader, which ends with this function; a later Update on the
  // image then cannot run the read again.
  image->DisconnectPipeline();
  return image;
}

// Bytes one voxel takes in memory, not in the file: signed 8-bit counts 4 because it is held as
// float, 32-bit integers count 8 because they are held as double. The cases must match the switch
// in ReadImageSeries, or CheckSize works with a wrong size.
size_t StoredSize(itk::IOComponentEnum component) {
  switch (component) {
    case itk::IOComponentEnum::UCHAR:
      return 1;
    case itk::IOComponentEnum::SHORT:
    case itk::IOComponentEnum::USHORT:
      return 2;
    case itk::IOComponentEnum::CHAR:
    case itk::IOComponentEnum::FLOAT:
      return 4;
    default:
      return 8;
  }
}

// The file a failed series read stumbled on: the first that is missing, that
// the series' format does not recognise or that cannot be read alone; the
// first file when each reads on its own (slices of different sizes).
std::string FindUnreadable(const std::vector<std::string>& names, itk::ImageIOBase* io) {
  // The cheap test of presence and format runs over all names first; only when it finds nothing is
  // each file decoded in full.
  for (const std::string& name : names) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(name, ec) || !io->CanReadFile(name.c_str())) return name;
  }
  for (const std::string& name : names) {
    try {
      auto reader = itk::ImageFileReader<Volume<float>>::New();
      reader->SetImageIO(io);
      reader->SetFileName(name);
      reader->Update();
    } catch (const itk::ExceptionObject&) {
      return name;
    }
  }
  // Needs a list that is not empty, which ReadImageSeries has checked before.
  return names.front();
}

// Refuses a volume that cannot fit into memory before ITK allocates it.
void CheckSize(const std::vector<std::string>& names, itk::ImageIOBase* io) {
  // Only the first file's header is used, so the other files are taken to be of the same size.
  // Example: 512 x 512 slices of 16-bit pixels in 200 files give 52,428,800 voxels and 104,857,600
  // bytes.
  uint64_t voxels = 1;
  bool overflow = false;
  for (unsigned axis = 0; axis < io->GetNumberOfDimensions() && axis < 3; ++axis) {
    overflow |= __builtin_mul_overflow(voxels, uint64_t(io->GetDimensions(axis)), &voxels);
  }
  uint64_t bytes = 0;
  overflow |= __builtin_mul_overflow(voxels, uint64_t(names.size()), &voxels);
  overflow |= __builtin_mul_overflow(voxels, uint64_t(StoredSize(io->GetComponentType())), &bytes);
  Platform::MemoryStatus memory;
  // When the memory query fails, only an overflow refuses the series.
  if (overflow || (Platform::QueryMemoryStatus(&memory) && bytes > memory.totalPhysical)) {
    std::ostringstream text;
    text << "The image series starting at \"" << names.front() << "\" is too large to read: "
         << (overflow ? std::string("its size overflows") : std::to_string(bytes) + " bytes");
    throw std::runtime_error(text.str());
  }
}

// The writer finds the format from the path's extension among the registered factories, so
// RegisterFormats must have run.
template <typename ImagePointer>
void Write(const ImagePointer& image, const std::string& path) {
  auto writer = itk::ImageFileWriter<typename ImagePointer::ObjectType>::New();
  writer->SetInput(image);
  writer->SetFileName(path);
  writer->Update();
}

// Maps the image's own smallest value to 0 and its largest to 65535, linearly in between. With
// values from 100 to 300, 150 becomes 50 / 200 * 65535 = 16383.75 in a float output.
template <typename In, typename Out>
typename Volume<Out>::Pointer Rescale(const typename Volume<In>::Pointer& image) {
  auto rescale = itk::RescaleIntensityImageFilter<Volume<In>, Volume<Out>>::New();
  rescale->SetInput(image);
  rescale->SetOutputMinimum(0);
  rescale->SetOutputMaximum(65535);
  rescale->Update();
  typename Volume<Out>::Pointer result = rescale->GetOutput();
  result->DisconnectPipeline();
  return result;
}

// The cast drops the fraction: 16383.75 becomes 16383. It does not clamp, so the values must lie
// within 0..65535 already, as Rescale leaves them.
Output::Pointer CastToOutput(const Volume<float>::Pointer& image) {
  auto cast = itk::CastImageFilter<Volume<float>, Output>::New();
  cast->SetInput(image);
  cast->Update();
  Output::Pointer result = cast->GetOutput();
  result->DisconnectPipeline();
  return result;
}

// v + 32768 read as unsigned: the order of the values is kept.
Output::Pointer FlipSignBit(const Volume<int16_t>::Pointer& image) {
  // Works on a new image because the source is shared and must stay as read. CopyInformation
  // carries over spacing, origin and direction.
  auto flipped = Output::New();
  flipped->CopyInformation(image);
  flipped->SetRegions(image->GetLargestPossibleRegion());
  flipped->Allocate();
  itk::ImageRegionConstIterator<Volume<int16_t>> in(image, image->GetLargestPossibleRegion());
  itk::ImageRegionIterator<Output> out(flipped, flipped->GetLargestPossibleRegion());
  // Both iterators walk equal regions in the same order, so one end test serves both. Examples:
  // -32768 gives 0, -1 gives 32767, 0 gives 32768 and 32767 gives 65535.
  for (; !in.IsAtEnd(); ++in, ++out)
    out.Set(static_cast<uint16_t>(static_cast<uint16_t>(in.Get()) ^ 0x8000u));
  return flipped;
}

template <typename T>
Output::Pointer Stretch(const typename Volume<T>::Pointer& image) {
  if constexpr (std::is_same_v<T, int16_t>) {
    return Rescale<uint16_t, uint16_t>(FlipSignBit(image));
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    return Rescale<uint16_t, uint16_t>(image);
  } else {
    // In floating point: stretched in its own type an 8-bit image would overflow.
    return CastToOutput(Rescale<T, float>(image));
  }
}

// Writes what `convert` makes of the image.
template <typename Convert>
void WriteVolume(const SeriesImage& image, const std::string& path, Convert convert) {
  // The message below holds the path exactly as given: StagedWrite searches for its staging path
  // in the text and puts the target's name there.
  RegisterFormats();
  try {
    std::visit([&](const auto& volume) { Write(convert(volume), path); }, image.image);
  } catch (const itk::ExceptionObject& e) {
    throw std::runtime_error("Cannot write \"" + path + "\": " + Describe(e));
  }
}

}  // namespace

SeriesImagePtr ReadImageSeries(const std::vector<std::string>& names) {
  RegisterFormats();
  if (names.empty()) throw std::runtime_error("The image series names no file");
  itk::ImageIOBase::Pointer io =
      itk::ImageIOFactory::CreateImageIO(names.front().c_str(), itk::ImageIOFactory::ReadMode);
  if (!io) {
    std::error_code ec;
    throw std::runtime_error("Cannot read \"" + names.front() + "\": " +
                             (std::filesystem::exists(names.front(), ec)
                                  ? "not an image file of a known format"
                                  : "the file does not exist"));
  }
  // Has to come before ReadImageInformation, which is where the DICOM header is parsed. For other
  // formats the cast gives null and nothing is set.
  if (auto* dicom = dynamic_cast<itk::GDCMImageIO*>(io.GetPointer())) dicom->SetLoadPrivateTags(true);
  try {
    io->SetFileName(names.front());
    io->ReadImageInformation();
    // Needs the dimensions and component type from the header just read. Its std::runtime_error is
    // no ITK exception, so it passes the catch below unchanged.
    CheckSize(names, io);
    switch (io->GetComponentType()) {
      case itk::IOComponentEnum::UNKNOWNCOMPONENTTYPE:
        throw std::runtime_error("Cannot read \"" + names.front() + "\": unknown pixel type");
      case itk::IOComponentEnum::UCHAR:
        return std::make_shared<SeriesImage>(ReadAs<uint8_t>(names, io));
      case itk::IOComponentEnum::SHORT:
        return std::make_shared<SeriesImage>(ReadAs<int16_t>(names, io));
      case itk::IOComponentEnum::USHORT:
        return std::make_shared<SeriesImage>(ReadAs<uint16_t>(names, io));
      case itk::IOComponentEnum::CHAR:
      case itk::IOComponentEnum::FLOAT:
        return std::make_shared<SeriesImage>(ReadAs<float>(names, io));
      default:
        // Double holds 32-bit integers exactly; 64-bit ones beyond 2^53 are rounded.
        return std::make_shared<SeriesImage>(ReadAs<double>(names, io));
    }
  } catch (const itk::ExceptionObject& e) {
    // The description comes from the failed series read, while the name comes from testing the
    // files again, a cost paid only on failure.
    const std::string culprit = FindUnreadable(names, io);
    throw std::runtime_error("Cannot read \"" + culprit + "\" of the image series: " + Describe(e));
  }
}

void WriteStretched(const SeriesImage& image, const std::string& path) {
  WriteVolume(image, path, [](const auto& volume) {
    using T = typename std::remove_reference_t<decltype(*volume)>::PixelType;
    return Stretch<T>(volume);
  });
}

void WriteUnchanged(const SeriesImage& image, const std::string& path) {
  // Hands back the same smart pointer, so no pixels are copied.
  WriteVolume(image, path, [](const auto& volume) { return volume; });
}

void WriteStretchedFile(const std::string& source, const std::string& path) {
  RegisterFormats();
  // Read as float whatever the file stores, which is exact for 8- and 16-bit integers. Reading and
  // writing have separate try blocks so that the error names the file that failed.
  Volume<float>::Pointer image;
  try {
    auto reader = itk::ImageFileReader<Volume<float>>::New();
    reader->SetFileName(source);
    reader->Update();
    image = reader->GetOutput();
    image->DisconnectPipeline();
  } catch (const itk::ExceptionObject& e) {
    throw std::runtime_error("Cannot read \"" + source + "\": " + Describe(e));
  }
  try {
    Write(CastToOutput(Rescale<float, float>(image)), path);
  } catch (const itk::ExceptionObject& e) {
    throw std::runtime_error("Cannot write \"" + path + "\": " + Describe(e));
  }
}

}  // namespace Registration::detail
