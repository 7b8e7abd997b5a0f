/*++

Module Name:

    sehprobe.cpp

Abstract:

    Shows that the guarded build's exception handling catches a fault in a
    copy routine called inside __try, the way the driver reads a client's
    buffer: compiled with the guarded build's compiler and flags, linked as
    a 32-bit console program whose frame handler dispatcher,
    _except_handler3, comes from msvcrt.dll, and run under Wine by
    scripts/target.sh.  It prints "caught" and exits 0 when the handler ran.

    clang registers the handler for the calls inside the block; a plain load
    written inside the block itself would not be guarded without
    -fasync-exceptions, which is why client memory is read by a routine.

Environment:

    32-bit x86 Windows console (Wine).

--*/

extern "C" int __cdecl printf(const char *Format, ...);
extern "C" __declspec(dllimport) void __stdcall ExitProcess(unsigned ExitCode);

static __declspec(noinline) void
CopyFromClient(char *Destination, const volatile char *Source, unsigned Length)
{
    for (unsigned i = 0; i < Length; i++) {
        Destination[i] = Source[i];
    }
}

extern "C" void __cdecl
SehProbeStart(void)
{
    char Buffer[4];
    int Caught = 0;

    __try {
        CopyFromClient(Buffer, (const volatile char *)0x10, sizeof(Buffer));
    } __except (1) {
        Caught = 1;
    }

    printf(Caught ? "caught\n" : "not caught\n");
    ExitProcess(Caught ? 0 : 1);
}
