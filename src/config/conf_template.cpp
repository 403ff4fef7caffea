// Template merging into qvsyncd.conf.
#include "config/conf_template.h"

// Seam: the merge itself is not written yet. Until it is, callers get "not supported" and the
// configuration file is left exactly as it is, which every caller already treats as a
// non-fatal failure.
ResultCode ConfApplyTemplate(const std::string& templatePath, bool upgrade, bool addMissing,
                             unsigned* changes) {
  (void)templatePath;
  (void)upgrade;
  (void)addMissing;
  if (changes != nullptr) *changes = 0;
  return rc::kNotSupported;
}
