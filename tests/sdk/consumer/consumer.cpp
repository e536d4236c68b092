// A C++ application of the installed SDK: modes, frames, close.
#include <cstdio>
#include <string>
#include <vector>

#include "Quorvandll.h"
#if defined(CONSUMER_HAS_QSIM)
#include "qsim_c.h"
#endif

// Opens the driver, switches it to 30 frames/s and grabs three H frames, returning 0 only if the
// calls give their success codes. With the simulator built in, its frame count must also have
// moved.
int main()
{
#if defined(CONSUMER_HAS_QSIM)
    // The reset comes first, so the scene is set before the driver opens.
    qsim_reset(1);
    if (qsim_set_scene("ramp") != 0) return 1;
#endif
    if (InitImageDriver() != QV_DRIVER_READY || ChangeSpeed(QV_SPEED_30) != QV_SETTING_OK || Speedmode() != QV_SPEED_30)
        return 1;
    std::vector<uint16_t> h(QV_H_SAMPLES);
    int frames = 0;
    for (int i = 0; i < 3; ++i) frames += GetImageH(h.data()) == QV_IMAGE_OK;
    std::printf("c++: serial %s, %d H frames at %d frames/s\n", std::string(Serialnum()).c_str(), frames, Speedmode());
#if defined(CONSUMER_HAS_QSIM)
    if (qsim_frames_produced() == 0) return 1;
#endif
    return frames == 3 && InitPara() == QV_SETTING_OK && FreeImageDriver() == QV_FREE_CLOSED ? 0 : 1;
}
