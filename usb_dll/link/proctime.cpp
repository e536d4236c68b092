#include "usb_dll/link/proctime.h"

void CProcTime::SetStart()
{
    m_bCounterFailed = !QueryPerformanceCounter(&m_liStart);
}

void CProcTime::SetEnd()
{
    if (!QueryPerformanceCounter(&m_liEnd))
        m_bCounterFailed = true;
}

int64_t CProcTime::GetProcTime() const
{
    if (m_bCounterFailed)
        return kProcTimeUnknown;
    LARGE_INTEGER frequency;
    if (!QueryPerformanceFrequency(&frequency) || frequency.QuadPart <= 0)
        return kProcTimeUnknown;
    const int64_t ticks = m_liEnd.QuadPart - m_liStart.QuadPart;
    // Whole milliseconds, rounded toward zero; the tick difference of any real
    // wait is far too small for the product to overflow.
    return ticks * 1000 / frequency.QuadPart;
}
