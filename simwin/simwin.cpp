// The simulated platform's functions: each one hands its arguments to the
// simulated machine and answers as the Windows function of the same name.
#include "simwin/simwin.h"

#include <cstring>
#include <string>

#include "sim/sim.h"

namespace simwin {

namespace {

// Each function below reaches the machine through here, so whichever one a program calls first,
// the configuration step has run before the machine is used.
qsim::Machine &sim()
{
    qsim::Machine &m = qsim::machine();
    m.configureOnFirstUse();
    return m;
}

} // namespace

// The machine reports failure as null, but callers of this Windows function compare with
// INVALID_HANDLE_VALUE, so null has to be translated.
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID *ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags)
{
    void *set = sim().classDevs(ClassGuid, Flags, Enumerator, hwndParent);
    return set ? set : INVALID_HANDLE_VALUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    return sim().enumInterface(DeviceInfoSet, DeviceInfoData, InterfaceClassGuid, MemberIndex, DeviceInterfaceData)
               ? TRUE
               : FALSE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData)
{
    return sim().interfaceDetail(DeviceInfoSet, DeviceInterfaceData, DeviceInterfaceDetailData,
                                 DeviceInterfaceDetailDataSize, RequiredSize, DeviceInfoData)
               ? TRUE
               : FALSE;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    return sim().destroySet(DeviceInfoSet) ? TRUE : FALSE;
}

// As with device sets, a null from the machine becomes INVALID_HANDLE_VALUE; passed on as null, it
// would look like a valid handle to a caller that tests the Windows way.
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    void *h = sim().open(lpFileName, dwDesiredAccess, dwShareMode, dwCreationDisposition, dwFlagsAndAttributes,
                         lpSecurityAttributes, hTemplateFile);
    return h ? h : INVALID_HANDLE_VALUE;
}

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    return sim().close(hObject) ? TRUE : FALSE;
}

// The OVERLAPPED argument has no name and is not passed on, so the outcome is given by the return
// value and lpBytesReturned alone.
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED)
{
    return sim().ioctl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                       lpBytesReturned)
               ? TRUE
               : FALSE;
}

// Null already means failure for LocalAlloc, so the pointer goes back without translation.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    return sim().alloc(uFlags, uBytes);
}

// On Windows null means success here, the reverse of LocalAlloc; the machine's answer is returned
// unchanged.
HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    return sim().free(hMem);
}

void WINAPI Sleep(DWORD dwMilliseconds)
{
    sim().sleep(dwMilliseconds);
}

void WINAPI GetLocalTime(LPSYSTEMTIME lpSystemTime)
{
    qsim::toSystemTime(sim().localTime(), lpSystemTime);
}

// The count goes through a local variable, so the caller's structure is left untouched when the
// machine refuses.
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER *lpPerformanceCount)
{
    int64_t count = 0;
    if (!sim().queryCounter(&count)) return FALSE;
    lpPerformanceCount->QuadPart = count;
    return TRUE;
}

// Works like the counter above. Callers divide a difference of counts by this value to get
// seconds, so the two must come from the same machine.
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER *lpFrequency)
{
    int64_t frequency = 0;
    if (!sim().queryFrequency(&frequency)) return FALSE;
    lpFrequency->QuadPart = frequency;
    return TRUE;
}

// Copies the path of the state file and returns its length without the terminator. 0 means that
// there is no path, no buffer or too little room; nothing is written then.
DWORD WINAPI QuorvanSimSharedState(char *buffer, DWORD size)
{
    const std::string path = sim().statePath();
    // The terminator needs a byte too, hence >= : a path of 20 characters is refused with a size
    // of 20 and fits with 21.
    if (path.empty() || buffer == nullptr || path.size() >= size) return 0;
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

} // namespace simwin
