#include "replica/replica_state.h"
