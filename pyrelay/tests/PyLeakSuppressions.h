#pragma once
// The embedded interpreter keeps memory until the process ends (and more
// after Py_FinalizeEx): not ours to report. Include in one file per program.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions()
{
    return "leak:libpython3\n";
}
