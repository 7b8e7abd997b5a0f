// The smallest program of ours under Wine: one line on standard output, exit
// status 0, built with the toolchain and runtime of Velfo.exe (mingw-w64's
// g++, -O3, -static, msvcrt).  HELLO_IMPORT names a routine of a DLL that the
// program imports and calls once before it prints, so that the DLL is loaded
// at start and unloaded at exit as fltlib.dll is in Velfo.exe.
#include <stdio.h>

#if defined(HELLO_TRIVIAL)
extern "C" __declspec(dllimport) int __stdcall TrivialAnswer(void);
#elif defined(HELLO_FLTLIB)
#include <windows.h>
#include <fltUser.h>
#endif

int main(int argc, char *argv[])
{
    (void)argv;
#if defined(HELLO_TRIVIAL)
    if (TrivialAnswer() != 42) {
        return 1;
    }
#elif defined(HELLO_FLTLIB)
    // Referenced, never called unless asked: as Velfo.exe's usage line, the
    // DLL is loaded and unloaded without a port.
    if (argc > 5) {
        HANDLE hPort;
        return (int)FilterConnectCommunicationPort(L"\\none", 0, NULL, 0, NULL, &hPort);
    }
#endif
    (void)argc;
    printf("hello\n");
    return 0;
}
