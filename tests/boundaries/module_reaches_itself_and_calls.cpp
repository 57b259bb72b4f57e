#include "platform/app.h"
#include "calls/args.h"
#include "replica/sync.h"
