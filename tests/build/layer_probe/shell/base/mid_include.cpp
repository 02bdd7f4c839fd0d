/*
 * Defines mid_value() through shell_value(), which the second header makes visible.
 */
#include "shell/base/mid.h"
#include "shell/top/high.h"
int mid_value() { return shell_value(); }
