#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "pyvoxenta/pyvoxenta.h"

#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "foundation/memorymanagement/largebuffer.h"
#include "qxframework/qxfilesystem/filesystem.h"

namespace {

// numpy's C interface, fetched on every call (a lookup in sys.modules once
// numpy is loaded): a host may stop and start its interpreter, and a table
// kept from the first would point into the stopped one.
void RequireNumpy() {
  if (!Py_IsInitialized()) throw std::runtime_error("no Python interpreter is running");
  if (_import_array() < 0) {
    PyErr_Print();
    throw std::runtime_error("numpy.core.multiarray failed to import");
  }
}

int ChannelsOf(Raster::DataType type) {
  switch (type) {
    case Raster::R8: case Raster::R16: case Raster::R32: case Raster::RF: case Raster::RHF: return 1;
    case Raster::RG8: case Raster::RG16: case Raster::RG32: case Raster::RGF: case Raster::RGHF: return 2;
    case Raster::RGB8: case Raster::RGB16: case Raster::RGB32: case Raster::RGBF: case Raster::RGBHF: return 3;
    case Raster::RGBA8: case Raster::RGBA16: case Raster::RGBA32: case Raster::RGBAF: case Raster::RGBAHF: return 4;
  }
  return 0;
}

// 32-bit data is NPY_UINT32: numpy's unsigned long is 64 bits on LP64.
int ElementTypeOf(Raster::DataType type) {
  switch (type) {
    case Raster::R8: case Raster::RG8: case Raster::RGB8: case Raster::RGBA8: return NPY_UINT8;
    case Raster::R16: case Raster::RG16: case Raster::RGB16: case Raster::RGBA16: return NPY_UINT16;
    case Raster::R32: case Raster::RG32: case Raster::RGB32: case Raster::RGBA32: return NPY_UINT32;
    case Raster::RF: case Raster::RGF: case Raster::RGBF: case Raster::RGBAF: return NPY_FLOAT32;
    case Raster::RHF: case Raster::RGHF: case Raster::RGBHF: case Raster::RGBAHF: return NPY_FLOAT16;
  }
  return -1;
}

// The one-channel type of an element kind and size; -1 when unlisted.
int SingleChannelType(char kind, int size) {
  if (kind == 'u' && size == 1) return Raster::R8;
  if (kind == 'u' && size == 2) return Raster::R16;
  if (kind == 'u' && size == 4) return Raster::R32;
  if (kind == 'f' && size == 4) return Raster::RF;
  if (kind == 'f' && size == 2) return Raster::RHF;
  return -1;
}

Raster::DataType WithChannels(int single, int channels) {
  static const Raster::DataType table[5][4] = {
      {Raster::R8, Raster::RG8, Raster::RGB8, Raster::RGBA8},
      {Raster::R16, Raster::RG16, Raster::RGB16, Raster::RGBA16},
      {Raster::R32, Raster::RG32, Raster::RGB32, Raster::RGBA32},
      {Raster::RF, Raster::RGF, Raster::RGBF, Raster::RGBAF},
      {Raster::RHF, Raster::RGHF, Raster::RGBHF, Raster::RGBAHF},
  };
  const int row = single == Raster::RF ? 3 : single == Raster::RHF ? 4 : single;
  return table[row][channels - 1];
}

// Copies packed rows into or out of the raster's 4-byte aligned rows; rows
// copied in get their padding cleared.
void CopyRows(const Raster& raster, unsigned char* packed, bool toRaster) {
  const glm::ivec3 size = raster.GetSize();
  const size_t row = raster.GetScanLineSize();
  const size_t padding = raster.GetScanLineSizeAligned() - row;
  if (padding == 0) {
    unsigned char* data = raster.GetScanLinePtr(0, 0);
    const size_t total = row * size_t(size.y) * size_t(size.z);
    toRaster ? std::memcpy(data, packed, total) : std::memcpy(packed, data, total);
    return;
  }
  for (int z = 0; z < size.z; ++z) {
    for (int y = 0; y < size.y; ++y, packed += row) {
      unsigned char* line = raster.GetScanLinePtr(y, z);
      if (toRaster) {
        std::memcpy(line, packed, row);
        std::memset(line + row, 0, padding);
      } else {
        std::memcpy(packed, line, row);
      }
    }
  }
}

constexpr const char* kArrayMemoryName = "voxenta array memory";

void FreeArrayMemory(PyObject* capsule) {
  delete static_cast<std::shared_ptr<unsigned char>*>(PyCapsule_GetPointer(capsule, kArrayMemoryName));
}

PyObject* LoggerWrite(PyObject*, PyObject* args) {
  PyObject* text = nullptr;
  if (!PyArg_ParseTuple(args, "U:write", &text)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* LoggerFlush(PyObject*, PyObject*) { Py_RETURN_NONE; }

PyMethodDef g_loggerMethods[] = {
    {"write", LoggerWrite, METH_VARARGS, "doc for write"},
    {"flush", LoggerFlush, METH_VARARGS, "doc for flush"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_loggerModule = {PyModuleDef_HEAD_INIT, "logger", "doc for logger", -1, g_loggerMethods,
                              nullptr, nullptr, nullptr, nullptr};

}  // namespace

namespace Pyvoxenta {

PyObject* GetRasterAsNumpyArray(const Raster& raster, bool withChannels) {
  RequireNumpy();
  const int elementType = ElementTypeOf(raster.GetDataType());
  if (elementType < 0) throw std::invalid_argument("raster of an unknown data type");
  if (!raster.Valid()) throw std::invalid_argument("raster holds no voxels");
  const glm::ivec3 size = raster.GetSize();
  const int channels = ChannelsOf(raster.GetDataType());
  npy_intp shape[4] = {size.z, size.y, size.x, channels};
  // Without channels an array holds one element per voxel: the first
  // channel, never the whole interleaved block (which would not fit).
  const Raster& source = (withChannels || channels == 1) ? raster : raster.ExtractChannel(0);
  // The array's memory comes from the library's large-buffer pool and goes
  // back there with the array: numpy's own allocation of fresh (huge) pages
  // costs several times the copy. A capsule owning the buffer is the array's
  // base, so the array keeps its data alive on its own.
  const size_t bytes = source.GetScanLineSize() * size_t(size.y) * size_t(size.z);
  auto* memory = new std::shared_ptr<unsigned char>(AllocateLargeBuffer(bytes, false));
  if (!*memory) {
    delete memory;
    throw std::runtime_error("no memory for the array");
  }
  PyObject* owner = PyCapsule_New(memory, kArrayMemoryName, FreeArrayMemory);
  if (!owner) {
    delete memory;
    PyErr_Clear();
    throw std::runtime_error("no memory for the array");
  }
  CopyRows(source, memory->get(), false);
  PyObject* array = PyArray_SimpleNewFromData(withChannels ? 4 : 3, shape, elementType, memory->get());
  if (!array) {
    Py_DECREF(owner);
    PyErr_Clear();
    throw std::runtime_error("no memory for the array");
  }
  // Takes the capsule's reference, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner) < 0) {
    Py_DECREF(array);
    PyErr_Clear();
    throw std::runtime_error("the array cannot own its memory");
  }
  return array;
}

std::string RunPythonScript(const std::string&, const std::vector<std::string>&) { return ""; }

}  // namespace Pyvoxenta

Raster GetRasterFromNumpyArray(PyObject* object) {
  RequireNumpy();
  if (!object || !PyArray_Check(object)) throw std::invalid_argument("expects a numpy array");
  PyArrayObject* array = reinterpret_cast<PyArrayObject*>(object);
  const int dimensions = PyArray_NDIM(array);
  if (dimensions != 3 && dimensions != 4) throw std::invalid_argument("expects an array of shape (z, y, x[, channels])");
  const npy_intp* shape = PyArray_DIMS(array);
  for (int i = 0; i < dimensions; ++i) {
    if (shape[i] < 1 || shape[i] > INT_MAX) throw std::invalid_argument("array dimension out of range");
  }
  const int channels = dimensions == 4 ? int(shape[3]) : 1;
  if (channels > 4) throw std::invalid_argument("expects 1 to 4 channels");
  PyArray_Descr* descr = PyArray_DESCR(array);
  const int single = PyArray_ISNOTSWAPPED(array) ? SingleChannelType(descr->kind, int(descr->elsize)) : -1;
  if (single < 0) throw std::invalid_argument("expects uint8, uint16, uint32, float32 or float16 elements");
  if (!PyArray_IS_C_CONTIGUOUS(array)) throw std::invalid_argument("expects a C-contiguous array");

  const Raster::DataType type = WithChannels(single, channels);
  const glm::ivec3 size{int(shape[2]), int(shape[1]), int(shape[0])};
  // Every byte is written below, the rows' padding included.
  Raster raster = Raster::ConstructUninitialised(type, size);
  if (!raster.Valid()) throw std::runtime_error("no memory for the raster");
  CopyRows(raster, static_cast<unsigned char*>(PyArray_DATA(array)), true);
  return raster;
}

void InitSkimage() {
  if (!Py_IsInitialized()) throw std::runtime_error("no Python interpreter is running");
  const std::string folder = QX::FileSystem::GetAbsolutePath("python", QX::Location::ProgramFiles).string();
  PyObject* path = PySys_GetObject("path");  // borrowed
  PyObject* entry = PyUnicode_FromString(folder.c_str());
  if (!path || !entry || PyList_Append(path, entry) < 0) {
    Py_XDECREF(entry);
    PyErr_Clear();
    throw std::runtime_error("cannot extend sys.path");
  }
  Py_DECREF(entry);
}

Raster SLIC(const Raster&, const Raster&, const glm::vec3&, float, int) { return Raster(); }

std::string GetPackageVersionString(std::string) { return ""; }

PyObject* PyInit_logger() {
  PyObject* module = PyModule_Create(&g_loggerModule);
  if (!module) return nullptr;
  if (PySys_SetObject("stdout", module) < 0 || PySys_SetObject("stderr", module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
