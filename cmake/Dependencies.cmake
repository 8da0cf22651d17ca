# Third-party libraries, all from Debian packages (scripts/install-deps.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(EPOXY REQUIRED IMPORTED_TARGET epoxy)
pkg_check_modules(EGL REQUIRED IMPORTED_TARGET egl)
pkg_check_modules(TIFF REQUIRED IMPORTED_TARGET libtiff-4)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(BLOSC REQUIRED IMPORTED_TARGET blosc)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(OPENJP2 REQUIRED IMPORTED_TARGET libopenjp2)

# DCMTK: Debian's DCMTKConfig.cmake drags in every module's targets; the few
# libraries the DICOM reader and the PACS retrieve need are found directly.
find_path(DCMTK_INCLUDE_DIR dcmtk/dcmdata/dctk.h REQUIRED)
add_library(vx_dcmtk INTERFACE)
target_include_directories(vx_dcmtk SYSTEM INTERFACE ${DCMTK_INCLUDE_DIR})
foreach(lib dcmnet dcmjpeg dcmimgle dcmdata oflog ofstd)
  find_library(DCMTK_${lib}_LIBRARY ${lib} REQUIRED)
  target_link_libraries(vx_dcmtk INTERFACE ${DCMTK_${lib}_LIBRARY})
endforeach()

# HDF5: Debian's serial build (hdf5.pc points into .../hdf5/serial). The
# readers rely on its thread-safe configuration; hdf5reader.cpp checks
# H5_HAVE_THREADSAFE and serialises its calls itself when it is missing.
pkg_check_modules(HDF5 REQUIRED IMPORTED_TARGET hdf5)

if(NOT TARGET PkgConfig::PUGIXML)
  pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
endif()

find_path(UTFCPP_INCLUDE_DIR utf8.h PATH_SUFFIXES utf8cpp REQUIRED)
add_library(vx_utfcpp INTERFACE)
target_include_directories(vx_utfcpp SYSTEM INTERFACE ${UTFCPP_INCLUDE_DIR})

find_path(GLM_INCLUDE_DIR glm/glm.hpp REQUIRED)
add_library(vx_glm INTERFACE)
target_include_directories(vx_glm SYSTEM INTERFACE ${GLM_INCLUDE_DIR})
target_compile_definitions(vx_glm INTERFACE GLM_FORCE_CTOR_INIT GLM_ENABLE_EXPERIMENTAL)

# Eigen 3 (header only): the singular value decompositions of small fits.
find_path(EIGEN3_INCLUDE_DIR Eigen/SVD PATH_SUFFIXES eigen3 REQUIRED)
add_library(vx_eigen INTERFACE)
target_include_directories(vx_eigen SYSTEM INTERFACE ${EIGEN3_INCLUDE_DIR})

# ITK 5.2 (image registration reads and writes series with it). Debian's
# ITKConfig.cmake loads every module's configuration (GDCM, HDF5 ...), so the
# few libraries used are found directly.
find_path(ITK_INCLUDE_DIR itkImage.h PATH_SUFFIXES ITK-5.2 REQUIRED)
add_library(vx_itk INTERFACE)
target_include_directories(vx_itk SYSTEM INTERFACE ${ITK_INCLUDE_DIR})
foreach(lib ITKCommon ITKIOImageBase itksys itkvnl itkvnl_algo itkv3p_netlib ITKIOGDCM ITKIOLSM ITKIOTIFF
            ITKIOPNG ITKIOJPEG ITKIOBMP ITKIOMeta ITKIONIFTI ITKIONRRD ITKIOMRC ITKIOVTK)
  find_library(ITK_${lib}_LIBRARY ${lib}-5.2 REQUIRED)
  target_link_libraries(vx_itk INTERFACE ${ITK_${lib}_LIBRARY})
endforeach()

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The Python module and the embedded interpreter: Debian's Python and numpy
# (the python3 first on PATH may be another installation).
set(VOXENTA_PYTHON /usr/bin/python3 CACHE FILEPATH "The Python the module is built for")
execute_process(
  COMMAND ${VOXENTA_PYTHON} -c "import sysconfig, numpy; print(sysconfig.get_paths()['include']); print(numpy.get_include()); print(sysconfig.get_config_var('EXT_SUFFIX')); print(sysconfig.get_config_var('LIBDIR') + '/' + sysconfig.get_config_var('LDLIBRARY'))"
  OUTPUT_VARIABLE vx_python_config OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE vx_python_result)
