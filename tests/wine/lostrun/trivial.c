/* A Winelib DLL that does nothing: one export, no state, no descriptor, no
   thread.  Built by winegcc as the test fltlib.dll is. */
#include <windef.h>

int WINAPI TrivialAnswer(void)
{
    return 42;
}
