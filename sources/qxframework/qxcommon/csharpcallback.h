// CSharpCallback: a callback object of the host (the managed front end
// derives from it through the bindings). The system keeps such pointers
// without owning them and calls them on the frame thread. The base
// operations do nothing; their slot order is part of the boundary.
#pragma once

#include <string>

class CSharpCallback {
 public:
  virtual ~CSharpCallback() = default;
  virtual void PerformVoidCallback() {}
  virtual void PerformVoidCallbackStringArg(std::string) {}
  virtual void PerformVoidCallbackIntArg(int) {}
  virtual void PerformVoidCallbackFloatArg(float) {}
  virtual void CancelCallback() {}
};
