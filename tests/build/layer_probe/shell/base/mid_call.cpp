// Declared here rather than included: only the link can see this dependency.
#include "shell/base/mid.h"
int shell_value();
int mid_value() { return shell_value(); }
