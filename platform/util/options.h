// Option sets of the host utility library: the host fills them, UTGetOption answers from them.
// Handles are 32-bit words, as the module's file-info record carries them; 0 is never a set.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t UTOptionSetCreate(void);
void UTOptionSetPut(uint32_t optionSet, uint32_t optionId, uint32_t value);
void UTOptionSetDestroy(uint32_t optionSet);

#ifdef __cplusplus
}
#endif
