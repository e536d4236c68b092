/* A C application of the installed SDK: open, one frame, close. */
#include <stdio.h>
#include <string.h>

#include "Quorvandll.h"

/* Opens the driver, grabs one K/N frame, prints its result and centre depth, and closes, returning
   0 only if each step succeeded. */
static uint16_t g_k[QV_KN_SAMPLES];
static uint16_t g_n[QV_KN_SAMPLES];

int main(void)
{
    int result = InitImageDriver();
    if (result != QV_DRIVER_READY) {
        fprintf(stderr, "InitImageDriver returned %d\n", result);
        return 1;
    }
    result = GetImageKN(g_k, g_n);
    printf("c: version %s, frame result %d, centre depth %u\n", GetDLLversion(), result,
           (unsigned)g_k[(QV_KN_HEIGHT / 2) * QV_KN_WIDTH + QV_KN_WIDTH / 2]);
    /* The version text compiled in from the header must equal the library's, so a mismatched pair
       fails here. */
    if (strcmp(GetDLLversion(), QV_DLL_VERSION) != 0 || result != QV_IMAGE_OK) return 1;
    return FreeImageDriver() == QV_FREE_CLOSED ? 0 : 1;
}
