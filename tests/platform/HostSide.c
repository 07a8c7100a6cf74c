/* A host's calls into the platform, as C99 sees ZirirPlatform.h (built with -std=c99
   -pedantic-errors): the header is all a Linux host needs. */
#include <wchar.h>

#include "ZirirPlatform.h"

/* Wraps the platform's C calls in plain functions and keeps what the debug listener hears in two
   static variables. HostSideListen clears both before it attaches KeepText, so they describe the
   latest listening only, and they stay readable after HostSideStopListening. */
static wchar_t g_lastText[64];
static int g_textCount;

static void KeepText(const wchar_t* text, void* context)
{
    (void)context;
    /* wcsncpy adds no terminator when it cuts a text at 63 characters; the 64th element is never
       written and keeps the zero of static storage. */
    wcsncpy(g_lastText, text, sizeof g_lastText / sizeof g_lastText[0] - 1);
    ++g_textCount;
}

int32_t HostSideInitialise(void)
{
    return ZirirCoInitializeEx(NULL, ZIRIR_COINIT_MULTITHREADED);
}

void HostSideUninitialise(void)
{
    ZirirCoUninitialize();
}

uint32_t HostSideRegister(const ZirirGuid* clsid, void* classObject)
{
    uint32_t cookie = 0;
    if (ZIRIR_FAILED(ZirirCoRegisterClassObject(clsid, classObject, ZIRIR_CLSCTX_INPROC_SERVER,
                                                ZIRIR_REGCLS_MULTIPLEUSE, &cookie)))
        return 0;
    return cookie;
}

int32_t HostSideRevoke(uint32_t cookie)
{
    return ZirirCoRevokeClassObject(cookie);
}

void HostSideListen(void)
{
    g_lastText[0] = 0;
    g_textCount = 0;
    ZirirSetDebugListener(KeepText, NULL);
}

void HostSideStopListening(void)
{
    ZirirSetDebugListener(NULL, NULL);
}

const wchar_t* HostSideLastText(void)
{
    return g_lastText;
}

int HostSideTextCount(void)
{
    return g_textCount;
}
