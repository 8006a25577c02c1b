// A program that only exits with 0: Wine's own process-start cost, and the
// stand-in setup program that the stub, the floor and the peer all run.
// No run-time library, KERNEL32 only, built like the stub.
#include <windows.h>

extern "C" void BenchEntry() { ExitProcess(0); }
