// stb_image's implementation, PNG only, for decoding the reference host's screenshots.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include "stb_image.h"
