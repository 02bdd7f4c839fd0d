// What the process's standard streams need before the first byte is read or
// written: the program's text is UTF-8 with bare line feeds everywhere.
#pragma once

namespace qn {

// Called once at the start of main(), before any output.
void prepare_console();

}  // namespace qn
