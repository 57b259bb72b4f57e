#include "updater/updater.h"
