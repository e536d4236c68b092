/* Linked by lld-link, which reads Quorvandll.lib as MSVC's linker does; no C
 * runtime, so nothing but the import libraries decides what is imported.
 * Exit code 0: the loader found every function by its decorated name and the
 * calls went through with stdcall (a wrong stack adjustment would crash). */
#include "Quorvandll.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

static uint16_t g_k[QV_KN_SAMPLES];
static uint16_t g_n[QV_KN_SAMPLES];

void entry(void)
{
    const char *version = GetDLLversion();
    unsigned int failed = 0;
    uint8_t value = 0;
    int i;
    static const char expected[] = QV_DLL_VERSION;
    for (i = 0; expected[i] != '\0'; ++i) failed |= version[i] != expected[i];
    failed |= (unsigned int)(InitImageDriver() != QV_DRIVER_READY) << 1;
    failed |= (unsigned int)(GetImageKN(g_k, g_n) != QV_IMAGE_OK) << 2;
    /* Ramp scene: K at row 60, column 80. */
    failed |= (unsigned int)(g_k[60 * QV_KN_WIDTH + 80] != 800) << 3;
    failed |= (unsigned int)(RegisterRead(0x51, 0x7022, &value) != QV_REQUEST_OK || value != 2) << 4;
    failed |= (unsigned int)(Speedmode() != QV_SPEED_20) << 5;
    failed |= (unsigned int)(FreeImageDriver() != QV_FREE_CLOSED) << 6;
    ExitProcess(failed);
}
