// HDF5Probe: opens HDF5 files the process has not seen yet in a separate
// process first.
//
// Debian's libhdf5 can crash the process on damaged files (inside attribute
// lookups and its metadata cache while a file opens, and while it unpacks a
// damaged chunk) and nothing on our side of the library can stop that. So
// before the reader opens a file in this process, the helper program
// "voxenta-hdf5probe" (beside libvoxenta.so) opens it with the same reader
// and reads every stored chunk of every dataset a read may reach, a bounded
// piece at a time; when the helper dies or runs past the time limit, the file
// is refused with a message saying so (and naming the limit). Reading it all
// costs about one full read of the file, once.
// The verdict is kept per path, size, modification time and file identity, so
// each file is probed once while it stays unchanged (a file refused for time
// is checked again under a larger limit).
//
// Without the helper program (an installation that lacks it) files open
// without a probe and a warning says so once.
//
// Threads: IsSafeToOpen may be called from any thread; the settings are for
// start-up.
#pragma once

#include <string>

class HDF5Reader;

namespace HDF5Probe {

// True when the file may be opened in this process: the probe ended normally
// (whether or not the reader accepted the file), or probing is off. False,
// with the reason logged and in *reason, when the probe died or hung.
bool IsSafeToOpen(const std::string& path, std::string* reason = nullptr);

// The probe's own work, in the helper process (where probing is off): opens
// the file with the reader and reads every stored chunk. Returns the helper's
// exit status: 0 when the reader accepted the file (whether or not each read
// succeeded), 3 when it refused it.
int RunProbe(const std::string& path);

// Off: every file opens without a probe (the helper itself runs this way).
void SetEnabled(bool enabled);
// How long the probe may take before it counts as hung and is stopped; 0
// (the default): the setting "hdf5CheckTimeoutSeconds" (60 s).
void SetTimeoutMs(int milliseconds);
// The helper program's path; empty: "voxenta-hdf5probe" beside the library.
void SetProgram(const std::string& path);
// Forgets every verdict.
void ClearCache();

}  // namespace HDF5Probe
