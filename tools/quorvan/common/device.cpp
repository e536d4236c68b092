#include "tools/quorvan/common/device.h"

#include "Quorvandll.h"

namespace quorvan {

Device &Device::current()
{
    static Device device;
    return device;
}

int Device::open()
{
    return InitImageDriver();
}
int Device::close()
{
    return FreeImageDriver();
}

std::string Device::libraryVersion()
{
    return GetDLLversion();
}
std::string Device::serial()
{
    return Serialnum();
}
int Device::sleepMode()
{
    return Sleepmode();
}
int Device::speedMode()
{
    return Speedmode();
}
int Device::freqMode()
{
    return Freqmode();
}
int Device::changeSleep(int mode)
{
    return ChangeSleep(mode);
}
int Device::changeSpeed(int mode)
{
    return ChangeSpeed(mode);
}
int Device::changeFreq(int mode)
{
    return ChangeFreq(mode);
}
int Device::loadDefaults()
{
    return InitPara();
}

int Device::readRegister(uint8_t target, uint16_t address, uint8_t *value)
{
    return RegisterRead(target, address, value);
}

int Device::writeRegister(uint8_t target, uint16_t address, uint8_t value)
{
    return RegisterWrite(target, address, value);
}

int Device::waitSleep()
{
    return WaitSleep();
}

int Device::readFrame(int32_t width, int32_t height, void *buffer, uint32_t *count)
{
    return ReadIsoPic(width, height, buffer, count);
}

int Device::imageH(uint16_t *h)
{
    return GetImageH(h);
}
int Device::imageK(uint16_t *k)
{
    return GetImageK(k);
}
int Device::imageKN(uint16_t *k, uint16_t *n)
{
    return GetImageKN(k, n);
}

} // namespace quorvan
