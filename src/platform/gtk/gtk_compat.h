#pragma once

// The one place that includes the toolkit's C headers and papers over the
// differences between the GTK, WebKitGTK and libsecret versions we accept.
#include <gio/gio.h>
#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <libsecret/secret.h>
#include <webkit2/webkit2.h>

#if !WEBKIT_CHECK_VERSION(2, 40, 0)
#error "WebKitGTK 2.40 or newer is needed (script message handlers with reply, evaluate_javascript)"
#endif

namespace tovek::gtk::compat {

// GLib 2.72 added g_get_user_state_dir; older systems keep the log in the cache folder.
inline const char* user_state_dir()
{
#if GLIB_CHECK_VERSION(2, 72, 0)
    return g_get_user_state_dir();
#else
    return g_get_user_cache_dir();
#endif
}

// libsecret 0.19 turned search results into SecretRetrievable; the D-Bus
// backend still hands out SecretItem objects, which know whether they are locked.
inline bool retrievable_is_locked(SecretRetrievable* retrievable)
{
    return SECRET_IS_ITEM(retrievable) && secret_item_get_locked(SECRET_ITEM(retrievable));
}

// WebKitGTK 2.42 lets an embedder switch the engine's features by name;
// before it the feature stays as the engine has it. True when it is off.
inline bool disable_feature(WebKitSettings* settings, const char* identifier)
{
#if WEBKIT_CHECK_VERSION(2, 42, 0)
    WebKitFeatureList* features = webkit_settings_get_all_features();
    bool found = false;
    for (gsize i = 0; features && i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (g_strcmp0(webkit_feature_get_identifier(feature), identifier) == 0) {
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
            found = true;
        }
    }
    if (features)
        webkit_feature_list_unref(features);
    return found;
#else
    (void)settings;
    (void)identifier;
    return false;
#endif
}

} // namespace tovek::gtk::compat
