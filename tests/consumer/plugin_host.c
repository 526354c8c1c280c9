/* Loads the plugin (linked against it) and prints the library version it reports. */
#include <stdio.h>

const char* plugin_halofix_version(void);

int main(void) {
    return puts(plugin_halofix_version()) >= 0 ? 0 : 1;
}
