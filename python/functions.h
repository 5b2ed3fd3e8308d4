// The module-level functions and types defined outside module.cpp, which
// registers them in the module's fixed attribute order.
#pragma once

#include "pyutil.h"
