#include "platform/window.h"
#include "session/session.h"
