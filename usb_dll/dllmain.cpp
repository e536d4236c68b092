// Library entry: the loader's process and thread notifications.
#include "usb_dll/dllmain.h"

#include "usb_dll/link/device.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
    case DLL_PROCESS_DETACH:
        // At detach the handle is forgotten, not closed: the application
        // closes the device with FreeImageDriver before it unloads us.
        g_hDevice = nullptr;
        break;
    default:
        break;
    }
    return TRUE;
}
