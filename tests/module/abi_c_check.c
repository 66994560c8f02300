/* Compiles the ABI header as C99, so every host language binding can start from it. */
#include "pngfilter/pngfilter.h"

typedef char SaveBlockBytesIs48[SaveBlockBytes == 48 ? 1 : -1];
typedef char BitmapHeaderIs56[sizeof(BitmapHeader) == 56 ? 1 : -1];
