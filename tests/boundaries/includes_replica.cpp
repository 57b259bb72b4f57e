#include "replica/replica.h"
