// Settings read from the process's environment.
#pragma once

namespace vantorel::py {

// A boolean environment flag: true exactly when the value (or `fallback`
// when unset), lower-cased and untrimmed, is "true", "1" or "yes".
bool env_flag(const char *name, const char *fallback);

}  // namespace vantorel::py
