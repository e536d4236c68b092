// Compiled with the include folders of one layer: PROBE_ALLOWED names a
// header that layer may use, PROBE_FORBIDDEN one across a layer. The build
// of the first must succeed and of the second must fail (tests/layers/).
#if defined(PROBE_FORBIDDEN)
#include PROBE_FORBIDDEN
#else
#include PROBE_ALLOWED
#endif

int quorvanLayerProbe()
{
    return 0;
}
