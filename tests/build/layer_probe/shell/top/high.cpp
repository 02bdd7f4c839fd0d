/*
 * Builds shell_value() on mid_value(), so the call goes downward.
 */
#include "shell/top/high.h"
#include "shell/base/mid.h"
int shell_value() { return mid_value() + 1; }
