// Part of the module _pyvoxenta: the supplemental library. A script adds
// pictures and card files, reorders them, picks the slide show's folder and
// exports or imports slide-show archives. Paths are text; the files by format
// arrive as a dict of lists, the positions as a dict of path to position.
// The library writes its active folder into the user's settings: a script
// loads them first (ConfigManager.LoadConfig), as a session does.
// The session's slide show (Core.GetSupplementalFileManager) shows the
// library's pictures and card pictures on the room screen and launches cards.

%{
#include "datalibraries/supplementallibrary.h"
#include "datalibraries/supplementalfilemanager.h"
%}

// The vector is named with its allocator, as SWIG spells the result type.
%typemap(out) std::map<int, std::vector<std::filesystem::path, std::allocator<std::filesystem::path>>> {
  $result = VxMapToDict($1, [](const std::vector<std::filesystem::path>& paths) {
    PyObject* list = PyList_New(0);
    for (const std::filesystem::path& path : paths) {
      PyObject* text = list ? PyUnicode_DecodeFSDefault(path.generic_string().c_str()) : nullptr;
      if (!text || PyList_Append(list, text) < 0) Py_CLEAR(list);
      Py_XDECREF(text);
    }
    return list;
  });
  if (!$result) SWIG_fail;
}
%typemap(out) std::map<std::filesystem::path, int> {
  $result = PyDict_New();
  for (auto it = $1.begin(); $result && it != $1.end(); ++it) {
    PyObject* key = PyUnicode_DecodeFSDefault(it->first.generic_string().c_str());
    PyObject* value = key ? PyLong_FromLong(it->second) : nullptr;
    if (!value || PyDict_SetItem($result, key, value) < 0) Py_CLEAR($result);
    Py_XDECREF(key);
    Py_XDECREF(value);
  }
  if (!$result) SWIG_fail;
}

%feature("flatnested") SupplementalLibrary::SupplementalFileEntry;
%ignore SupplementalLibrary::SupplementalLibrary(const SupplementalLibrary&);
%ignore SupplementalLibrary::operator=;
%include "datalibraries/supplementallibrary.h"

// Made by the session's Core only.
%ignore SupplementalFileManager::SupplementalFileManager;
%include "datalibraries/supplementalfilemanager.h"
