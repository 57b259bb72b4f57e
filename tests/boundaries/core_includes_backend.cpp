#include "platform/gtk/gtk_window.h"
