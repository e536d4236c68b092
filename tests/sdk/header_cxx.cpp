// The public header from C++: every declaration keeps C linkage and the
// library's calling convention, so this program links against the same
// libraries as a C application and calls through them.
#include "Quorvandll.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

template <typename Expected, typename Actual>
constexpr bool same = std::is_same_v<Expected, Actual>;

using Query = int(QV_CALL *)();
using Change = int(QV_CALL *)(int);
using Text = const char *(QV_CALL *)();

static_assert(same<Query, decltype(&Init)> && same<Query, decltype(&InitImageDriver)> &&
              same<Query, decltype(&FreeImageDriver)> && same<Query, decltype(&WaitSleep)> &&
              same<Query, decltype(&IsoStreamStart)> && same<Query, decltype(&IsoStreamStop)> &&
              same<Query, decltype(&Sleepmode)> && same<Query, decltype(&Speedmode)> &&
              same<Query, decltype(&Freqmode)> && same<Query, decltype(&InitPara)>);
static_assert(same<Change, decltype(&ChangeSleep)> && same<Change, decltype(&ChangeSpeed)> &&
              same<Change, decltype(&ChangeFreq)>);
static_assert(same<Text, decltype(&Serialnum)> && same<Text, decltype(&GetDLLversion)>);
static_assert(same<int(QV_CALL *)(uint8_t, uint16_t, uint8_t *), decltype(&RegisterRead)>);
static_assert(same<int(QV_CALL *)(uint8_t, uint16_t, uint8_t), decltype(&RegisterWrite)>);
static_assert(same<int(QV_CALL *)(int32_t, int32_t, void *, uint32_t *), decltype(&ReadIsoPic)>);
static_assert(same<int(QV_CALL *)(uint16_t *), decltype(&GetImageH)> &&
              same<int(QV_CALL *)(uint16_t *), decltype(&GetImageK)>);
static_assert(same<int(QV_CALL *)(uint16_t *, uint16_t *), decltype(&GetImageKN)>);
static_assert(QV_H_SAMPLES == QV_H_WIDTH * QV_H_HEIGHT && QV_KN_SAMPLES == QV_KN_WIDTH * QV_KN_HEIGHT);

uint16_t g_k[QV_KN_SAMPLES];

} // namespace

int main()
{
    const char *version = GetDLLversion();
    std::printf("version %s\n", version);
    if (std::strcmp(version, QV_DLL_VERSION) != 0) {
        std::fprintf(stderr, "unexpected version text\n");
        return 1;
    }
    // No device is open: the call must say so and leave the buffer alone.
    g_k[0] = 0x1234;
    const int result = GetImageK(g_k);
    if (result != QV_IMAGE_NO_DEVICE || g_k[0] != 0x1234) {
        std::fprintf(stderr, "GetImageK without a device returned %d\n", result);
        return 1;
    }
    return 0;
}
