// Merging a template of settings into qvsyncd.conf, keeping its comments and order.
#pragma once
#include <string>

#include "common/result.h"

// upgrade: the start-up merge of the sample after a new revision; addMissing: only keys the
// file lacks are added. `changes` (may be null) receives the number of changed or added keys.
ResultCode ConfApplyTemplate(const std::string& templatePath, bool upgrade, bool addMissing,
                             unsigned* changes);
