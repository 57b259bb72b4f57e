#include "main/permissions.h"
