// The cell walk of surface extraction, its case tables and the result store.
//
// The walk visits one z plane of grid points at a time. It makes the vertices
// of the plane's cut edges in (y, x, axis) order, which is ascending key order,
// so a block's vertices come out sorted and its triangles can name them by
// position; then it makes the triangles of the cells between this plane and
// the one below. The vertices it makes are exactly those ProcessCell's
// ownership rule gives: every edge of a cell of the region, once.
#include "foundation/voxels/marchingcubes/marchingcubes.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/voxels/raster.h"
#include "qxframework/qxassert.h"

namespace {

// Cell corners, numbered as the cube index bits: 0 (0, 0, 0), 1 (0, 1, 0),
// 2 (1, 1, 0), 3 (1, 0, 0), then 4-7 the same at z + 1. The corners of each
// edge:
constexpr int kEdgeCorners[12][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {4, 5}, {5, 6},
                                     {6, 7}, {7, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};
// Start point (offset from the cell) and axis of each edge.
constexpr int kEdgeStart[12][3] = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 0}, {0, 0, 1}, {0, 1, 1},
                                   {1, 0, 1}, {0, 0, 1}, {0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}};
// Axis 0 is x, 1 is y and 2 is z. The number is also the last term of an edge's key and selects
// the third of a plane's id array in RunWalk, so the three edge tables must agree. Edge 5, for
// one, joins corners 5 (0, 1, 1) and 6 (1, 1, 1): its start is (0, 1, 1) and its axis 0.
constexpr int kEdgeAxis[12] = {1, 0, 1, 0, 1, 0, 1, 0, 2, 2, 2, 2};
// The classic marching-cubes triangle table (Lorensen and Cline's cases as
// tabulated by Bourke): per cube index up to five triangles of edge numbers,
// ended by -1. With a set bit meaning inside, they wind counter-clockwise seen
// from outside.
constexpr int8_t kTriangleTable[256][16] = {
    {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 8, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 1, 9, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {1, 8, 3, 9, 8, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {1, 2, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 8, 3, 1, 2, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {9, 2, 10, 0, 2, 9, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {2, 8, 3, 2, 10, 8, 10, 9, 8, -1, -1, -1, -1, -1, -1, -1},
    {3, 11, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 11, 2, 8, 11, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {1, 9, 0, 2, 3, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {1, 11, 2, 1, 9, 11, 9, 8, 11, -1, -1, -1, -1, -1, -1, -1},
    {3, 10, 1, 11, 10, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 10, 1, 0, 8, 10, 8, 11, 10, -1, -1, -1, -1, -1, -1, -1},
    {3, 9, 0, 3, 11, 9, 11, 10, 9, -1, -1, -1, -1, -1, -1, -1},
    {9, 8, 10, 10, 8, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {4, 7, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {4, 3, 0, 7, 3, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 1, 9, 8, 4, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {4, 1, 9, 4, 7, 1, 7, 3, 1, -1, -1, -1, -1, -1, -1, -1},
    {1, 2, 10, 8, 4, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {3, 4, 7, 3, 0, 4, 1, 2, 10, -1, -1, -1, -1, -1, -1, -1},
    {9, 2, 10, 9, 0, 2, 8, 4, 7, -1, -1, -1, -1, -1, -1, -1},
    {2, 10, 9, 2, 9, 7, 2, 7, 3, 7, 9, 4, -1, -1, -1, -1},
    {8, 4, 7, 3, 11, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {11, 4, 7, 11, 2, 4, 2, 0, 4, -1, -1, -1, -1, -1, -1, -1},
    {9, 0, 1, 8, 4, 7, 2, 3, 11, -1, -1, -1, -1, -1, -1, -1},
    {4, 7, 11, 9, 4, 11, 9, 11, 2, 9, 2, 1, -1, -1, -1, -1},
    {3, 10, 1, 3, 11, 10, 7, 8, 4, -1, -1, -1, -1, -1, -1, -1},
    {1, 11, 10, 1, 4, 11, 1, 0, 4, 7, 11, 4, -1, -1, -1, -1},
    {4, 7, 8, 9, 0, 11, 9, 11, 10, 11, 0, 3, -1, -1, -1, -1},
    {4, 7, 11, 4, 11, 9, 9, 11, 10, -1, -1, -1, -1, -1, -1, -1},
    {9, 5, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {9, 5, 4, 0, 8, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 5, 4, 1, 5, 0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {8, 5, 4, 8, 3, 5, 3, 1, 5, -1, -1, -1, -1, -1, -1, -1},
    {1, 2, 10, 9, 5, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {3, 0, 8, 1, 2, 10, 4, 9, 5, -1, -1, -1, -1, -1, -1, -1},
    {5, 2, 10, 5, 4, 2, 4, 0, 2, -1, -1, -1, -1, -1, -1, -1},
    {2, 10, 5, 3, 2, 5, 3, 5, 4, 3, 4, 8, -1, -1, -1, -1},
    {9, 5, 4, 2, 3, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 11, 2, 0, 8, 11, 4, 9, 5, -1, -1, -1, -1, -1, -1, -1},
    {0, 5, 4, 0, 1, 5, 2, 3, 11, -1, -1, -1, -1, -1, -1, -1},
    {2, 1, 5, 2, 5, 8, 2, 8, 11, 4, 8, 5, -1, -1, -1, -1},
    {10, 3, 11, 10, 1, 3, 9, 5, 4, -1, -1, -1, -1, -1, -1, -1},
    {4, 9, 5, 0, 8, 1, 8, 10, 1, 8, 11, 10, -1, -1, -1, -1},
    {5, 4, 0, 5, 0, 11, 5, 11, 10, 11, 0, 3, -1, -1, -1, -1},
    {5, 4, 8, 5, 8, 10, 10, 8, 11, -1, -1, -1, -1, -1, -1, -1},
    {9, 7, 8, 5, 7, 9, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {9, 3, 0, 9, 5, 3, 5, 7, 3, -1, -1, -1, -1, -1, -1, -1},
    {0, 7, 8, 0, 1, 7, 1, 5, 7, -1, -1, -1, -1, -1, -1, -1},
    {1, 5, 3, 3, 5, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {9, 7, 8, 9, 5, 7, 10, 1, 2, -1, -1, -1, -1, -1, -1, -1},
    {10, 1, 2, 9, 5, 0, 5, 3, 0, 5, 7, 3, -1, -1, -1, -1},
    {8, 0, 2, 8, 2, 5, 8, 5, 7, 10, 5, 2, -1, -1, -1, -1},
    {2, 10, 5, 2, 5, 3, 3, 5, 7, -1, -1, -1, -1, -1, -1, -1},
    {7, 9, 5, 7, 8, 9, 3, 11, 2, -1, -1, -1, -1, -1, -1, -1},
    {9, 5, 7, 9, 7, 2, 9, 2, 0, 2, 7, 11, -1, -1, -1, -1},
    {2, 3, 11, 0, 1, 8, 1, 7, 8, 1, 5, 7, -1, -1, -1, -1},
    {11, 2, 1, 11, 1, 7, 7, 1, 5, -1, -1, -1, -1, -1, -1, -1},
    {9, 5, 8, 8, 5, 7, 10, 1, 3, 10, 3, 11, -1, -1, -1, -1},
    {5, 7, 0, 5, 0, 9, 7, 11, 0, 1, 0, 10, 11, 10, 0, -1},
    {11, 10, 0, 11, 0, 3, 10, 5, 0, 8, 0, 7, 5, 7, 0, -1},
    {11, 10, 5, 7, 11, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {10, 6, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 8, 3, 5, 10, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {9, 0, 1, 5, 10, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {1, 8, 3, 1, 9, 8, 5, 10, 6, -1, -1, -1, -1, -1, -1, -1},
    {1, 6, 5, 2, 6, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {1, 6, 5, 1, 2, 6, 3, 0, 8, -1, -1, -1, -1, -1, -1, -1},
    {9, 6, 5, 9, 0, 6, 0, 2, 6, -1, -1, -1, -1, -1, -1, -1},
    {5, 9, 8, 5, 8, 2, 5, 2, 6, 3, 2, 8, -1, -1, -1, -1},
    {2, 3, 11, 10, 6, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {11, 0, 8, 11, 2, 0, 10, 6, 5, -1, -1, -1, -1, -1, -1, -1},
    {0, 1, 9, 2, 3, 11, 5, 10, 6, -1, -1, -1, -1, -1, -1, -1},
    {5, 10, 6, 1, 9, 2, 9, 11, 2, 9, 8, 11, -1, -1, -1, -1},
    {6, 3, 11, 6, 5, 3, 5, 1, 3, -1, -1, -1, -1, -1, -1, -1},
    {0, 8, 11, 0, 11, 5, 0, 5, 1, 5, 11, 6, -1, -1, -1, -1},
    {3, 11, 6, 0, 3, 6, 0, 6, 5, 0, 5, 9, -1, -1, -1, -1},
    {6, 5, 9, 6, 9, 11, 11, 9, 8, -1, -1, -1, -1, -1, -1, -1},
    {5, 10, 6, 4, 7, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {4, 3, 0, 4, 7, 3, 6, 5, 10, -1, -1, -1, -1, -1, -1, -1},
    {1, 9, 0, 5, 10, 6, 8, 4, 7, -1, -1, -1, -1, -1, -1, -1},
    {10, 6, 5, 1, 9, 7, 1, 7, 3, 7, 9, 4, -1, -1, -1, -1},
    {6, 1, 2, 6, 5, 1, 4, 7, 8, -1, -1, -1, -1, -1, -1, -1},
    {1, 2, 5, 5, 2, 6, 3, 0, 4, 3, 4, 7, -1, -1, -1, -1},
    {8, 4, 7, 9, 0, 5, 0, 6, 5, 0, 2, 6, -1, -1, -1, -1},
    {7, 3, 9, 7, 9, 4, 3, 2, 9, 5, 9, 6, 2, 6, 9, -1},
    {3, 11, 2, 7, 8, 4, 10, 6, 5, -1, -1, -1, -1, -1, -1, -1},
    {5, 10, 6, 4, 7, 2, 4, 2, 0, 2, 7, 11, -1, -1, -1, -1},
    {0, 1, 9, 4, 7, 8, 2, 3, 11, 5, 10, 6, -1, -1, -1, -1},
    {9, 2, 1, 9, 11, 2, 9, 4, 11, 7, 11, 4, 5, 10, 6, -1},
    {8, 4, 7, 3, 11, 5, 3, 5, 1, 5, 11, 6, -1, -1, -1, -1},
    {5, 1, 11, 5, 11, 6, 1, 0, 11, 7, 11, 4, 0, 4, 11, -1},
    {0, 5, 9, 0, 6, 5, 0, 3, 6, 11, 6, 3, 8, 4, 7, -1},
    {6, 5, 9, 6, 9, 11, 4, 7, 9, 7, 11, 9, -1, -1, -1, -1},
    {10, 4, 9, 6, 4, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {4, 10, 6, 4, 9, 10, 0, 8, 3, -1, -1, -1, -1, -1, -1, -1},
    {10, 0, 1, 10, 6, 0, 6, 4, 0, -1, -1, -1, -1, -1, -1, -1},
    {8, 3, 1, 8, 1, 6, 8, 6, 4, 6, 1, 10, -1, -1, -1, -1},
    {1, 4, 9, 1, 2, 4, 2, 6, 4, -1, -1, -1, -1, -1, -1, -1},
    {3, 0, 8, 1, 2, 9, 2, 4, 9, 2, 6, 4, -1, -1, -1, -1},
    {0, 2, 4, 4, 2, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {8, 3, 2, 8, 2, 4, 4, 2, 6, -1, -1, -1, -1, -1, -1, -1},
    {10, 4, 9, 10, 6, 4, 11, 2, 3, -1, -1, -1, -1, -1, -1, -1},
    {0, 8, 2, 2, 8, 11, 4, 9, 10, 4, 10, 6, -1, -1, -1, -1},
    {3, 11, 2, 0, 1, 6, 0, 6, 4, 6, 1, 10, -1, -1, -1, -1},
    {6, 4, 1, 6, 1, 10, 4, 8, 1, 2, 1, 11, 8, 11, 1, -1},
    {9, 6, 4, 9, 3, 6, 9, 1, 3, 11, 6, 3, -1, -1, -1, -1},
    {8, 11, 1, 8, 1, 0, 11, 6, 1, 9, 1, 4, 6, 4, 1, -1},
    {3, 11, 6, 3, 6, 0, 0, 6, 4, -1, -1, -1, -1, -1, -1, -1},
    {6, 4, 8, 11, 6, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {7, 10, 6, 7, 8, 10, 8, 9, 10, -1, -1, -1, -1, -1, -1, -1},
    {0, 7, 3, 0, 10, 7, 0, 9, 10, 6, 7, 10, -1, -1, -1, -1},
    {10, 6, 7, 1, 10, 7, 1, 7, 8, 1, 8, 0, -1, -1, -1, -1},
    {10, 6, 7, 10, 7, 1, 1, 7, 3, -1, -1, -1, -1, -1, -1, -1},
    {1, 2, 6, 1, 6, 8, 1, 8, 9, 8, 6, 7, -1, -1, -1, -1},
    {2, 6, 9, 2, 9, 1, 6, 7, 9, 0, 9, 3, 7, 3, 9, -1},
    {7, 8, 0, 7, 0, 6, 6, 0, 2, -1, -1, -1, -1, -1, -1, -1},
    {7, 3, 2, 6, 7, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {2, 3, 11, 10, 6, 8, 10, 8, 9, 8, 6, 7, -1, -1, -1, -1},
    {2, 0, 7, 2, 7, 11, 0, 9, 7, 6, 7, 10, 9, 10, 7, -1},
    {1, 8, 0, 1, 7, 8, 1, 10, 7, 6, 7, 10, 2, 3, 11, -1},
    {11, 2, 1, 11, 1, 7, 10, 6, 1, 6, 7, 1, -1, -1, -1, -1},
    {8, 9, 6, 8, 6, 7, 9, 1, 6, 11, 6, 3, 1, 3, 6, -1},
    {0, 9, 1, 11, 6, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {7, 8, 0, 7, 0, 6, 3, 11, 0, 11, 6, 0, -1, -1, -1, -1},
    {7, 11, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {7, 6, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {3, 0, 8, 11, 7, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 1, 9, 11, 7, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {8, 1, 9, 8, 3, 1, 11, 7, 6, -1, -1, -1, -1, -1, -1, -1},
    {10, 1, 2, 6, 11, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {1, 2, 10, 3, 0, 8, 6, 11, 7, -1, -1, -1, -1, -1, -1, -1},
    {2, 9, 0, 2, 10, 9, 6, 11, 7, -1, -1, -1, -1, -1, -1, -1},
    {6, 11, 7, 2, 10, 3, 10, 8, 3, 10, 9, 8, -1, -1, -1, -1},
    {7, 2, 3, 6, 2, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {7, 0, 8, 7, 6, 0, 6, 2, 0, -1, -1, -1, -1, -1, -1, -1},
    {2, 7, 6, 2, 3, 7, 0, 1, 9, -1, -1, -1, -1, -1, -1, -1},
    {1, 6, 2, 1, 8, 6, 1, 9, 8, 8, 7, 6, -1, -1, -1, -1},
    {10, 7, 6, 10, 1, 7, 1, 3, 7, -1, -1, -1, -1, -1, -1, -1},
    {10, 7, 6, 1, 7, 10, 1, 8, 7, 1, 0, 8, -1, -1, -1, -1},
    {0, 3, 7, 0, 7, 10, 0, 10, 9, 6, 10, 7, -1, -1, -1, -1},
    {7, 6, 10, 7, 10, 8, 8, 10, 9, -1, -1, -1, -1, -1, -1, -1},
    {6, 8, 4, 11, 8, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {3, 6, 11, 3, 0, 6, 0, 4, 6, -1, -1, -1, -1, -1, -1, -1},
    {8, 6, 11, 8, 4, 6, 9, 0, 1, -1, -1, -1, -1, -1, -1, -1},
    {9, 4, 6, 9, 6, 3, 9, 3, 1, 11, 3, 6, -1, -1, -1, -1},
    {6, 8, 4, 6, 11, 8, 2, 10, 1, -1, -1, -1, -1, -1, -1, -1},
    {1, 2, 10, 3, 0, 11, 0, 6, 11, 0, 4, 6, -1, -1, -1, -1},
    {4, 11, 8, 4, 6, 11, 0, 2, 9, 2, 10, 9, -1, -1, -1, -1},
    {10, 9, 3, 10, 3, 2, 9, 4, 3, 11, 3, 6, 4, 6, 3, -1},
    {8, 2, 3, 8, 4, 2, 4, 6, 2, -1, -1, -1, -1, -1, -1, -1},
    {0, 4, 2, 4, 6, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {1, 9, 0, 2, 3, 4, 2, 4, 6, 4, 3, 8, -1, -1, -1, -1},
    {1, 9, 4, 1, 4, 2, 2, 4, 6, -1, -1, -1, -1, -1, -1, -1},
    {8, 1, 3, 8, 6, 1, 8, 4, 6, 6, 10, 1, -1, -1, -1, -1},
    {10, 1, 0, 10, 0, 6, 6, 0, 4, -1, -1, -1, -1, -1, -1, -1},
    {4, 6, 3, 4, 3, 8, 6, 10, 3, 0, 3, 9, 10, 9, 3, -1},
    {10, 9, 4, 6, 10, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {4, 9, 5, 7, 6, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 8, 3, 4, 9, 5, 11, 7, 6, -1, -1, -1, -1, -1, -1, -1},
    {5, 0, 1, 5, 4, 0, 7, 6, 11, -1, -1, -1, -1, -1, -1, -1},
    {11, 7, 6, 8, 3, 4, 3, 5, 4, 3, 1, 5, -1, -1, -1, -1},
    {9, 5, 4, 10, 1, 2, 7, 6, 11, -1, -1, -1, -1, -1, -1, -1},
    {6, 11, 7, 1, 2, 10, 0, 8, 3, 4, 9, 5, -1, -1, -1, -1},
    {7, 6, 11, 5, 4, 10, 4, 2, 10, 4, 0, 2, -1, -1, -1, -1},
    {3, 4, 8, 3, 5, 4, 3, 2, 5, 10, 5, 2, 11, 7, 6, -1},
    {7, 2, 3, 7, 6, 2, 5, 4, 9, -1, -1, -1, -1, -1, -1, -1},
    {9, 5, 4, 0, 8, 6, 0, 6, 2, 6, 8, 7, -1, -1, -1, -1},
    {3, 6, 2, 3, 7, 6, 1, 5, 0, 5, 4, 0, -1, -1, -1, -1},
    {6, 2, 8, 6, 8, 7, 2, 1, 8, 4, 8, 5, 1, 5, 8, -1},
    {9, 5, 4, 10, 1, 6, 1, 7, 6, 1, 3, 7, -1, -1, -1, -1},
    {1, 6, 10, 1, 7, 6, 1, 0, 7, 8, 7, 0, 9, 5, 4, -1},
    {4, 0, 10, 4, 10, 5, 0, 3, 10, 6, 10, 7, 3, 7, 10, -1},
    {7, 6, 10, 7, 10, 8, 5, 4, 10, 4, 8, 10, -1, -1, -1, -1},
    {6, 9, 5, 6, 11, 9, 11, 8, 9, -1, -1, -1, -1, -1, -1, -1},
    {3, 6, 11, 0, 6, 3, 0, 5, 6, 0, 9, 5, -1, -1, -1, -1},
    {0, 11, 8, 0, 5, 11, 0, 1, 5, 5, 6, 11, -1, -1, -1, -1},
    {6, 11, 3, 6, 3, 5, 5, 3, 1, -1, -1, -1, -1, -1, -1, -1},
    {1, 2, 10, 9, 5, 11, 9, 11, 8, 11, 5, 6, -1, -1, -1, -1},
    {0, 11, 3, 0, 6, 11, 0, 9, 6, 5, 6, 9, 1, 2, 10, -1},
    {11, 8, 5, 11, 5, 6, 8, 0, 5, 10, 5, 2, 0, 2, 5, -1},
    {6, 11, 3, 6, 3, 5, 2, 10, 3, 10, 5, 3, -1, -1, -1, -1},
    {5, 8, 9, 5, 2, 8, 5, 6, 2, 3, 8, 2, -1, -1, -1, -1},
    {9, 5, 6, 9, 6, 0, 0, 6, 2, -1, -1, -1, -1, -1, -1, -1},
    {1, 5, 8, 1, 8, 0, 5, 6, 8, 3, 8, 2, 6, 2, 8, -1},
    {1, 5, 6, 2, 1, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {1, 3, 6, 1, 6, 10, 3, 8, 6, 5, 6, 9, 8, 9, 6, -1},
    {10, 1, 0, 10, 0, 6, 9, 5, 0, 5, 6, 0, -1, -1, -1, -1},
    {0, 3, 8, 5, 6, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {10, 5, 6, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {11, 5, 10, 7, 5, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {11, 5, 10, 11, 7, 5, 8, 3, 0, -1, -1, -1, -1, -1, -1, -1},
    {5, 11, 7, 5, 10, 11, 1, 9, 0, -1, -1, -1, -1, -1, -1, -1},
    {10, 7, 5, 10, 11, 7, 9, 8, 1, 8, 3, 1, -1, -1, -1, -1},
    {11, 1, 2, 11, 7, 1, 7, 5, 1, -1, -1, -1, -1, -1, -1, -1},
    {0, 8, 3, 1, 2, 7, 1, 7, 5, 7, 2, 11, -1, -1, -1, -1},
    {9, 7, 5, 9, 2, 7, 9, 0, 2, 2, 11, 7, -1, -1, -1, -1},
    {7, 5, 2, 7, 2, 11, 5, 9, 2, 3, 2, 8, 9, 8, 2, -1},
    {2, 5, 10, 2, 3, 5, 3, 7, 5, -1, -1, -1, -1, -1, -1, -1},
    {8, 2, 0, 8, 5, 2, 8, 7, 5, 10, 2, 5, -1, -1, -1, -1},
    {9, 0, 1, 5, 10, 3, 5, 3, 7, 3, 10, 2, -1, -1, -1, -1},
    {9, 8, 2, 9, 2, 1, 8, 7, 2, 10, 2, 5, 7, 5, 2, -1},
    {1, 3, 5, 3, 7, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 8, 7, 0, 7, 1, 1, 7, 5, -1, -1, -1, -1, -1, -1, -1},
    {9, 0, 3, 9, 3, 5, 5, 3, 7, -1, -1, -1, -1, -1, -1, -1},
    {9, 8, 7, 5, 9, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {5, 8, 4, 5, 10, 8, 10, 11, 8, -1, -1, -1, -1, -1, -1, -1},
    {5, 0, 4, 5, 11, 0, 5, 10, 11, 11, 3, 0, -1, -1, -1, -1},
    {0, 1, 9, 8, 4, 10, 8, 10, 11, 10, 4, 5, -1, -1, -1, -1},
    {10, 11, 4, 10, 4, 5, 11, 3, 4, 9, 4, 1, 3, 1, 4, -1},
    {2, 5, 1, 2, 8, 5, 2, 11, 8, 4, 5, 8, -1, -1, -1, -1},
    {0, 4, 11, 0, 11, 3, 4, 5, 11, 2, 11, 1, 5, 1, 11, -1},
    {0, 2, 5, 0, 5, 9, 2, 11, 5, 4, 5, 8, 11, 8, 5, -1},
    {9, 4, 5, 2, 11, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {2, 5, 10, 3, 5, 2, 3, 4, 5, 3, 8, 4, -1, -1, -1, -1},
    {5, 10, 2, 5, 2, 4, 4, 2, 0, -1, -1, -1, -1, -1, -1, -1},
    {3, 10, 2, 3, 5, 10, 3, 8, 5, 4, 5, 8, 0, 1, 9, -1},
    {5, 10, 2, 5, 2, 4, 1, 9, 2, 9, 4, 2, -1, -1, -1, -1},
    {8, 4, 5, 8, 5, 3, 3, 5, 1, -1, -1, -1, -1, -1, -1, -1},
    {0, 4, 5, 1, 0, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {8, 4, 5, 8, 5, 3, 9, 0, 5, 0, 3, 5, -1, -1, -1, -1},
    {9, 4, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {4, 11, 7, 4, 9, 11, 9, 10, 11, -1, -1, -1, -1, -1, -1, -1},
    {0, 8, 3, 4, 9, 7, 9, 11, 7, 9, 10, 11, -1, -1, -1, -1},
    {1, 10, 11, 1, 11, 4, 1, 4, 0, 7, 4, 11, -1, -1, -1, -1},
    {3, 1, 4, 3, 4, 8, 1, 10, 4, 7, 4, 11, 10, 11, 4, -1},
    {4, 11, 7, 9, 11, 4, 9, 2, 11, 9, 1, 2, -1, -1, -1, -1},
    {9, 7, 4, 9, 11, 7, 9, 1, 11, 2, 11, 1, 0, 8, 3, -1},
    {11, 7, 4, 11, 4, 2, 2, 4, 0, -1, -1, -1, -1, -1, -1, -1},
    {11, 7, 4, 11, 4, 2, 8, 3, 4, 3, 2, 4, -1, -1, -1, -1},
    {2, 9, 10, 2, 7, 9, 2, 3, 7, 7, 4, 9, -1, -1, -1, -1},
    {9, 10, 7, 9, 7, 4, 10, 2, 7, 8, 7, 0, 2, 0, 7, -1},
    {3, 7, 10, 3, 10, 2, 7, 4, 10, 1, 10, 0, 4, 0, 10, -1},
    {1, 10, 2, 8, 7, 4, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {4, 9, 1, 4, 1, 7, 7, 1, 3, -1, -1, -1, -1, -1, -1, -1},
    {4, 9, 1, 4, 1, 7, 0, 8, 1, 8, 7, 1, -1, -1, -1, -1},
    {4, 0, 3, 7, 4, 3, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {4, 8, 7, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {9, 10, 8, 10, 11, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {3, 0, 9, 3, 9, 11, 11, 9, 10, -1, -1, -1, -1, -1, -1, -1},
    {0, 1, 10, 0, 10, 8, 8, 10, 11, -1, -1, -1, -1, -1, -1, -1},
    {3, 1, 10, 11, 3, 10, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {1, 2, 11, 1, 11, 9, 9, 11, 8, -1, -1, -1, -1, -1, -1, -1},
    {3, 0, 9, 3, 9, 11, 1, 2, 9, 2, 11, 9, -1, -1, -1, -1},
    {0, 2, 11, 8, 0, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {3, 2, 11, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {2, 3, 8, 2, 8, 10, 10, 8, 9, -1, -1, -1, -1, -1, -1, -1},
    {9, 10, 2, 0, 9, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {2, 3, 8, 2, 8, 10, 0, 1, 8, 1, 10, 8, -1, -1, -1, -1},
    {1, 10, 2, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {1, 3, 8, 9, 1, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 9, 1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {0, 3, 8, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
    {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}
};

// The cut edges (bit per edge) of each cube index, the triangle table and
// the unnormalised normal of each triangle, (a - c) x (b - c) of its edge
// midpoints. Every vertex sits half a unit from a grid point, so these are
// multiples of 1/4 and the same to the bit as the normal of the triangle
// anywhere in a grid below 2^22 points a side; their sums are exact too.
struct CaseTables {
  // Bit e is set when just one end of edge e is inside. Case 1 (corner 0 alone) cuts edges 0, 3
  // and 8, which gives 1 + 8 + 256 = 265.
  uint16_t edges[256] = {};
  const int8_t (*triangles)[16] = kTriangleTable;
  float normals[256][5][3] = {};
  // The walk's view of a case: its cut edges in ascending order, the sum of
  // the normals of its triangles at each of them (what the vertex on that
  // edge gains from the cell), and its triangles' corners as positions in
  // that list, ending in -1.
  uint8_t cutCount[256] = {};
  // Twelve entries are needed: case 165 sets corners 0, 2, 5 and 7, no two of which share an edge,
  // and so cuts all twelve edges. Entries from cutCount on stay 0, which is also a valid edge
  // number, so a reader has to stop at cutCount.
  int8_t cutEdges[256][12] = {};
  float cutNormals[256][12][3] = {};
  // Case 1 has its cut edges 0, 3, 8 in slots 0, 1, 2, so its triangle 0, 8, 3 is stored here as
  // 0, 2, 1 and then -1.
  int8_t cornerSlots[256][16] = {};
};

// Derives the tables from the triangle and edge tables, so that nothing here is kept in step by
// hand. For each case it first finds the cut mask and the triangle normals, then numbers the cut
// edges and rewrites the triangle corners in those numbers. As it runs in a constant expression, a
// read past the end of a row stops the build.
constexpr CaseTables BuildCaseTables() {
  CaseTables tables;
  for (int index = 0; index < 256; ++index) {
    uint16_t cut = 0;
    for (int e = 0; e < 12; ++e) {
      if (((index >> kEdgeCorners[e][0]) & 1) != ((index >> kEdgeCorners[e][1]) & 1)) cut |= uint16_t(1u << e);
    }
    tables.edges[index] = cut;
    // Five triangles fill entries 0 to 14 of a row, and the test for t = 5 then reads entry 15.
    // That entry must be -1, or the loop would run on past the row.
    for (int t = 0; kTriangleTable[index][3 * t] >= 0; ++t) {
      float p[3][3] = {};
      for (int c = 0; c < 3; ++c) {
        const int e = kTriangleTable[index][3 * t + c];
        for (int a = 0; a < 3; ++a)
          p[c][a] = static_cast<float>(kEdgeStart[e][a]) + (kEdgeAxis[e] == a ? 0.5f : 0.0f);
      }
      // Both sides are taken from the third corner. Case 1 has midpoints (0, 0.5, 0), (0, 0, 0.5)
      // and (0.5, 0, 0), so u = (-0.5, 0.5, 0), v = (-0.5, 0, 0.5) and u x v = (0.25, 0.25, 0.25).
      // The length is twice the triangle's area, which gives larger triangles more weight in the
      // sums.
      float u[3] = {}, v[3] = {};
      for (int a = 0; a < 3; ++a) {
        u[a] = p[0][a] - p[2][a];
        v[a] = p[1][a] - p[2][a];
      }
      tables.normals[index][t][0] = u[1] * v[2] - v[1] * u[2];
      tables.normals[index][t][1] = u[2] * v[0] - v[2] * u[0];
      tables.normals[index][t][2] = u[0] * v[1] - v[0] * u[1];
    }
    // Entries of uncut edges stay 0 and mean nothing. The translation below may look up any edge a
    // row names because rows name cut edges only, which the last static_assert checks.
    int slotOf[12] = {};
    for (int e = 0; e < 12; ++e) {
      if (!(cut >> e & 1)) continue;
      slotOf[e] = tables.cutCount[index];
      tables.cutEdges[index][tables.cutCount[index]++] = static_cast<int8_t>(e);
    }
    // All sixteen entries are translated, end marks included, so a loop over the slots can stop at
    // the first negative one just as a loop over the row does.
    for (int i = 0; i < 16; ++i) {
      const int e = kTriangleTable[index][i];
      tables.cornerSlots[index][i] = static_cast<int8_t>(e < 0 ? -1 : slotOf[e]);
      if (e < 0) continue;
      // Corner i belongs to triangle i / 3. In case 3 the triangles 1, 8, 3 and 9, 8, 1 share
      // edges 1 and 8, so those two slots receive both normals while edges 3 and 9 receive one.
      for (int a = 0; a < 3; ++a) tables.cutNormals[index][slotOf[e]][a] += tables.normals[index][i / 3][a];
    }
  }
  return tables;
}

// Built at compile time and constant from then on, so several threads can walk blocks with it at
// once without a lock.
constexpr CaseTables kTables = BuildCaseTables();
static_assert(kTables.edges[0] == 0 && kTables.edges[255] == 0, "uniform cells have no cut edge");
static_assert(kTables.triangles[1][0] == 0 && kTables.triangles[1][1] == 8 && kTables.triangles[1][2] == 3 &&
                  kTables.triangles[1][3] == -1,
              "a lone inside corner gives one triangle winding outwards");
static_assert(kTables.normals[1][0][0] == 0.25f && kTables.normals[1][0][1] == 0.25f &&
                  kTables.normals[1][0][2] == 0.25f,
              "its normal points away from the inside corner");
// The match matters in both directions. A row naming an uncut edge would make the walk read a
// vertex id that was not written, and a cut edge missing from the row would leave a vertex that
// this cell's triangles do not use. The test of entry 15 secures the end mark that the loops over
// a row rely on.
static_assert([] {
  for (int index = 0; index < 256; ++index) {
    const int8_t* row = kTriangleTable[index];
    if (row[15] != -1) return false;
    int used = 0;
    for (int i = 0; row[i] >= 0; ++i) used |= 1 << row[i];
    if (used != kTables.edges[index]) return false;
  }
  return true;
}(), "every row uses exactly the cut edges of its case, in at most five triangles");

// Labels count from 1. The slot count is read under the store's lock, which is released before the
// caller acts on the answer. Store therefore checks the label again, and a Reset in between leads
// to a refused block instead of a write outside the slots.
bool SlotExists(const MCResultStore& store, uint32_t label) { return label >= 1 && label <= store.GetSlotCount(); }

}  // namespace

// ---- Result store ----

void MCResultStore::Reset(bool split) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Clearing first makes resize build new slots. Resizing alone would keep the old blocks and
  // counts in the slots that remain, for example when the mode stays the same.
  m_slots.clear();
  m_slots.resize(split ? kSplitSlotCount : 1);
  m_split = split;
}

bool MCResultStore::IsSplit() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_split;
}

size_t MCResultStore::GetSlotCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_slots.size();
}

// A label without a slot, 0 included, counts as having no blocks and is not reported.
int MCResultStore::GetBlockCount(uint32_t label) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return label >= 1 && label <= m_slots.size() ? m_slots[label - 1].count : 0;
}

bool MCResultStore::HasAnyBlock() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return std::any_of(m_slots.begin(), m_slots.end(), [](const Slot& slot) { return slot.count > 0; });
}

// The label check and the append happen under one lock, so threads can store at the same time and
// a Reset cannot fall between the two. Blocks of a label are kept in the order they arrive, which
// several threads do not make repeatable. A refused block has not been moved from.
bool MCResultStore::Store(uint32_t label, MCBlockResult&& block) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (label < 1 || label > m_slots.size()) {
    LOG_WITH_POSITION(LOG_WARNING, "Mesh block of label %u not stored: the store has %zu slot(s)", label,
                      m_slots.size());
    return false;
  }
  Slot& slot = m_slots[label - 1];
  slot.blocks.push_back(std::move(block));
  ++slot.count;
  return true;
}

// The lock covers the lookup, not the use of the returned reference. Read it once the workers are
// done: a Store for the same label may move the vector's elements, and a Reset destroys the
// vector.
const std::vector<MCBlockResult>& MCResultStore::GetBlocks(uint32_t label) const {
  // Static, so the reference returned for a label without a slot stays valid after the call.
  static const std::vector<MCBlockResult> kNone;
  std::lock_guard<std::mutex> lock(m_mutex);
  return label >= 1 && label <= m_slots.size() ? m_slots[label - 1].blocks : kNone;
}

namespace MarchingCubes {

// ---- Keys and single cells ----

uint64_t GetEdgeKey(const glm::ivec3& cell, int edge, uint64_t nx, uint64_t ny) {
  // The largest 64-bit value marks an edge number out of range. It cannot meet a real key in a
  // grid that passed RefusedWalk, whose key limit leaves this value unused.
  if (edge < 0 || edge > 11) return std::numeric_limits<uint64_t>::max();
  const uint64_t x = static_cast<uint64_t>(cell.x + kEdgeStart[edge][0]);
  const uint64_t y = static_cast<uint64_t>(cell.y + kEdgeStart[edge][1]);
  const uint64_t z = static_cast<uint64_t>(cell.z + kEdgeStart[edge][2]);
  // Keys grow with z, then y, then x, then axis, which is the order the walk makes its vertices
  // in. In a 10 x 10 grid, edge 5 of cell (2, 3, 1) starts at (2, 4, 2) on axis 0: ((2 x 10 + 4) x
  // 10 + 2) x 3 + 0 = 726. The key depends on the start point and not on the cell, so neighbouring
  // cells and blocks name a shared edge alike.
  return ((z * ny + y) * nx + x) * 3 + static_cast<uint64_t>(kEdgeAxis[edge]);
}

// Grid points are voxel centres, hence the first half; the second half goes to the middle of the
// edge. Edge 5 of cell (2, 3, 1) gives (2.5, 4.5, 2.5) and then (3, 4.5, 2.5), on the face between
// voxels 2 and 3 in x. An edge number out of range gives the cell's own centre point.
glm::vec3 GetEdgeVertex(const glm::ivec3& cell, int edge) {
  glm::vec3 p = glm::vec3(cell) + 0.5f;
  if (edge < 0 || edge > 11) return p;
  p += glm::vec3(kEdgeStart[edge][0], kEdgeStart[edge][1], kEdgeStart[edge][2]);
  p[kEdgeAxis[edge]] += 0.5f;
  return p;
}

// Adds one cell's vertices and triangles by key. Triangles also name edges that other cells own,
// so the keys resolve only after the whole region has been processed. The cell, gridSize and
// regionEnd must be in the same coordinates, since the tests for the last cell compare them
// directly.
void ProcessCell(MCKeyMap& keyMap, std::vector<MCKeyTriangle>& triangles, int cubeIndex, const glm::ivec3& cell,
                 const glm::ivec3& gridSize, const glm::ivec3& regionEnd) {
  if (cubeIndex < 0 || cubeIndex > 255) return;
  const uint16_t mask = kTables.edges[cubeIndex];
  if (mask == 0) return;
  const bool lastX = cell.x + 1 == regionEnd.x;
  const bool lastY = cell.y + 1 == regionEnd.y;
  const bool lastZ = cell.z + 1 == regionEnd.z;
  // A cell owns the three edges that start at its own point: 3 along x, 0 along y and 8 along z.
  // Edges on its far faces belong to the next cell in that direction. The last cell of the region
  // has no such neighbour and takes them over, or triangles there would name vertices that nobody
  // made.
  uint16_t owned = (1u << 3) | (1u << 0) | (1u << 8);
  if (lastX) owned |= (1u << 2) | (1u << 11);
  if (lastY) owned |= (1u << 1) | (1u << 9);
  if (lastZ) owned |= (1u << 4) | (1u << 7);
  // Edge 10 lies on both the far x and the far y face, so a neighbour on either side still reaches
  // it. It falls to this cell only where both neighbours are absent; edges 6 and 5 follow the same
  // rule for their two faces.
  if (lastX && lastY) owned |= 1u << 10;
  if (lastX && lastZ) owned |= 1u << 6;
  if (lastY && lastZ) owned |= 1u << 5;
  const uint64_t nx = static_cast<uint64_t>(gridSize.x);
  const uint64_t ny = static_cast<uint64_t>(gridSize.y);
  for (int e = 0; e < 12; ++e) {
    // The shift binds tighter than the &, so this tests bit e of the owned cut edges. A key
    // already in the map keeps its first vertex.
    if ((mask & owned) >> e & 1) keyMap.emplace(GetEdgeKey(cell, e, nx, ny), MCEdgeVertex{0, GetEdgeVertex(cell, e)});
  }
  const int8_t* row = kTables.triangles[cubeIndex];
  for (int i = 0; row[i] >= 0; i += 3) {
    MCKeyTriangle triangle;
    for (int k = 0; k < 3; ++k) triangle.keys[k] = GetEdgeKey(cell, row[i + k], nx, ny);
    triangles.push_back(triangle);
  }
}

// Turns keys into positions in the sorted vertex list and hands the block to the checking
// overload. One unresolved key refuses the whole block, so no partial mesh is stored. The normal
// sums stay empty, which the overload accepts.
bool StoreBlockResult(MCResultStore& store, const MCKeyMap& keyMap, const std::vector<MCKeyTriangle>& triangles,
                      uint32_t label) {
  MCBlockResult block;
  block.keys.reserve(keyMap.size());
  block.positions.reserve(keyMap.size());
  // The binary search below relies on the map being iterated by ascending key. The copied key list
  // has to be in that order, and positions are pushed in step with it so that one index serves
  // both.
  for (const auto& [key, vertex] : keyMap) {
    block.keys.push_back(key);
    block.positions.push_back(vertex.position);
  }
  block.triangles.reserve(triangles.size() * 3);
  for (const MCKeyTriangle& triangle : triangles) {
    for (const uint64_t key : triangle.keys) {
      const auto found = std::lower_bound(block.keys.begin(), block.keys.end(), key);
      if (found == block.keys.end() || *found != key) {
        LOG_WITH_POSITION(LOG_WARNING, "Mesh block not stored: a triangle names edge key %llu, which has no vertex",
                          static_cast<unsigned long long>(key));
        return false;
      }
      block.triangles.push_back(static_cast<uint32_t>(found - block.keys.begin()));
    }
  }
  return StoreBlockResult(store, std::move(block), label);
}

// The common entry to the store for cell-by-cell blocks and for walked ones. A block that breaks a
// rule is logged and dropped here, with nothing added to the store.
bool StoreBlockResult(MCResultStore& store, MCBlockResult&& block, uint32_t label) {
  // The merge trusts stored blocks: check them here, on the worker.
  const size_t count = block.keys.size();
  // The vertex count must fit in 32 bits because triangles hold 32-bit positions. Normal sums are
  // optional, but when present there has to be one for each vertex.
  bool sound = block.positions.size() == count && block.triangles.size() % 3 == 0 &&
               (block.normalSums.empty() || block.normalSums.size() == count) &&
               count <= std::numeric_limits<uint32_t>::max();
  // Strictly ascending also rules out duplicate keys. Both loops test the flag first, so they end
  // at the first violation and are skipped if the lengths already disagree.
  for (size_t i = 1; sound && i < count; ++i) sound = block.keys[i - 1] < block.keys[i];
  for (size_t i = 0; sound && i < block.triangles.size(); ++i) sound = block.triangles[i] < count;
  if (!sound) {
    LOG_WITH_POSITION(LOG_WARNING,
                      "Mesh block of label %u not stored: its lists differ in length, its keys are not "
                      "ascending or its triangles name missing vertices",
                      label);
    return false;
  }
  return store.Store(label, std::move(block));
}

}  // namespace MarchingCubes

// ---- The cell walk ----

namespace {

// Sets out[0..count) to the inside flags (0 or 1) of the row's voxels x0...
using RowReader = void (*)(const void* context, const unsigned char* row, int x0, int count, uint8_t* out);

// One byte of a voxel decides whether it is inside: the one channelOffset bytes from the voxel's
// start. ExtractBinary has checked that it lies within bytesPerVoxel.
struct BinaryContext {
  size_t bytesPerVoxel;
  size_t channelOffset;
};
// One byte a voxel is packed straight from the raster by FillPlane.
void ReadBinaryRow(const void* context, const unsigned char* row, int x0, int count, uint8_t* out) {
  const auto* c = static_cast<const BinaryContext*>(context);
  // With 4 bytes a voxel, channel offset 2 and x0 = 5 the first byte tested is 5 x 4 + 2 = 22, and
  // the next is 26.
  const unsigned char* p = row + static_cast<size_t>(x0) * c->bytesPerVoxel + c->channelOffset;
  for (int i = 0; i < count; ++i, p += c->bytesPerVoxel) out[i] = *p != 0;
}

// Tells ReadLabelRow how to compare a 16-bit voxel. In plain mode a voxel carries one label and
// must equal it; in overlapping mode its bits are separate labels. Label 3 then has the mask 4,
// and a voxel of value 6 belongs to labels 2 and 3.
struct LabelContext {
  uint16_t label;
  bool overlapping;  // label is then the bit mask of the label
};
void ReadLabelRow(const void* context, const unsigned char* row, int x0, int count, uint8_t* out) {
  const auto* c = static_cast<const LabelContext*>(context);
  const unsigned char* p = row + static_cast<size_t>(x0) * 2;
  for (int i = 0; i < count; ++i, p += 2) {
    // Copied bytewise since the row pointer is a byte pointer with no promise of 16-bit alignment.
    // The value is read in the machine's own byte order.
    uint16_t value;
    std::memcpy(&value, p, 2);
    out[i] = c->overlapping ? (value & c->label) != 0 : value == c->label;
  }
}

// The input of one walk. It does not own the raster or the context, which both have to outlive
// RunWalk; the context must be of the type that the reader casts it to.
struct Walk {
  const Raster* raster;
  glm::ivec3 begin;   // first cell, raster coordinates
  glm::ivec3 end;     // end cell, exclusive
  glm::ivec3 offset;  // raster origin in level coordinates
  // Size of the level in grid points. FillPlane treats points from here on as outside, and the
  // edge keys are computed with its x and y sizes.
  glm::ivec3 grid;
  RowReader read;
  const void* context;
};

// A plane's inside flags, one bit a grid point: row j's points are the bits
// of words [j * stride, j * stride + words), point i at bit i % 64 of word
// i / 64. Each row ends in a spare zero word, so a row shifted by one point
// reads past its last word safely. rowHasInside tells the empty rows, which
// the walk passes over at once.
struct BitPlane {
  int words = 0;
  size_t stride = 0;
  std::vector<uint64_t> bits;
  // Kept as bytes, one for each row, so that the cell loop can combine four of them with a plain
  // |.
  std::vector<uint8_t> rowHasInside;

  // A width of 65 points takes 2 words and a stride of 3. The spare word at the end of each row
  // has to stay zero: without it, shifting a row would pull in the first point of the next row.
  void Resize(int width, int height) {
    words = (width + 63) / 64;
    stride = static_cast<size_t>(words) + 1;
    bits.assign(stride * static_cast<size_t>(height), 0);
    rowHasInside.assign(static_cast<size_t>(height), 0);
  }
  const uint64_t* Row(int j) const { return bits.data() + static_cast<size_t>(j) * stride; }
};

// Bits of words [0, words) set where the `count` bytes are not zero: inside
// flags of 0 or 1, or the common mask of one byte a voxel straight from the
// raster.
void PackNonZero(const unsigned char* bytes, int count, uint64_t* out) {
  // Writes just the words that `count` reaches, 2 for a count of 70. A caller whose row has more
  // words must clear the rest itself, as FillPlane does.
  int i = 0;
#if defined(__SSE2__)
  // Sixteen bytes are compared with zero at a time and four results make one word. The loads
  // accept any alignment, which is needed because a row may start at an arbitrary x, and they stay
  // within the `count` bytes.
  const __m128i zero = _mm_setzero_si128();
  for (; i + 64 <= count; i += 64) {
    uint64_t word = 0;
    for (int k = 0; k < 64; k += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + k));
      const uint32_t isZero = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero)));
      // The comparison marks the zero bytes, so the mask is inverted. Inverting also sets the
      // upper 16 bits, which must be cut off before the shift or they would spill into the flags
      // of the next sixteen points.
      word |= static_cast<uint64_t>(~isZero & 0xFFFFu) << k;
    }
    out[i / 64] = word;
  }
#endif
  // Packs the full words where SSE2 is not available. After the SSE2 loop fewer than 64 bytes are
  // left, and this loop does nothing.
  for (; i + 64 <= count; i += 64) {
    uint64_t word = 0;
    for (int k = 0; k < 64; ++k) word |= static_cast<uint64_t>(bytes[i + k] != 0) << k;
    out[i / 64] = word;
  }
  // Bits from `count` on stay zero, so points past the end of the row read as outside.
  if (i < count) {
    uint64_t word = 0;
    for (int k = 0; i + k < count; ++k) word |= static_cast<uint64_t>(bytes[i + k] != 0) << k;
    out[i / 64] = word;
  }
}

// Inside flags of the grid points of raster plane z within the region's
// voxel box; points beyond the grid are outside.
void FillPlane(const Walk& w, int z, int width, int height, uint8_t* scratch, BitPlane& plane) {
  // The far border of a region may lie one point past the grid. With a grid of 100, offset 64 and
  // 36 cells from 0 there are 37 points, and the last is at 64 + 36 = 100. Taking it as outside
  // closes the surface at the grid's end. In x the same numbers give a limit of 36 points to read.
  const bool zInside = w.offset.z + z < w.grid.z;
  // Grid points from this x (plane index) on lie beyond the grid.
  const int xLimit = std::clamp(w.grid.x - w.offset.x - w.begin.x, 0, width);
  for (int j = 0; j < height; ++j) {
    uint64_t* out = plane.bits.data() + static_cast<size_t>(j) * plane.stride;
    // Clears the whole row, spare word included. The plane's memory is reused during the walk, and
    // packing leaves words past the limit untouched, so old flags would otherwise remain there.
    std::memset(out, 0, plane.stride * sizeof(uint64_t));
    const int y = w.begin.y + j;
    if (!zInside || w.offset.y + y >= w.grid.y || xLimit == 0) {
      plane.rowHasInside[static_cast<size_t>(j)] = 0;
      continue;
    }
    const unsigned char* line = w.raster->GetScanLinePtr(y, z);
    // Comparing the function pointer first makes the cast to BinaryContext valid. For one-byte
    // voxels the channel offset can only be 0, as ExtractBinary requires it to be below the voxel
    // size, so the raster row can be packed without the scratch copy.
    if (w.read == ReadBinaryRow && static_cast<const BinaryContext*>(w.context)->bytesPerVoxel == 1) {
      PackNonZero(line + w.begin.x, xLimit, out);
    } else {
      w.read(w.context, line, w.begin.x, xLimit, scratch);
      PackNonZero(scratch, xLimit, out);
    }
    // Set from the packed bits and not from the raster, so it covers this region's points alone.
    // The walk skips rows by it, and a wrong 0 would lose surface.
    uint64_t any = 0;
    for (int k = 0; k < plane.words; ++k) any |= out[k];
    plane.rowHasInside[static_cast<size_t>(j)] = any != 0;
  }
}

// Bits of a row moved down by one point: bit i is then point i + 1.
inline uint64_t NextPoints(const uint64_t* row, int k) { return (row[k] >> 1) | (row[k + 1] << 63); }

// Walks the region; false when the block has more vertices than its
// triangles can name (logged).
bool RunWalk(const Walk& w, MCBlockResult& result) {
  const int cellsX = w.end.x - w.begin.x;
  const int cellsY = w.end.y - w.begin.y;
  const int cellsZ = w.end.z - w.begin.z;
  // A region without cells is no error: the result stays empty and the caller stores nothing.
  if (cellsX <= 0 || cellsY <= 0 || cellsZ <= 0) return true;
  const int width = cellsX + 1;
  const int height = cellsY + 1;
  const size_t planeSize = static_cast<size_t>(width) * height;
  // Three planes used in turn. Step k needs plane k - 1 for the cells, k for both the edges and
  // the cells, and k + 1 for the z edges; plane k + 2 then replaces k - 1, as both have the same
  // remainder by 3.
  BitPlane inside[3];
  for (auto& plane : inside) plane.Resize(width, height);
  const int words = inside[0].words;
  // Points (and cells) with a cell in +x: the x edges and the cells of a row.
  std::vector<uint64_t> cellMask(static_cast<size_t>(words), 0);
  // With 70 cells the first word is all ones and the second has its lowest 6 bits set. With 64
  // cells there are 65 points and so a second word, whose mask is 0. A full word needs its own
  // case because shifting a 64-bit value by 64 is undefined.
  for (int k = 0; k < words; ++k) {
    const int first = 64 * k;
    const int n = std::clamp(cellsX - first, 0, 64);
    cellMask[static_cast<size_t>(k)] = n == 64 ? ~uint64_t(0) : (uint64_t(1) << n) - 1;
  }
  std::vector<uint8_t> scratch(static_cast<size_t>(width));
  // Vertex of each edge starting at a plane's grid point, per axis. Left
  // uncleared: only the entries of cut edges are written and read, and most
  // of the pages are never touched.
  std::unique_ptr<uint32_t[]> vertexOf[2];
  // Two planes of ids are enough, since a cell's edges start on its lower or its upper plane. The
  // id for axis a at point (i, j) is at a x planeSize + j x width + i.
  for (auto& ids : vertexOf) ids.reset(new uint32_t[planeSize * 3]);

  const uint64_t nx = static_cast<uint64_t>(w.grid.x);
  const uint64_t ny = static_cast<uint64_t>(w.grid.y);
  // Runs ahead of result.keys by the vertices still in the batch. Ids are taken from this count,
  // so they are right before the batch is flushed.
  uint64_t vertexCount = 0;
  constexpr uint64_t kMaxVertices = std::numeric_limits<uint32_t>::max();
  // Vertices and triangle corners gather here and join the result a batch
  // at a time.
  constexpr size_t kVertexBatch = 512;
  uint64_t batchKeys[kVertexBatch];
  glm::vec3 batchPositions[kVertexBatch];
  size_t vertexBatched = 0;
  auto flushVertices = [&] {
    result.keys.insert(result.keys.end(), batchKeys, batchKeys + vertexBatched);
    result.positions.insert(result.positions.end(), batchPositions, batchPositions + vertexBatched);
    vertexBatched = 0;
  };
  constexpr size_t kBatch = 1024;
  uint32_t batch[kBatch];
  size_t batched = 0;
  size_t edgeOffset[12];
  for (int e = 0; e < 12; ++e) {
    // Index of an edge relative to its cell's place in a plane's id array. For a plane of 10 x 10
    // points, edge 9 (axis 2, start (0, 1, 0)) gives 2 x 100 + 1 x 10 + 0 = 210. The start's z is
    // left out because it selects the plane, not the place in it.
    edgeOffset[e] = static_cast<size_t>(kEdgeAxis[e]) * planeSize + static_cast<size_t>(kEdgeStart[e][1]) * width +
                    static_cast<size_t>(kEdgeStart[e][0]);
  }

  // Two planes exist even for a single layer of cells. RefusedWalk has made sure that the raster
  // reaches one voxel past the region's end, so the border plane can be read.
  FillPlane(w, w.begin.z, width, height, scratch.data(), inside[0]);
  FillPlane(w, w.begin.z + 1, width, height, scratch.data(), inside[1]);
  // There is one more plane than there are layers of cells. The last has no plane above it and
  // makes x and y edges only. Each plane's vertices come before the cells below it, because those
  // cells look up ids on both planes.
  for (int k = 0; k <= cellsZ; ++k) {
    const BitPlane& here = inside[k % 3];
    const BitPlane* above = k < cellsZ ? &inside[(k + 1) % 3] : nullptr;
    uint32_t* ids = vertexOf[k & 1].get();
    const uint64_t lz = static_cast<uint64_t>(w.offset.z + w.begin.z + k);
    for (int j = 0; j < height; ++j) {
      // An empty row with empty rows beside it (in +y and +z) has no cut
      // edge.
      if (!here.rowHasInside[j] && !(j < cellsY && here.rowHasInside[j + 1]) &&
          !(above && above->rowHasInside[j]))
        continue;
      const uint64_t* row = here.Row(j);
      // The last row has no row beside it in the region, so it makes no y edges. Its x and z edges
      // are still needed by the cells of the row before.
      const uint64_t* rowY = j < cellsY ? here.Row(j + 1) : nullptr;
      const uint64_t* rowZ = above ? above->Row(j) : nullptr;
      const uint64_t ly = static_cast<uint64_t>(w.offset.y + w.begin.y + j);
      // Number of the row's first point in the whole level, so keys do not depend on how the level
      // is split into regions.
      const uint64_t rowKey = (lz * ny + ly) * nx + static_cast<uint64_t>(w.offset.x + w.begin.x);
      const float py = static_cast<float>(ly) + 0.5f;
      const float pz = static_cast<float>(lz) + 0.5f;
      for (int word = 0; word < words; ++word) {
        const uint64_t flags = row[word];
        // A bit differs from its right neighbour where an x edge is cut: flags 0110 shifted are
        // 0011, and the xor 0101 marks points 0 and 2. The mask removes the last point of the row,
        // which would otherwise be compared with the zero after it and give an edge that leaves
        // the region.
        const uint64_t cutX = (flags ^ NextPoints(row, word)) & cellMask[static_cast<size_t>(word)];
        const uint64_t cutY = rowY ? flags ^ rowY[word] : 0;
        const uint64_t cutZ = rowZ ? flags ^ rowZ[word] : 0;
        // Visits the points with a cut edge in ascending x: the lowest set bit is taken, then
        // cleared by cut &= cut - 1. Points without one cost nothing.
        for (uint64_t cut = cutX | cutY | cutZ; cut != 0; cut &= cut - 1) {
          const int bit = __builtin_ctzll(cut);
          const int i = 64 * word + bit;
          // A point starts up to three edges, so room for three is checked once before ids are
          // given out. Past the limit the 32-bit ids would wrap around and name earlier vertices.
          if (vertexCount + 3 > kMaxVertices) {
            LOG_WITH_POSITION(LOG_WARNING, "Mesh block not stored: more than %llu vertices in one block",
                              static_cast<unsigned long long>(kMaxVertices));
            return false;
          }
          const uint64_t key = (rowKey + static_cast<uint64_t>(i)) * 3;
          const float px = static_cast<float>(w.offset.x + w.begin.x + i) + 0.5f;
          const size_t at = static_cast<size_t>(j) * width + i;
          if (vertexBatched + 3 > kVertexBatch) flushVertices();
          // The order x, y, z gives key, key + 1 and key + 2, which keeps the key list ascending.
          // StoreBlockResult refuses the block if this order is broken.
          if (cutX >> bit & 1) {
            ids[at] = static_cast<uint32_t>(vertexCount++);
            batchKeys[vertexBatched] = key;
            batchPositions[vertexBatched++] = glm::vec3(px + 0.5f, py, pz);
          }
          if (cutY >> bit & 1) {
            // The offset planeSize leads to the y third of the id array and 2 x planeSize to the z
            // third, matching edgeOffset.
            ids[planeSize + at] = static_cast<uint32_t>(vertexCount++);
            batchKeys[vertexBatched] = key + 1;
            batchPositions[vertexBatched++] = glm::vec3(px, py + 0.5f, pz);
          }
          if (cutZ >> bit & 1) {
            ids[2 * planeSize + at] = static_cast<uint32_t>(vertexCount++);
            batchKeys[vertexBatched] = key + 2;
            batchPositions[vertexBatched++] = glm::vec3(px, py, pz + 0.5f);
          }
        }
      }
    }
    // Makes room for this plane's vertices and keeps the sums gathered so far. It has to come
    // before the cells add to them, and the pointer is fetched again afterwards because growing
    // may move the array.
    result.normalSums.resize(vertexCount);
    glm::vec3* sums = result.normalSums.data();
    if (k > 0) {
      // The cells between plane k - 1 and plane k.
      const BitPlane& lower = inside[(k - 1) % 3];
      // Entry 0 is the plane below and entry 1 the current one, so the z of an edge's start picks
      // the array directly.
      const uint32_t* planeIds[2] = {vertexOf[(k - 1) & 1].get(), ids};
      // Where each edge of a cell finds its vertex id, from the cell's place.
      const uint32_t* edgeIds[12];
      // Adding a cell's place to such a pointer gives its vertex id. Edges 4 to 7 start at z + 1
      // and read the current plane; the others, the z edges among them, read the plane below.
      for (int e = 0; e < 12; ++e) edgeIds[e] = planeIds[kEdgeStart[e][2]] + edgeOffset[e];
      for (int j = 0; j < cellsY; ++j) {
        if (!(lower.rowHasInside[j] | lower.rowHasInside[j + 1] | here.rowHasInside[j] | here.rowHasInside[j + 1]))
          continue;
        const uint64_t* lo0 = lower.Row(j);
        const uint64_t* lo1 = lower.Row(j + 1);
        const uint64_t* up0 = here.Row(j);
        const uint64_t* up1 = here.Row(j + 1);
        const size_t rowAt = static_cast<size_t>(j) * width;
        for (int word = 0; word < words; ++word) {
          // Each corner's bits: cell i's corner at x is bit i of a, at x + 1
          // bit i of b.
          const uint64_t a0 = lo0[word], a1 = lo1[word], a2 = up0[word], a3 = up1[word];
          // The same rows moved by one point, so that bit i holds the corner at x + 1. Sixty-four
          // cells can then be sorted out with a few word operations.
          const uint64_t b0 = NextPoints(lo0, word), b1 = NextPoints(lo1, word), b2 = NextPoints(up0, word),
                         b3 = NextPoints(up1, word);
          const uint64_t any = a0 | a1 | a2 | a3 | b0 | b1 | b2 | b3;
          const uint64_t all = a0 & a1 & a2 & a3 & b0 & b1 & b2 & b3;
          // Leaves the cells whose corners are neither all outside nor all inside, cases 0 and 255
          // having no triangles. The cell mask drops the row's last point, which has no cell to
          // its right.
          for (uint64_t mixed = any & ~all & cellMask[static_cast<size_t>(word)]; mixed != 0; mixed &= mixed - 1) {
            const int bit = __builtin_ctzll(mixed);
            // Puts the eight corners together in the numbering of kEdgeCorners, which runs round
            // the square: (0, 0), (0, 1), (1, 1), (1, 0) in (x, y). That is why b1 comes before
            // b0. With another order the tables would describe a different cell.
            const int index = static_cast<int>((a0 >> bit & 1) | (a1 >> bit & 1) << 1 | (b1 >> bit & 1) << 2 |
                                               (b0 >> bit & 1) << 3 | (a2 >> bit & 1) << 4 | (a3 >> bit & 1) << 5 |
                                               (b3 >> bit & 1) << 6 | (b2 >> bit & 1) << 7);
            const size_t at = rowAt + static_cast<size_t>(64 * word + bit);
            // Each cut edge's vertex once: its id, and the normals of all
            // the cell's triangles there.
            uint32_t cellIds[12];
            const int8_t* cut = kTables.cutEdges[index];
            for (int c = 0; c < kTables.cutCount[index]; ++c) {
              // This entry was written when the vertex was made: a table's cut edge is one whose
              // two flags differ, which is the test that made the vertex. The entries of uncut
              // edges hold leftovers and must not be read.
              const uint32_t id = edgeIds[cut[c]][at];
              cellIds[c] = id;
              const float* n = kTables.cutNormals[index][c];
              // A vertex on an inner edge gathers from the cells around it, including those of the
              // next layer. On the border of the region it holds only the share of this region's
              // cells.
              glm::vec3& sum = sums[id];
              sum.x += n[0];
              sum.y += n[1];
              sum.z += n[2];
            }
            // A cell makes at most five triangles.
            if (batched + 15 > kBatch) {
              result.triangles.insert(result.triangles.end(), batch, batch + batched);
              batched = 0;
            }
            const int8_t* slots = kTables.cornerSlots[index];
            // Slots index cellIds, so a corner used by several triangles is looked up in the id
            // arrays once. The batch has room for the 15 corners of five triangles at this point.
            for (int c = 0; slots[c] >= 0; ++c) batch[batched++] = cellIds[slots[c]];
          }
        }
      }
    }
    // Must stay behind the cell loop: it overwrites plane k - 1, which the cells just read. Near
    // the top the condition stops it from reading past the border plane.
    if (k + 2 <= cellsZ) FillPlane(w, w.begin.z + k + 2, width, height, scratch.data(), inside[(k + 2) % 3]);
  }
  // Keys and positions still in the batch have to join the result, or its lists would be shorter
  // than normalSums and the block would be refused.
  flushVertices();
  result.triangles.insert(result.triangles.end(), batch, batch + batched);
  return true;
}

// Why the walk cannot take these inputs, or empty.
std::string RefusedWalk(const Raster& raster, const MarchingCubes::CellRegion& region, const glm::ivec3& offset,
                        const glm::ivec3& gridSize) {
  // Messages are built here and copied into the returned string. snprintf cuts a longer text off
  // instead of overrunning the buffer.
  char text[256];
  const glm::ivec3 begin(region[0], region[1], region[2]);
  const glm::ivec3 end(region[3], region[4], region[5]);
  const glm::ivec3 size = raster.GetSize();
  if (!raster.Valid() || raster.GetBytesPerVoxel() == 0) return "the raster holds no readable voxels";
  for (int a = 0; a < 3; ++a) {
    if (begin[a] < 0 || end[a] < begin[a]) {
      std::snprintf(text, sizeof text, "the region %d..%d on axis %d is outside the raster", begin[a], end[a], a);
      return text;
    }
    // Cells up to `end` use the grid point at `end` as their far corner, so 36 cells from 0 need
    // 37 voxels. An axis without cells needs no border. The sum is made in 64 bits so that an end
    // near the int limit does not overflow.
    if (end[a] > begin[a] && static_cast<int64_t>(end[a]) + 1 > size[a]) {
      std::snprintf(text, sizeof text,
                    "the raster is %d voxels on axis %d, smaller than the region end %d plus its border", size[a],
                    a, end[a]);
      return text;
    }
    // The end may equal the grid size after the offset is added; the border point then lies just
    // past the grid and FillPlane takes it as outside.
    if (gridSize[a] <= 0 || offset[a] < 0 || static_cast<int64_t>(offset[a]) + end[a] > gridSize[a]) {
      std::snprintf(text, sizeof text, "cells %d..%d from %d on axis %d lie outside the grid of %d", begin[a],
                    end[a], offset[a], a, gridSize[a]);
      return text;
    }
  }
  // Keys of edges starting on every grid point, border included, must fit.
  const unsigned __int128 keys = static_cast<unsigned __int128>(gridSize.x + 1ull) * (gridSize.y + 1ull) *
                                 (gridSize.z + 1ull) * 3u;
  // The product is formed in 128 bits because it could wrap around in 64 and pass this test. The
  // sizes are known to be positive here from the loop above.
  if (keys > std::numeric_limits<uint64_t>::max()) {
    std::snprintf(text, sizeof text, "the edge keys of a %d x %d x %d grid do not fit in 64 bits", gridSize.x,
                  gridSize.y, gridSize.z);
    return text;
  }
  return {};
}

}  // namespace

namespace MarchingCubes {

// Makes the mesh of one region from a single channel byte and stores it under label 1. False means
// refused input, too many vertices or a refused block; the reason is in the log. The store is left
// unchanged in those cases.
bool ExtractBinary(const Raster& raster, const CellRegion& region, const glm::ivec3& offset,
                   const glm::ivec3& gridSize, MCResultStore& store, int channelByteOffset) {
  std::string refused = RefusedWalk(raster, region, offset, gridSize);
  // Later checks run only while no reason has been found, so the log names the first one.
  if (refused.empty() && (channelByteOffset < 0 || static_cast<size_t>(channelByteOffset) >= raster.GetBytesPerVoxel()))
    refused = "the channel byte offset " + std::to_string(channelByteOffset) + " lies outside a voxel of " +
              std::to_string(raster.GetBytesPerVoxel()) + " bytes";
  if (refused.empty() && !SlotExists(store, 1)) refused = "the store has no slot";
  if (!refused.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "Mesh block refused: %s", refused.c_str());
    return false;
  }
  // Lives on this stack frame, as does the walk that points to it; RunWalk has finished before
  // either goes away.
  const BinaryContext context{raster.GetBytesPerVoxel(), static_cast<size_t>(channelByteOffset)};
  const Walk walk{&raster,  glm::ivec3(region[0], region[1], region[2]), glm::ivec3(region[3], region[4], region[5]),
                  offset,   gridSize,
                  ReadBinaryRow, &context};
  MCBlockResult result;
  if (!RunWalk(walk, result)) return false;
  // A region without surface counts as success and adds no block. There are no stray vertices
  // either, since a cut edge belongs to a cell of the region whose triangles use it.
  if (result.triangles.empty()) return true;
  return StoreBlockResult(store, std::move(result), 1);
}

// Walks the region once for each label, so the cost grows with the length of the list. Labels do
// not share vertices, and each one's mesh goes to its own slot. A label listed twice is walked and
// stored twice.
bool ExtractLabels(const Raster& raster, const CellRegion& region, const std::vector<uint16_t>& labels,
                   const glm::ivec3& offset, const glm::ivec3& gridSize, MCResultStore& store,
                   bool overlappingMasks) {
  std::string refused = RefusedWalk(raster, region, offset, gridSize);
  if (refused.empty() && raster.GetBytesPerVoxel() != 2)
    refused = "labels need 2 bytes per voxel, the raster has " + std::to_string(raster.GetBytesPerVoxel());
  if (refused.empty() && labels.empty()) refused = "the label list is empty";
  if (!refused.empty()) {
    LOG_WITH_POSITION(LOG_WARNING, "Mesh block refused: %s", refused.c_str());
    return false;
  }
  // Becomes false when a walk or a store fails. Skipped labels are logged but do not count as
  // failures.
  bool stored = true;
  for (const uint16_t label : labels) {
    // Ids without a bit (0, above 16) or without a slot select nothing; the
    // bit is never made by shifting with them.
    if ((overlappingMasks && (label == 0 || label > 16)) || !SlotExists(store, label)) {
      LOG_WITH_POSITION(LOG_WARNING, "Mesh label %u skipped: no %s", label,
                        overlappingMasks && (label == 0 || label > 16) ? "mask bit" : "slot in the store");
      continue;
    }
    // Label 1 gives mask 1 and label 16 gives 32768, the highest bit of a 16-bit voxel. The range
    // test above keeps the shift between 0 and 15.
    const LabelContext context{overlappingMasks ? static_cast<uint16_t>(1u << (label - 1)) : label, overlappingMasks};
    const Walk walk{&raster,  glm::ivec3(region[0], region[1], region[2]),
                    glm::ivec3(region[3], region[4], region[5]),
                    offset,   gridSize,
                    ReadLabelRow, &context};
    MCBlockResult result;
    // One label with too many vertices does not stop the others; they are still extracted, and the
    // return value records the failure.
    if (!RunWalk(walk, result)) {
      stored = false;
      continue;
    }
    // The store call stands first in the && on purpose: with `stored` in front, a single earlier
    // failure would keep the remaining labels from being stored.
    if (!result.triangles.empty()) stored = StoreBlockResult(store, std::move(result), label) && stored;
  }
  return stored;
}

}  // namespace MarchingCubes
