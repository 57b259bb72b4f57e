#include "launcher/main_window.h"
