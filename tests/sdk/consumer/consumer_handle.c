/* A C application of the installed SDK's handle API: list, open the first
 * sensor by its serial number, one frame, close. */
#include <stdio.h>
#include <string.h>

#include "quorvan.h"

static uint16_t g_k[QUORVAN_KN_SAMPLES];
static uint16_t g_n[QUORVAN_KN_SAMPLES];

int main(void)
{
    quorvan_sensor_info info;
    quorvan_sensor *sensor = NULL;
    quorvan_frame frame;
    int count = 0;
    int result = quorvan_list(&info, 1, &count);
    if (result != QUORVAN_OK || count < 1) {
        fprintf(stderr, "quorvan_list: %s, %d sensors\n", quorvan_result_text(result), count);
        return 1;
    }
    result = quorvan_open_serial(info.serial, &sensor);
    if (result != QUORVAN_OK) {
        fprintf(stderr, "quorvan_open_serial(%s): %s\n", info.serial, quorvan_result_text(result));
        return 1;
    }
    result = quorvan_grab_kn(sensor, g_k, g_n, QUORVAN_KN_SAMPLES, &frame);
    printf("handle: version %s, serial %s, frame %s\n", quorvan_version(), quorvan_serial(sensor),
           quorvan_result_text(result));
    if (result != QUORVAN_OK || strcmp(quorvan_serial(sensor), info.serial) != 0) return 1;
    return quorvan_close(sensor) == QUORVAN_OK ? 0 : 1;
}
