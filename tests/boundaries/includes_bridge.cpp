#include "bridge/file_commands.h"
