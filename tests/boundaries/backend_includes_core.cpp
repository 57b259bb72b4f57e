#include "main/dispatcher.h"
