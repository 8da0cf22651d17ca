/*
 * Defines the virtual destructor through which every typed parameter is destroyed.
 */
#include "toolchain/toolfactory/toolparameter.h"

ToolParameter::~ToolParameter() = default;
