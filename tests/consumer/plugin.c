/* A plugin, as a host program loads it, linked with the static library: it uses the API
 * but must not export it, so that the host or another plugin with its own copy never
 * resolves to this one. */
#include <halofix.h>

const char* plugin_halofix_version(void);

const char* plugin_halofix_version(void) {
    return halofix_version();
}
