#pragma once

#include <cstdint>

#include "usb_dll/settings/register_tables.h"
#include "usb_dll/settings/transaction.h"

// The six register bytes of a frequency row for a frequency base that lies
// within the row's limits, in the table's register order.
void FillFrequencyRow(const FrequencyRow &row, uint8_t base, RegisterValue *values);
