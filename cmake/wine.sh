#!/bin/sh
# Runs a Windows program under Wine: the Windows build's tests (the toolchain's emulator) and the
# scripts that start Wine all come through here.
#
# Without address randomisation. Debian's Wine 8 has no preloader, so nothing holds the addresses
# Windows fixes before the kernel places the loader's heap, and Linux puts that heap anywhere in
# the gigabyte after the loader's image (0x7d000000). About one start in 7000 found it over the
# shared user data page at 0x7ffe0000 and ended at once with exit code 1, saying only, where
# Wine's errors are shown, "wine: failed to map the shared user data: c0000018". Without
# randomisation the heap starts right after the image, far below that page. The processes Wine
# starts for the program inherit the setting.
exec setarch "$(uname -m)" --addr-no-randomize /usr/lib/wine/wine64 "$@"
