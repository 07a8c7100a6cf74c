// A Linux host's side of the platform, written in C against ZirirPlatform.h only (HostSide.c),
// for the tests to drive.
#pragma once

#include <cstdint>

#include "ZirirPlatform.h"

extern "C" {

int32_t HostSideInitialise(void);
void HostSideUninitialise(void);
// Registers `classObject` for `clsid` as a multiple-use in-process server; 0 on failure.
uint32_t HostSideRegister(const ZirirGuid* clsid, void* classObject);
int32_t HostSideRevoke(uint32_t cookie);
// Attaches a listener that keeps the last text (at most 63 characters) and counts the texts.
void HostSideListen(void);
void HostSideStopListening(void);
const wchar_t* HostSideLastText(void);
int HostSideTextCount(void);
}
