#include "calls/acl.h"
