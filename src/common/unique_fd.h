#pragma once

// The descriptor owner lives with the other POSIX helpers.
#include "common/posix_io.h"
