#include <gtk/gtk.h>
#include "platform/gtk/gtk_window.h"
