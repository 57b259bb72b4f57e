#include "main/command_table.h"