if(NOT vx_python_result EQUAL 0)
  message(FATAL_ERROR "${VOXENTA_PYTHON} with numpy is needed (scripts/install-deps.sh)")
endif()
string(REPLACE "\n" ";" vx_python_config "${vx_python_config}")
list(GET vx_python_config 0 VOXENTA_PYTHON_INCLUDE)
list(GET vx_python_config 1 VOXENTA_NUMPY_INCLUDE)
list(GET vx_python_config 2 VOXENTA_PYTHON_EXT_SUFFIX)
list(GET vx_python_config 3 VOXENTA_PYTHON_LIBRARY)
add_library(vx_python INTERFACE)
target_include_directories(vx_python SYSTEM INTERFACE ${VOXENTA_PYTHON_INCLUDE} ${VOXENTA_NUMPY_INCLUDE})
target_link_libraries(vx_python INTERFACE ${VOXENTA_PYTHON_LIBRARY})
find_package(SWIG 4.0 REQUIRED COMPONENTS python)

pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)

# Speech recognition for voice commands, with the English model the package
# installs (its folder is the default of the setting "speechModelFolder").
# Debian's .pc files name an include folder the package does not ship, which
# an imported target refuses; only the folders that exist are used.
pkg_check_modules(POCKETSPHINX REQUIRED pocketsphinx sphinxbase)
pkg_get_variable(POCKETSPHINX_MODELDIR pocketsphinx modeldir)
set(pocketsphinx_includes "")
foreach(dir IN LISTS POCKETSPHINX_INCLUDE_DIRS)
  if(IS_DIRECTORY "${dir}")
    list(APPEND pocketsphinx_includes "${dir}")
  endif()
endforeach()
add_library(vx_pocketsphinx INTERFACE)
target_include_directories(vx_pocketsphinx SYSTEM INTERFACE ${pocketsphinx_includes})
target_link_libraries(vx_pocketsphinx INTERFACE ${POCKETSPHINX_LINK_LIBRARIES})

# The application window (GLFW on X11) and the system locale (Boost.Locale).
pkg_check_modules(GLFW3 REQUIRED IMPORTED_TARGET glfw3)
# The window service reparents the application window itself (Xlib).
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(OPENAL REQUIRED IMPORTED_TARGET openal)
# MP3 voice notes and MP4 films
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale libswresample)

