/*
 * Declares shell_value() for its definition and for callers that include it.
 */
#pragma once
int shell_value();
