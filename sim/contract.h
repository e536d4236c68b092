// The sensor contract as the simulator sees it: the library's own constants,
// on the simulated platform's types. Only the simulator's sources include
// this; sim.h stays free of platform types.
#pragma once

#ifndef QUORVAN_SIMULATED
#define QUORVAN_SIMULATED 1
#endif

#include "usb_dll/link/control_codes.h"
#include "usb_dll/link/sensor_contract.h"
#include "usb_dll/settings/register_tables.h"
