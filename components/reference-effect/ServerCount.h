// The in-process server's live objects and locks, from which DllCanUnloadNow answers.
#pragma once

#include "Platform.h"

// Every object of this module (effects and class factories) counts from construction to
// destruction; IClassFactory::LockServer adds and removes locks.
void ServerObjectCreated();
void ServerObjectDestroyed();
void ServerLock(BOOL fLock);
bool ServerInUse();
