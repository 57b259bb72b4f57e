#include "prefs/prefs.h"
