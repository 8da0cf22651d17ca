// The LabVIEW entry points: thirteen flat C functions that run the whole
// application in the manual mode of one global ExecutionDriver, made when the
// library loads, and give the caller a small vocabulary in integer voxel
// coordinates: open a project, convert a source file into a new project,
// place and read the main volume project's crosshair, set its region of
// interest.
//
// Order of use: Init once; then, in the caller's loop, Update once per
// iteration with whatever commands are needed, until IsGoingToClose answers
// true; then Terminate (after which Init starts afresh; a host that ends
// without it has the session ended when the process exits). Every function runs
// on the caller's thread, which must be the thread that called Init (it owns
// the window and its OpenGL context).
//
// Voxel coordinates count from the first corner of the volume; the scene
// keeps positions in physical units with the origin at the volume's centre.
// Without a main volume project the crosshair and region functions do
// nothing and the getters answer 0. Null strings are ignored (false).
#pragma once

#include <glm/vec3.hpp>

class ExecutionDriver;

#define VX_LABVIEW_API __attribute__((visibility("default")))

extern "C" {

VX_LABVIEW_API void LabViewFacade_Init();
VX_LABVIEW_API void LabViewFacade_Update();
VX_LABVIEW_API void LabViewFacade_Terminate();
VX_LABVIEW_API void LabViewFacade_ToBackground();
VX_LABVIEW_API void LabViewFacade_ToForeground();
VX_LABVIEW_API bool LabViewFacade_IsGoingToClose();
// Opens a project file as the main project through the volume library and
// the card manager (a later frame opens it); anything else opens nothing.
VX_LABVIEW_API void LabViewFacade_OpenProject(const char* path);
// Converts the image sequence that sourceFile belongs to into the new
// project folder/name/name.vxg and lists it in the session's volume library,
// running frames while the conversion runs. False, with the reason on
// standard output, for an unsupported or unreadable source, a name that is
// not one plain name, an existing folder/name (left as it was) or a failed
// conversion (its unfinished project is removed).
VX_LABVIEW_API bool LabViewFacade_CreateProject(const char* name, const char* folder, const char* sourceFile,
                                                bool multiPage);
VX_LABVIEW_API void LabViewFacade_SetCrosshair(int x, int y, int z, bool visible);
VX_LABVIEW_API int LabViewFacade_GetCrosshairPositionX();
VX_LABVIEW_API int LabViewFacade_GetCrosshairPositionY();
VX_LABVIEW_API int LabViewFacade_GetCrosshairPositionZ();
VX_LABVIEW_API void LabViewFacade_SetROI(int x0, int y0, int z0, int x1, int y1, int z1);

}  // extern "C"

namespace LabView {

// The driver the entry points run.
ExecutionDriver& GetExecutionDriver();

// Between voxel coordinates and the scene's, for a volume of that voxel size
// and size in voxels (dimensions): scene = (voxel - dimensions / 2) x voxel
// size; back, each component cut toward zero (and held within int).
glm::vec3 VoxelToScene(const glm::vec3& voxelSize, const glm::vec3& dimensions, const glm::ivec3& voxel);
glm::ivec3 SceneToVoxel(const glm::vec3& voxelSize, const glm::vec3& dimensions, const glm::vec3& position);

}  // namespace LabView
