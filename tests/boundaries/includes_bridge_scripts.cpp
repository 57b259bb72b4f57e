#include "bridge/bridge_scripts.h"
