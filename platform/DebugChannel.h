// The debugger channel: OutputDebugStringW and the listener that stands in for a debugger.
#pragma once

#include "WinTypes.h"

extern "C" {

void WINAPI OutputDebugStringW(LPCWSTR text);

// Receives every text whole and unchanged, on the thread that wrote it. With no listener
// attached, texts are dropped, as on Windows without a debugger.
typedef void (*ZIRIR_DEBUG_LISTENER)(LPCWSTR text, void* context);

// Attach before loading a module to see its attach text too; pass null to detach.
void ZirirSetDebugListener(ZIRIR_DEBUG_LISTENER listener, void* context);
}
