// The numpy bridge seen from C++: without an interpreter the array functions
// refuse; with one embedded, the raster a packed array becomes has its rows
// on the 4-byte stride with zero padding, and comes back packed.
#include "pyvoxenta/pyvoxenta.h"

#include <Python.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace {

TEST(PythonBridge, WithoutAnInterpreterTheArrayFunctionsRefuse) {
  ASSERT_FALSE(Py_IsInitialized());
  const Raster raster = Raster::ConstructEmpty(Raster::R8, glm::ivec3(5, 2, 1));
  EXPECT_THROW(Pyvoxenta::GetRasterAsNumpyArray(raster), std::runtime_error);
  EXPECT_THROW(GetRasterFromNumpyArray(nullptr), std::runtime_error);
  EXPECT_THROW(InitSkimage(), std::runtime_error);
  EXPECT_EQ(Pyvoxenta::RunPythonScript("print(1)", {}), "");
  EXPECT_FALSE(SLIC(raster, raster, glm::vec3(1.0f), 0.5f, 3).Valid());
}

TEST(PythonBridge, AnEmbeddedInterpreterExchangesPaddedRows) {
  Py_InitializeEx(0);
  ASSERT_TRUE(Py_IsInitialized());
  {
    // Rows of 5 bytes: 3 bytes of padding each in the raster.
    PyObject* module = PyImport_ImportModule("numpy");
    ASSERT_NE(module, nullptr) << "python3-numpy is needed";
    PyObject* array = PyObject_CallMethod(module, "arange", "iiis", 0, 2 * 3 * 5, 1, "uint8");
    ASSERT_NE(array, nullptr);
    PyObject* shaped = PyObject_CallMethod(array, "reshape", "iii", 2, 3, 5);
    ASSERT_NE(shaped, nullptr);

    const Raster raster = GetRasterFromNumpyArray(shaped);
    ASSERT_EQ(raster.GetDataType(), Raster::R8);
    ASSERT_EQ(raster.GetSize(), glm::ivec3(5, 3, 2));
    ASSERT_EQ(raster.GetScanLineSizeAligned(), 8u);
    for (int z = 0; z < 2; ++z) {
      for (int y = 0; y < 3; ++y) {
        const unsigned char* row = raster.GetScanLinePtr(y, z);
        for (int x = 0; x < 8; ++x) {
          EXPECT_EQ(row[x], x < 5 ? (z * 3 + y) * 5 + x : 0) << x << ", " << y << ", " << z;
        }
      }
    }
    PyObject* back = Pyvoxenta::GetRasterAsNumpyArray(raster, false);
    ASSERT_NE(back, nullptr);
    PyObject* same = PyObject_CallMethod(back, "tobytes", nullptr);
    PyObject* expected = PyObject_CallMethod(shaped, "tobytes", nullptr);
    ASSERT_TRUE(same && expected);
    EXPECT_EQ(PyObject_RichCompareBool(same, expected, Py_EQ), 1);
    EXPECT_THROW(GetRasterFromNumpyArray(module), std::invalid_argument);
    for (PyObject* o : {module, array, shaped, back, same, expected}) Py_XDECREF(o);
  }
  Py_FinalizeEx();
}

}  // namespace
