/* A program that carries its own copy of the image decoder that the library bundles, as
 * many do: the static library must link beside it, its copy hidden. */
#include <stddef.h>

unsigned char* stbi_load(const char* filename, int* x, int* y, int* channels_in_file, int desired_channels);
void stbi_image_free(void* retval_from_stbi_load);
const char* stbi_failure_reason(void);
int stbi_info(const char* filename, int* x, int* y, int* comp);

unsigned char* stbi_load(const char* filename, int* x, int* y, int* channels_in_file, int desired_channels) {
    (void)filename;
    (void)x;
    (void)y;
    (void)channels_in_file;
    (void)desired_channels;
    return NULL;
}
void stbi_image_free(void* retval_from_stbi_load) {
    (void)retval_from_stbi_load;
}
const char* stbi_failure_reason(void) {
    return "the program's own decoder";
}
int stbi_info(const char* filename, int* x, int* y, int* comp) {
    (void)filename;
    (void)x;
    (void)y;
    (void)comp;
    return 0;
}
