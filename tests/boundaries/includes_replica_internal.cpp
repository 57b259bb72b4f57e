#include "replica/sync.h"
