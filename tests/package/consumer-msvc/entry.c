/* Exits with 42 when the library answers the stateless calls as documented. */
#include <ZirirSstPreProc.h>

int entry(void)
{
    int32_t size = -1;
    return ZirirSstPreProcApiVersion() == 1 && ZirirSstPreProcGetVersion() == 1 &&
                   ZirirSstPreProcGetSize(0, &size) == 0 && size == 0
               ? 42
               : 1;
}
