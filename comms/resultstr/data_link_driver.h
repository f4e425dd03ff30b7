// Terminal driver 1: sends every new result string to its peer as plain text and
// still serves framed system-terminal commands on the same channel.
#pragma once

struct TMState;

constexpr int DATA_LINK_DRIVER_ID = 1;

void DataLinkDriver(TMState* state);

// Whether inspections are enabled; installed by the sync controller. Until then result
// strings go only to sessions whose result output was switched on.
void SetDataLinkInspectionQuery(bool (*isInspectionEnabled)());