# Dear ImGui, for the profiler window: the toolkit from Debian's library, its
# GLFW and OpenGL 3 back ends compiled from the sources the package installs
# (with the GLFW of this build).
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
set(IMGUI_BACKEND_SOURCES /usr/share/doc/libimgui-dev/examples/backends)
find_file(IMGUI_IMPL_GLFW imgui_impl_glfw.cpp PATHS ${IMGUI_BACKEND_SOURCES} REQUIRED NO_DEFAULT_PATH)
find_file(IMGUI_IMPL_OPENGL3 imgui_impl_opengl3.cpp PATHS ${IMGUI_BACKEND_SOURCES} REQUIRED NO_DEFAULT_PATH)
add_library(vx_imgui STATIC ${IMGUI_IMPL_GLFW} ${IMGUI_IMPL_OPENGL3})
set_target_properties(vx_imgui PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(vx_imgui SYSTEM PUBLIC /usr/include/imgui/backends)
# The OpenGL back end loads its functions through epoxy, like the rest of the
# library: the package's own loader (imgui_impl_opengl3_loader.h) names 54
# functions for a table of 53 and writes one pointer past its end.
set_source_files_properties(${IMGUI_IMPL_OPENGL3} PROPERTIES
  COMPILE_DEFINITIONS IMGUI_IMPL_OPENGL_LOADER_CUSTOM COMPILE_OPTIONS "-include;epoxy/gl.h")
target_link_libraries(vx_imgui PUBLIC PkgConfig::IMGUI PkgConfig::GLFW3 PkgConfig::EPOXY ${CMAKE_DL_LIBS})
find_package(Boost 1.74 REQUIRED COMPONENTS locale)

# LevelDB ships no pkg-config file on Debian; its headers stay in .cpp files.
find_path(LEVELDB_INCLUDE_DIR leveldb/db.h REQUIRED)
find_library(LEVELDB_LIBRARY leveldb REQUIRED)
add_library(vx_leveldb INTERFACE)
target_include_directories(vx_leveldb SYSTEM INTERFACE ${LEVELDB_INCLUDE_DIR})
target_link_libraries(vx_leveldb INTERFACE ${LEVELDB_LIBRARY})
if(NOT TARGET PkgConfig::PUGIXML)
  pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
endif()
if(NOT TARGET PkgConfig::PNG)
  pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
endif()
if(NOT TARGET PkgConfig::JSONCPP)
  pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
endif()

# Embree 3: ray and point queries of the collision meshes. Found directly:
# its CMake package also looks for TBB, which only the library itself needs.
# Its headers stay in .cpp files.
find_path(EMBREE_INCLUDE_DIR embree3/rtcore.h REQUIRED)
find_library(EMBREE_LIBRARY embree3 REQUIRED)
add_library(vx_embree INTERFACE)
target_include_directories(vx_embree SYSTEM INTERFACE ${EMBREE_INCLUDE_DIR})
target_link_libraries(vx_embree INTERFACE ${EMBREE_LIBRARY})

# NNG: the local message socket. Found directly; its headers stay in .cpp files.
find_path(NNG_INCLUDE_DIR nng/nng.h REQUIRED)
find_library(NNG_LIBRARY nng REQUIRED)
add_library(vx_nng INTERFACE)
target_include_directories(vx_nng SYSTEM INTERFACE ${NNG_INCLUDE_DIR})
target_link_libraries(vx_nng INTERFACE ${NNG_LIBRARY})

# Model files read into surface meshes: tinyobjloader (its float build),
# tinygltf (built with stb_image), assimp for FBX, stb_image for the images
# embedded in FBX files, OpenCASCADE for STEP.
# Found directly; their headers stay in the readers' .cpp files.
find_path(TINYOBJLOADER_INCLUDE_DIR tiny_obj_loader.h REQUIRED)
find_library(TINYOBJLOADER_LIBRARY tinyobjloader REQUIRED)
find_path(TINYGLTF_INCLUDE_DIR tiny_gltf.h REQUIRED)
find_library(TINYGLTF_LIBRARY tinygltf REQUIRED)
find_path(ASSIMP_INCLUDE_DIR assimp/Importer.hpp REQUIRED)
find_library(ASSIMP_LIBRARY assimp REQUIRED)
find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
find_library(STB_LIBRARY stb REQUIRED)
find_path(OCCT_INCLUDE_DIR STEPControl_Reader.hxx PATH_SUFFIXES opencascade REQUIRED)
add_library(vx_modelfiles INTERFACE)
target_include_directories(vx_modelfiles SYSTEM INTERFACE ${TINYOBJLOADER_INCLUDE_DIR} ${TINYGLTF_INCLUDE_DIR}
  ${ASSIMP_INCLUDE_DIR} ${STB_INCLUDE_DIR} ${OCCT_INCLUDE_DIR})
target_link_libraries(vx_modelfiles INTERFACE ${TINYOBJLOADER_LIBRARY} ${TINYGLTF_LIBRARY} ${ASSIMP_LIBRARY}
  ${STB_LIBRARY})
foreach(lib TKSTEP TKSTEPBase TKSTEPAttr TKSTEP209 TKXSBase TKMesh TKTopAlgo TKShHealing TKBRep TKGeomBase TKG3d
            TKG2d TKMath TKernel)
  find_library(OCCT_${lib}_LIBRARY ${lib} REQUIRED)
  target_link_libraries(vx_modelfiles INTERFACE ${OCCT_${lib}_LIBRARY})
endforeach()

# SQLite (the notebook import) and stb's image codecs (its thumbnails).
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
add_library(vx_stb INTERFACE)
target_include_directories(vx_stb SYSTEM INTERFACE ${STB_INCLUDE_DIR})
target_link_libraries(vx_stb INTERFACE ${STB_LIBRARY})
