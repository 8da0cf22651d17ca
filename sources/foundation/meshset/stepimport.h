// STEP files are read and meshed by OpenCASCADE in a process of its own, the
// helper program "voxenta-stepimport" (beside libvoxenta.so): the library
// crashes on some damaged files (a reference to an entity that is not there,
// an entity number beyond its range) and runs for minutes on others, and
// neither may take the application down or hold up a cancel or a close.
// The helper writes the triangle soup into a file of a private folder that
// the caller reads back.
//
// Threads: any thread; one import per call.
#pragma once

#include <functional>
#include <glm/vec3.hpp>
#include <string>
#include <vector>

namespace StepImport {

// The triangle soup of the file's shapes (three positions a triangle, faces
// in their outward winding, locations applied), meshed with a linear
// deflection of 1 model unit and 0.5 rad. False with the reason in `why`
// when the file is refused, the helper crashed or ran past the time limit,
// or `cancelled` (asked every 50 ms) answered true. Without the helper the
// file is read in this process, with a warning once.
bool ReadTriangles(const std::string& path, std::vector<glm::vec3>& positions, std::string& why,
                   const std::function<bool()>& cancelled = {});

// The helper's time limit (default 120 s) and path (empty: beside the library).
void SetTimeoutMs(int milliseconds);
void SetProgram(const std::string& path);

// The helper's work: reads the file in this process and writes the positions
// (float32 x, y, z each) into `out`. Exit statuses: 0 written, 3 refused
// (the reason on standard error), 4 `out` could not be written.
int RunHelper(const std::string& path, const std::string& out);

}  // namespace StepImport
