// qvprobe -adapters: the PTP hardware clocks and the network adapters with their timestamping
// capabilities.
#pragma once
#include <cstdio>
#include <string>

#include "common/result.h"
#include "net/adapters.h"

// The PHC listing (clock names under /sys/class/ptp, readable /dev/ptpN), paths below the root.
void PrintPhcs(FILE* out);
// One adapter's block.
void PrintAdapter(const AdapterRecord& rec, FILE* out);
// 13 when not root; else 0 or the enumeration's code.
ResultCode ShowAdapters(bool root, const std::string& hostName, FILE* out, FILE* err);
