// Part of the module _pyvoxenta: the script, teleprompter and shader-setting
// libraries. Script names come back as str (wide strings); a shader setting
// is taken from and loaded into a Project handle.

%{
#include "datalibraries/pythonscriptlibrary.h"
#include "datalibraries/shadersettinglibrary.h"
#include "datalibraries/teleprompterscriptlibrary.h"
%}

%include <std_wstring.i>
%template(WStringVector) std::vector<std::wstring>;

%ignore ScriptLibrary::ScriptLibrary(const ScriptLibrary&);
%ignore ScriptLibrary::operator=;
%ignore ShaderSettingLibrary::ShaderSettingLibrary(const ShaderSettingLibrary&);
%ignore ShaderSettingLibrary::operator=;
%ignore ShaderSettingRecord;
// Folders and record files are found below the program-data folder.
%ignore ScriptLibrary::Folder;
%ignore ScriptLibrary::RecordFile;
%ignore ShaderSettingLibrary::Folder;
%ignore ShaderSettingLibrary::RecordFile;
%include "datalibraries/scriptlibrary.h"
%include "datalibraries/pythonscriptlibrary.h"
%include "datalibraries/teleprompterscriptlibrary.h"
%include "datalibraries/shadersettinglibrary.h"
