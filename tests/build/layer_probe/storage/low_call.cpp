// Declared here rather than included: only the link can see this dependency.
#include "storage/low.h"
int shell_value();
int storage_value() { return shell_value(); }
