// qvprobe -dhcpTest: which NTP (option 42) and QV2 (option 4) servers DHCP would hand out.
#pragma once
#include "common/result.h"

// Needs root (port 68). Returns the first failed query's code, 0 when both answered.
ResultCode DhcpTest();
